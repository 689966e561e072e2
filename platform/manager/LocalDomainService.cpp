/*
 * Implements the domain service directly on the registry file and the domain folders, without a
 * server process in between. Changes run as callbacks inside DomainRegistry::update, which return
 * true when the records changed and false when they did not. LocalDomainManager serves one domain:
 * it looks the domain up in the registry on each request, then talks to the host or leaves the
 * request pending. Completions are called on the caller's thread before the method returns.
 */
#include "platform/manager/LocalDomainService.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "platform/manager/FileOps.h"
#include "platform/manager/ManagerErrors.h"
#include "common/Utf8.h"

namespace fp {

namespace {

// The pointer goes into the given vector and is valid only while that vector lives and is not
// changed.
const DomainRecord* findDomain(const std::vector<DomainRecord>& domains, const std::string& identifier) {
    auto it = std::find_if(domains.begin(), domains.end(), [&](const DomainRecord& d) { return d.identifier == identifier; });
    return it == domains.end() ? nullptr : &*it;
}

// The registered record of `identifier`, or why there is none.
Expected<DomainRecord> registeredDomain(const Locations& locations, const std::string& identifier) {
    // Read anew on each call, so a manager kept after its domain was removed gets an error and
    // does not act on old data.
    auto domains = DomainRegistry(locations).read();
    if (!domains) return std::move(domains).takeError();
    const DomainRecord* found = findDomain(*domains, identifier);
    if (found == nullptr) return domainNotFoundError(identifier);
    // Returned by value because the list it sits in ends with this function.
    return *found;
}

// A path that does not exist is a success, so a removal that failed halfway can simply be run
// again.
[[nodiscard]] Expected<void> removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // does not follow symbolic links
    if (ec) return fileSystemError("remove", path, ec.value());
    return {};
}

// Moves the domain's data folder under preserved/; absent when there was nothing to keep.
Expected<std::optional<std::string>> preserveData(const Locations& locations, const std::string& identifier) {
    const std::string data = locations.dataFolder(identifier);
    struct stat st {};
    if (::lstat(data.c_str(), &st) != 0) {
        // Only a missing folder means there is nothing to keep. Any other error stops the removal,
        // because the caller would go on to delete data that was merely unreadable.
        if (errno == ENOENT) return std::optional<std::string>();
        return fileSystemError("read", data, errno);
    }
    if (auto made = detail::ensurePrivateDirectory(locations.preservedRoot()); !made) return made.error();
    // The time in seconds keeps successive removals of the same identifier apart.
    const std::string base = locations.preservedRoot() + "/" + identifier + "-" + std::to_string(std::time(nullptr));
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // Within the same second a number is added: for "docs" at second 100 the names tried are
        // docs-100, docs-100-1, docs-100-2 and so on.
        const std::string target = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        // Needed because rename would silently replace an empty folder of that name.
        if (::lstat(target.c_str(), &st) == 0) continue;
        // Moves the whole tree in one step without copying, which works only when both paths are
        // on the same file system.
        if (::rename(data.c_str(), target.c_str()) != 0) return fileSystemError("move", data, errno);
        return std::optional<std::string>(target);
    }
    // All 1000 names were taken; the data folder is still in its old place.
    return fileSystemError("move", data, EEXIST);
}

// Holds its own copies of the record, locations and time-out, so it does not depend on the service
// that created it.
class LocalDomainManager final : public DomainManager {
public:
    LocalDomainManager(DomainRecord domain, Locations locations, std::chrono::milliseconds hostTimeout)
        : domain_(std::move(domain)), locations_(std::move(locations)), hostTimeout_(hostTimeout) {}

    // The record as given at construction; later changes in the registry do not show here.
    const DomainRecord& domain() const override { return domain_; }

    void signalEnumerator(const std::string& container, Completion completion) override {
        completion(request(HostOp::signal, container));
    }

    void reimportItemsBelow(const std::string& item, Completion completion) override {
        completion(request(HostOp::reimport, item));
    }

    void getUserVisibleURL(const std::string& item, std::function<void(Expected<std::string>)> completion) override {
        completion(userVisiblePath(item));
    }

    // The registration is checked first, so that asking on behalf of a removed domain does not
    // create its folders again.
    Expected<std::string> temporaryDirectory() override {
        auto registered = registeredDomain(locations_, domain_.identifier);
        if (!registered) return std::move(registered).takeError();
        const std::string path = locations_.temporaryFolder(domain_.identifier);
        if (auto made = detail::ensurePrivateDirectory(path); !made) return made.error();
        return path;
    }

private:
    // Common path of signalling and reimporting. The request goes to a running host first and is
    // recorded only when no host listens.
    [[nodiscard]] Expected<void> request(HostOp op, const std::string& item) {
        // Checked here because formatting would replace bad bytes with U+FFFD, and the request
        // would then name a different item.
        if (!common::isValidUTF8(item)) return invalidValueError("The item identifier is not UTF-8 text.");
        auto registered = registeredDomain(locations_, domain_.identifier);
        if (!registered) return std::move(registered).takeError();
        const HostRequest r{op, domain_.identifier, item};
        auto delivery = sendToHost(locations_.socketPath, r, hostTimeout_);
        // A time-out, a broken reply or a refusal goes back to the caller and is not recorded,
        // since the host may already have seen the request.
        if (!delivery) return std::move(delivery).takeError();
        // As when the system starts a provider on demand: the host handles it once it runs.
        if (*delivery == Delivery::noHost) return recordPendingRequest(locations_, r);
        return {};
    }

