// The domain manager of this system: the registry in the per-user state root and the
// file-provider host reached over its Unix socket. Stateless apart from its locations,
// so one instance may be shared by any number of threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/manager/DomainManager.h"
#include "platform/manager/DomainRegistry.h"
#include "platform/manager/HostProtocol.h"
#include "platform/manager/Locations.h"

namespace fp {

class LocalDomainService final : public DomainService {
public:
    // Locations from the environment; when they cannot be determined every call fails
    // with that error.
    LocalDomainService();
    explicit LocalDomainService(Locations locations, std::chrono::milliseconds hostTimeout = kDefaultHostTimeout);

    void getDomains(std::function<void(Expected<std::vector<DomainRecord>>)> completion) override;
    void addDomain(const DomainRecord& domain, Completion completion) override;
    void removeDomain(const DomainRecord& domain, RemoveMode mode,
                      std::function<void(Expected<std::optional<std::string>>)> completion) override;
    // nullptr when the locations are unknown or the identifier cannot name a domain. The
    // manager of an unregistered domain exists, but its calls fail.
    std::shared_ptr<DomainManager> managerForDomain(const DomainRecord& domain) override;

    // Switches a registered domain on or off, as the user does in the system's settings.
    void setUserEnabled(const std::string& identifier, bool enabled, Completion completion);

    // Absent when the environment gave no usable locations.
    const std::optional<Locations>& locations() const { return locations_; }

private:
    std::optional<Locations> locations_;
    std::optional<Error> environmentError_;
    std::chrono::milliseconds hostTimeout_;
};

}  // namespace fp
