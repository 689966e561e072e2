// Verbs that keep items on this device or free their space, asked of the running host by
// path: pin PATH, unpin PATH, evict PATH; and cache-limit [SIZE|default], the content cache's
// limit the host starts with. PATH is any path inside a domain's mount; the domain is the one
// whose mount holds it (whole path components, after resolving links).
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/fileproviderctl/Verb.h"
#include "platform/manager/DomainRegistry.h"
#include "platform/manager/HostProtocol.h"
#include "platform/manager/HostSettings.h"
#include "platform/manager/ManagerErrors.h"

namespace fpctl {

namespace {

// Pinning answers once recorded; freeing space unlinks files, which a large folder makes slower.
constexpr std::chrono::milliseconds kItemOpTimeout{60000};

std::optional<std::string> realPath(const std::string& path) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

struct Target {
    fp::DomainRecord domain;
    std::string relative;  // "" for the mount's root
};

fp::Expected<Target> findTarget(const fp::Locations& locations, const std::string& given) {
    const auto path = realPath(given);
    if (!path) return fp::noSuchItemError("No such file or folder: " + given + ".");
    auto domains = fp::DomainRegistry(locations).read();
    if (!domains) return std::move(domains).takeError();
    for (const auto& domain : *domains) {
        const std::string mount = locations.home + "/" + domain.displayName;
        const std::string root = realPath(mount).value_or(std::filesystem::path(mount).lexically_normal().string());
        if (*path == root) return Target{domain, ""};
        if (path->size() > root.size() && path->compare(0, root.size(), root) == 0 && (*path)[root.size()] == '/')
            return Target{domain, path->substr(root.size() + 1)};
    }
    return fp::invalidValueError(*path + " is not inside the mount of any registered domain.");
}

int askAbout(fp::HostOp op, const std::string& verb, const Options& options) {
    if (options.positional.size() != 1) return reportUsage(verb);
    auto locations = fp::Locations::fromEnvironment();
    if (!locations) return reportError(locations.error());
    auto target = findTarget(*locations, options.positional[0]);
    if (!target) return reportError(target.error());
    auto answer = fp::askHost(locations->socketPath, fp::HostRequest{op, target->domain.identifier, target->relative},
                              kItemOpTimeout);
    if (!answer) return reportError(answer.error());
    nlohmann::json line = {{"ok", true}, {"domain", target->domain.identifier}, {"path", target->relative}};
    const auto result = nlohmann::json::parse(*answer, nullptr, false);
    if (result.is_object()) line.update(result);
    if (op == fp::HostOp::pin)
        line["progress"] = "downloads go on in the background: see `fileproviderctl status` and fileproviderd.log";
    printJSON(line);
    return kExitOK;
}

int cacheLimit(const Options& options) {
    if (options.positional.size() > 1) return reportUsage("cache-limit");
    auto locations = fp::Locations::fromEnvironment();
    if (!locations) return reportError(locations.error());
    auto settings = fp::readHostSettings(*locations);
    if (options.positional.empty()) {
        if (!settings) return reportError(settings.error());
        printJSON({{"cacheLimitBytes", settings->cacheLimit()}, {"set", settings->cacheLimitBytes.has_value()}});
        return kExitOK;
    }
    // A damaged file is replaced by the setting asked for.
    fp::HostSettings changed = settings ? *settings : fp::HostSettings{};
    const std::string& value = options.positional[0];
    if (value == "default") {
        changed.cacheLimitBytes.reset();
    } else if (auto bytes = fp::parseByteSize(value)) {
        changed.cacheLimitBytes = *bytes;
    } else {
        return reportError(fp::invalidValueError("\"" + value + "\" is not a size (bytes, or a number with K, M or G)."));
    }
    if (auto written = fp::writeHostSettings(*locations, changed); !written) return reportError(written.error());
    printJSON({{"ok", true}, {"cacheLimitBytes", changed.cacheLimit()}, {"appliesFrom", "the next start of fileproviderd"}});
    return kExitOK;
}

const VerbRegistration pinVerb({"pin", "PATH", {}, [](const Options& o) { return askAbout(fp::HostOp::pin, "pin", o); }});
const VerbRegistration unpinVerb({"unpin", "PATH", {}, [](const Options& o) { return askAbout(fp::HostOp::unpin, "unpin", o); }});
const VerbRegistration evictVerb({"evict", "PATH", {}, [](const Options& o) { return askAbout(fp::HostOp::evict, "evict", o); }});
const VerbRegistration cacheLimitVerb({"cache-limit", "[SIZE|default]", {}, cacheLimit});

}  // namespace

}  // namespace fpctl
