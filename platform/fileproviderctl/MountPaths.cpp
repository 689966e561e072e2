/*
 * Turns a path typed by the user into a registered domain and what the host reports about the file
 * there. domainHolding resolves the path and tries the domains in the order given; itemAtPath
 * builds on it and then reads two extended attributes, the state first and the identifier second.
 * A missing state is an error, while a missing identifier is a normal answer.
 */
#include "platform/fileproviderctl/MountPaths.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/framework/Error.h"

namespace fpctl {

namespace {

constexpr const char* kStateAttribute = "user.fileprovider.state";
constexpr const char* kIdentifierAttribute = "user.fileprovider.id";

// On failure errno is still realpath's, and domainHolding puts it into its message.
std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
    return std::string(buffer);
}

bool within(const std::string& path, const std::string& folder) {
    if (path == folder) return true;
    // The slash test keeps a sibling out: "/home/u/Drive2/a" begins with "/home/u/Drive", but the
    // next character is "2".
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The attribute's value; absent with `error` set to the errno when it cannot be read.
std::optional<std::string> attribute(const std::string& path, const char* name, int& error) {
    // The first call asks for the length, the second for the value. Growth in between causes
    // another try, three in all.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t length = ::getxattr(path.c_str(), name, nullptr, 0);
        if (length < 0) {
            error = errno;
            return std::nullopt;
        }
        std::string value(static_cast<size_t>(length), '\0');
        const ssize_t read = ::getxattr(path.c_str(), name, value.data(), value.size());
        if (read >= 0) {
            // The value may have shrunk since it was measured.
            value.resize(static_cast<size_t>(read));
            return value;
        }
        if (errno != ERANGE) {  // ERANGE: it grew meanwhile
            error = errno;
            return std::nullopt;
        }
    }
    error = ERANGE;
    return std::nullopt;
}

}  // namespace

bool namesPath(const std::string& word) {
    // lstat does not follow links, so a dangling link still counts as a path.
    struct stat st {};
    return word.find('/') != std::string::npos || ::lstat(word.c_str(), &st) == 0;
}

fp::Expected<fp::DomainRecord> domainHolding(const std::string& path, const fp::Locations& locations,
                                             const std::vector<fp::DomainRecord>& domains) {
    const auto real = resolved(path);
    if (!real) return fp::noSuchItemError(path + ": " + std::strerror(errno));
    for (const auto& domain : domains) {
        // Resolved like the path, since either may lead through a link. A folder that cannot be
        // resolved is passed over.
        const auto folder = resolved(locations.home + "/" + domain.displayName);
        if (folder && within(*real, *folder)) return domain;
    }
    return fp::noSuchItemError(path + " is not inside the folder of any file provider domain.");
}

fp::Expected<ItemAtPath> itemAtPath(const std::string& path, const fp::Locations& locations,
                                    const std::vector<fp::DomainRecord>& domains) {
    auto domain = domainHolding(path, locations, domains);
    if (!domain) return std::move(domain).takeError();
    ItemAtPath item{*domain, *resolved(path), std::nullopt, {}, std::nullopt};
    int error = 0;
    auto state = attribute(item.path, kStateAttribute, error);
    if (!state) {
        const std::string folder = locations.home + "/" + domain->displayName;
        // The file exists but carries no state, as in a plain folder with no host mounted on it.
        if (error == ENOTSUP || error == ENODATA)
            return fp::fileWriteUnknownError(folder + " is not being served (is fileproviderd running?)");
        return fp::noSuchItemError(path + ": " + std::strerror(error));
    }
    // Split at the first ": ", reason first because resize cuts it off. "refused: a: b" has it at
    // 7: the reason is "a: b", the state "refused".
    if (const auto colon = state->find(": "); colon != std::string::npos) {
        item.reason = state->substr(colon + 2);
        state->resize(colon);
    }
    item.state = std::move(*state);
    item.identifier = attribute(item.path, kIdentifierAttribute, error);
    // ENODATA leaves the identifier absent, which callers must handle; other errors fail.
    if (!item.identifier && error != ENODATA) return fp::noSuchItemError(path + ": " + std::strerror(error));
    return item;
}

}  // namespace fpctl
