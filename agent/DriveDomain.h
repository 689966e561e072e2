// DriveDomain: the drive's one file-provider domain and the agent's operations on it, over an
// injected domain service. Every call waits for the service's completion; calls may come from
// any thread at once. The service is borrowed and must outlive this object.
#pragma once

#include <optional>
#include <string>

#include "core/Result.h"
#include "platform/manager/DomainManager.h"

namespace wendra {

struct DomainState {
    bool registered = false;
    bool enabled = false;
    bool operator==(const DomainState&) const = default;
};

class DriveDomain {
public:
    static constexpr const char* kIdentifier = "wendra";
    static constexpr const char* kDisplayName = "Wendra Drive";

    DriveDomain(fp::DomainService& service, std::string providerPath);

    const fp::DomainRecord& domain() const { return domain_; }

    // False also when the domain list is unavailable.
    bool isRegistered();
    // Adds the domain unless it is present; logs "domain registered" only when it added it.
    Result<void> registerDomain();
    // Removes the domain and everything the platform holds for it.
    Result<void> removeDomain();
    // Asks the system to enumerate the working set's changes; failures are logged, not returned.
    void signal();
    // Asks the system to re-read the whole drive; failures are logged, not returned.
    void reimportAll();
    // Where the user sees the drive, or absent.
    std::optional<std::string> folderPath();
    DomainState state();

private:
    fp::DomainService& service_;
    const fp::DomainRecord domain_;
};

// The platform's error as this system's error value, keeping its description.
PlatformError platformError(const fp::Error& error);

}  // namespace wendra
