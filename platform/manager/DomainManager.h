// The domain manager's two faces: DomainService for the registry-level calls and
// DomainManager for one domain's calls. Abstract so callers' tests can inject their own.
// Every completion is called exactly once, possibly on the calling thread before the call
// returns; implementations may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/manager/DomainRecord.h"
#include "platform/framework/Expected.h"
#include "platform/framework/ItemIdentifier.h"

namespace fp {

// Success, or why the operation failed.
using Completion = std::function<void(Expected<void>)>;

class DomainManager {
public:
    virtual ~DomainManager() = default;
    virtual const DomainRecord& domain() const = 0;

    // Asks the host to enumerate changes of `container` (usually kWorkingSetContainerItemIdentifier).
    virtual void signalEnumerator(const std::string& container, Completion completion) = 0;
    // Asks the host to forget and enumerate again everything below `item`.
    virtual void reimportItemsBelow(const std::string& item, Completion completion) = 0;
    // The file-system path where the user sees `item`.
    virtual void getUserVisibleURL(const std::string& item, std::function<void(Expected<std::string>)> completion) = 0;
    // A private (0700) folder for the domain's temporary files, created when missing.
    virtual Expected<std::string> temporaryDirectory() = 0;
};

class DomainService {
public:
    virtual ~DomainService() = default;

    virtual void getDomains(std::function<void(Expected<std::vector<DomainRecord>>)> completion) = 0;
    // Registers the domain; an existing one with the same identifier gets the new display
    // name and provider path and keeps its userEnabled.
    virtual void addDomain(const DomainRecord& domain, Completion completion) = 0;
    // Unregisters the domain by identifier. The completion receives the location of
    // preserved data (preserve mode, when there was data) or absent.
    virtual void removeDomain(const DomainRecord& domain, RemoveMode mode,
                              std::function<void(Expected<std::optional<std::string>>)> completion) = 0;
    // The manager of the domain (by identifier), or nullptr when none can be made.
    virtual std::shared_ptr<DomainManager> managerForDomain(const DomainRecord& domain) = 0;
};

}  // namespace fp
