/*
 * Turns the domain service's callbacks into blocking calls: an operation starts a request and
 * await holds the calling thread until the completion delivers a value. Whether the drive is
 * registered is looked up in a fresh domain list by kIdentifier, with nothing cached here. Work on
 * the drive's contents goes through a manager that the service supplies for domain_. Errors become
 * a PlatformError where the caller gets a Result, and otherwise a log line or an absent value.
 */
#include "agent/DriveDomain.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>

#include "core/DriveShared.h"

namespace wendra {

namespace {

// Starts an operation and blocks until its completion delivers a value. A completion that
// the service calls a second time is ignored rather than breaking the promise.
template <class T, class Start>
T await(Start&& start) {
    // Promise and flag are shared with the completion because a second call may come after this
    // function has returned and its locals are gone.
    auto promise = std::make_shared<std::promise<T>>();
    auto delivered = std::make_shared<std::atomic<bool>>(false);
    auto future = promise->get_future();
    start([promise, delivered](T value) {
        if (!delivered->exchange(true)) promise->set_value(std::move(value));
    });
    // Waits without a time limit, so the completion must be called during start or from a thread
    // other than this blocked one.
    return future.get();
}

using Domains = fp::Expected<std::vector<fp::DomainRecord>>;

// A failed listing looks the same as an empty one to the callers.
std::vector<fp::DomainRecord> domainsOrEmpty(fp::DomainService& service) {
    auto domains = await<Domains>([&](auto done) { service.getDomains(std::move(done)); });
    if (!domains) return {};
    return std::move(domains).value();
}

// The pointer refers into the given vector and is valid only while that vector lives and is
// unchanged; null means the drive is not listed.
const fp::DomainRecord* findDrive(const std::vector<fp::DomainRecord>& domains) {
    auto it = std::find_if(domains.begin(), domains.end(),
                           [](const fp::DomainRecord& d) { return d.identifier == DriveDomain::kIdentifier; });
    return it == domains.end() ? nullptr : &*it;
}

}  // namespace

PlatformError platformError(const fp::Error& error) {
    return PlatformError{error.domain, error.code, error.localizedDescription()};
}

DriveDomain::DriveDomain(fp::DomainService& service, std::string providerPath)
    : service_(service), domain_{kIdentifier, kDisplayName, std::move(providerPath), true} {}

bool DriveDomain::isRegistered() { return findDrive(domainsOrEmpty(service_)) != nullptr; }

Result<void> DriveDomain::registerDomain() {
    // A domain that is already present counts as success, so registering again at each agent start
    // does no harm. If the list could not be read, adding is still attempted.
    if (isRegistered()) return {};
    auto added = await<fp::Expected<void>>([&](auto done) { service_.addDomain(domain_, std::move(done)); });
    if (!added) return platformError(added.error());
    DriveShared::log("domain registered");
    return {};
}

Result<void> DriveDomain::removeDomain() {
    using Removed = fp::Expected<std::optional<std::string>>;
    // Preserved data never exists in this mode, so the location is of no interest.
    auto removed = await<Removed>([&](auto done) {
        service_.removeDomain(domain_, fp::RemoveMode::removeAll, std::move(done));
    });
    if (!removed) return platformError(removed.error());
    return {};
}

void DriveDomain::signal() {
    auto manager = service_.managerForDomain(domain_);
    // Without a manager there is nothing to signal, and this returns without a log line.
    if (!manager) return;
    auto signalled = await<fp::Expected<void>>([&](auto done) {
        manager->signalEnumerator(fp::kWorkingSetContainerItemIdentifier, std::move(done));
    });
    if (!signalled) DriveShared::log("signal failed: " + signalled.error().localizedDescription());
}

void DriveDomain::reimportAll() {
    static constexpr const char* kReimported = "access changed: Finder is re-reading everything";
    auto manager = service_.managerForDomain(domain_);
    if (!manager) {
        DriveShared::log(kReimported);
        return;
    }
    auto reimported = await<fp::Expected<void>>([&](auto done) {
        manager->reimportItemsBelow(fp::kRootContainerItemIdentifier, std::move(done));
    });
    if (!reimported) DriveShared::log("reimport failed: " + reimported.error().localizedDescription());
    else DriveShared::log(kReimported);
}

// Absent covers both a missing manager and a failed lookup; the commands print either as an empty
// folder.
std::optional<std::string> DriveDomain::folderPath() {
    auto manager = service_.managerForDomain(domain_);
    if (!manager) return std::nullopt;
    auto url = await<fp::Expected<std::string>>([&](auto done) {
        manager->getUserVisibleURL(fp::kRootContainerItemIdentifier, std::move(done));
    });
    if (!url) return std::nullopt;
    return std::move(url).value();
}

DomainState DriveDomain::state() {
    // Held in a local because drive points into it. One listing answers both fields, and an
    // unavailable one gives false for both.
    const auto domains = domainsOrEmpty(service_);
    const fp::DomainRecord* drive = findDrive(domains);
    if (!drive) return {};
    // The enabled flag comes from the listed record, since domain_ is constant from construction
    // and cannot follow a later change.
    return {true, drive->userEnabled};
}

}  // namespace wendra
