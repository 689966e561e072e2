/*
 * Turns the list of domains into JSON and back, and runs changes to it as one locked read, change
 * and write. read and update share the same path through decode, which accepts a file whole or not
 * at all. A change is made by the caller's body on a list in memory, and the file is touched only
 * after the body has asked for it.
 */
#include "platform/manager/DomainRegistry.h"

#include <nlohmann/json.hpp>
#include <set>

#include "platform/manager/FileOps.h"
#include "platform/manager/ManagerErrors.h"

namespace fp {

namespace {

constexpr size_t kMaxRegistryBytes = 4 * 1024 * 1024;

}  // namespace

std::string DomainRegistry::encode(const std::vector<DomainRecord>& domains) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& d : domains) {
        list.push_back({{"identifier", d.identifier},
                        {"displayName", d.displayName},
                        {"providerPath", d.providerPath},
                        {"userEnabled", d.userEnabled}});
    }
    nlohmann::json root = {{"domains", std::move(list)}};
    // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw.
    return root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Expected<std::vector<DomainRecord>> DomainRegistry::decode(const std::string& text, const std::string& path) {
    // With exceptions off, bad JSON comes back as a discarded value.
    const auto root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded()) return corruptFileError(path, "not JSON");
    // The list must be known to exist before it is indexed: operator[] on a const object is
    // undefined for a missing key.
    if (!root.is_object() || !root.contains("domains") || !root["domains"].is_array())
        return corruptFileError(path, "no \"domains\" list");
    std::vector<DomainRecord> domains;
    std::set<std::string> seen;
    for (const auto& entry : root["domains"]) {
        if (!entry.is_object()) return corruptFileError(path, "a domain entry is not an object");
        for (const char* key : {"identifier", "displayName", "providerPath"}) {
            if (!entry.contains(key) || !entry[key].is_string())
                return corruptFileError(path, std::string("a domain has no text \"") + key + "\"");
        }
        if (!entry.contains("userEnabled") || !entry["userEnabled"].is_boolean())
            return corruptFileError(path, "a domain has no boolean \"userEnabled\"");
        DomainRecord d{entry["identifier"].get<std::string>(), entry["displayName"].get<std::string>(),
                 entry["providerPath"].get<std::string>(), entry["userEnabled"].get<bool>()};
        if (auto valid = validateDomain(d); !valid) return corruptFileError(path, valid.error().localizedDescription());
        // Lookups take the first match by identifier, so a second entry could never be reached.
        if (!seen.insert(d.identifier).second)
            return corruptFileError(path, "the identifier \"" + d.identifier + "\" appears twice");
        domains.push_back(std::move(d));
    }
    return domains;
}

Expected<std::vector<DomainRecord>> DomainRegistry::read() const {
    auto text = detail::readSmallFile(locations_.registryPath(), kMaxRegistryBytes);
    if (!text) return std::move(text).takeError();
    if (!text->has_value()) return std::vector<DomainRecord>{};
    return decode(**text, locations_.registryPath());
}

// The body must not call update itself: the inner acquire would open its own file description and
// wait for ever on the outer lock.
Expected<void> DomainRegistry::update(const std::function<Expected<bool>(std::vector<DomainRecord>&)>& body) const {
    if (auto made = detail::ensurePrivateDirectory(locations_.stateRoot); !made) return made;
    auto lock = detail::FileLock::acquire(locations_.lockPath());
    if (!lock) return std::move(lock).takeError();
    // Read only once the lock is held, so the list cannot miss a change another process has just
    // written.
    auto domains = read();
    if (!domains) return std::move(domains).takeError();
    auto changed = body(*domains);
    if (!changed) return std::move(changed).takeError();
    // Files the body changed itself stay changed, whether it yields false or the write below
    // fails.
    if (!*changed) return {};
    return detail::replaceFileAtomically(locations_.registryPath(), encode(*domains));
}

}  // namespace fp