    Expected<std::string> userVisiblePath(const std::string& item) {
        auto registered = registeredDomain(locations_, domain_.identifier);
        if (!registered) return std::move(registered).takeError();
        if (item != kRootContainerItemIdentifier)
            return describedError(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem,
                                  "Only the root container has a known location.");
        // Takes the display name from the registry and not from domain_, so a renamed domain gives
        // its current path. With home "/home/u" and the name "Docs" the result is "/home/u/Docs".
        return locations_.home + "/" + registered->displayName;
    }

    const DomainRecord domain_;
    const Locations locations_;
    const std::chrono::milliseconds hostTimeout_;
};

}  // namespace

// A constructor cannot return an error, so it is kept. Exactly one of locations_ and
// environmentError_ is set, which is why the methods may dereference the error once they find no
// locations.
LocalDomainService::LocalDomainService() : hostTimeout_(kDefaultHostTimeout) {
    auto found = Locations::fromEnvironment();
    if (found) locations_ = std::move(*found);
    else environmentError_ = std::move(found).takeError();
}

LocalDomainService::LocalDomainService(Locations locations, std::chrono::milliseconds hostTimeout)
    : locations_(std::move(locations)), hostTimeout_(hostTimeout) {}

void LocalDomainService::getDomains(std::function<void(Expected<std::vector<DomainRecord>>)> completion) {
    if (!locations_) return completion(*environmentError_);
    completion(DomainRegistry(*locations_).read());
}

// Adds the domain or updates the one with the same identifier, so calling it again with the same
// data changes nothing.
void LocalDomainService::addDomain(const DomainRecord& domain, Completion completion) {
    if (!locations_) return completion(*environmentError_);
    if (auto valid = validateDomain(domain); !valid) return completion(valid);
    const Locations& l = *locations_;
    completion(DomainRegistry(l).update([&](std::vector<DomainRecord>& domains) -> Expected<bool> {
        // The folder comes first: if it cannot be made, the callback fails and no record without a
        // folder is added.
        if (auto made = detail::ensurePrivateDirectory(l.domainFolder(domain.identifier)); !made) return made.error();
        auto it = std::find_if(domains.begin(), domains.end(),
                               [&](const DomainRecord& d) { return d.identifier == domain.identifier; });
        if (it == domains.end()) {
            domains.push_back(domain);
            return true;
        }
        // Only these two fields are compared and copied. userEnabled of a known domain keeps its
        // value, so adding a domain again does not undo the user's choice.
        if (it->displayName == domain.displayName && it->providerPath == domain.providerPath) return false;
        it->displayName = domain.displayName;
        it->providerPath = domain.providerPath;
        return true;
    }));
}

void LocalDomainService::removeDomain(const DomainRecord& domain, RemoveMode mode,
                                      std::function<void(Expected<std::optional<std::string>>)> completion) {
    if (!locations_) return completion(*environmentError_);
    if (auto valid = validateIdentifier(domain.identifier); !valid) return completion(valid.error());
    const Locations& l = *locations_;
    // Filled inside the callback and passed on only when the whole update succeeded.
    std::optional<std::string> preserved;
    auto updated = DomainRegistry(l).update([&](std::vector<DomainRecord>& domains) -> Expected<bool> {
        auto it = std::find_if(domains.begin(), domains.end(),
                               [&](const DomainRecord& d) { return d.identifier == domain.identifier; });
        if (it == domains.end()) return domainNotFoundError(domain.identifier);
        // Has to run before removeTree, so that the data is out of the way when the domain's
        // folder is deleted.
        if (mode == RemoveMode::preserveDirtyUserData) {
            auto kept = preserveData(l, domain.identifier);
            if (!kept) return std::move(kept).takeError();
            preserved = std::move(*kept);
        }
        // The registry entry goes only once its local data is gone, so a failure can be retried.
        if (auto removed = removeTree(l.domainFolder(domain.identifier)); !removed) return removed.error();
        // The iterator is still valid, as nothing has changed the vector since the search.
        domains.erase(it);
        return true;
    });
    if (!updated) return completion(updated.error());
    completion(std::move(preserved));
}

// Does not check that the domain is registered; the manager's operations do that when they are
// called. A null result means that the locations are unknown or the identifier is invalid.
std::shared_ptr<DomainManager> LocalDomainService::managerForDomain(const DomainRecord& domain) {
    if (!locations_ || !validateIdentifier(domain.identifier).ok()) return nullptr;
    return std::make_shared<LocalDomainManager>(domain, *locations_, hostTimeout_);
}

void LocalDomainService::setUserEnabled(const std::string& identifier, bool enabled, Completion completion) {
    if (!locations_) return completion(*environmentError_);
    if (auto valid = validateIdentifier(identifier); !valid) return completion(valid);
    completion(DomainRegistry(*locations_).update([&](std::vector<DomainRecord>& domains) -> Expected<bool> {
        auto it = std::find_if(domains.begin(), domains.end(), [&](const DomainRecord& d) { return d.identifier == identifier; });
        if (it == domains.end()) return domainNotFoundError(identifier);
        // Setting the value it already has succeeds and reports no change to update.
        if (it->userEnabled == enabled) return false;
        it->userEnabled = enabled;
        return true;
    }));
}

}  // namespace fp
