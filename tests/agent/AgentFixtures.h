// Shared pieces of the agent tests: a domain service that keeps its domains in memory,
// records every call and fails on request, and builders for the server's JSON replies.
// The service is thread-safe; the builders are pure.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/AtomicFile.h"
#include "agent/CursorWatcher.h"
#include "core/DriveShared.h"
#include "platform/manager/DomainManager.h"
#include "tests/support/Constants.h"

namespace wendra::test {

// One mutex guards the faults, domains, call log and hook. The methods that take a completion copy
// what they need under the lock and release it before calling out, so a completion or hook may
// call back into the service without deadlock.
class RecordingDomainService final : public fp::DomainService {
public:
    // Failures the following calls report.
    struct Faults {
        bool listFails = false;
        bool noManager = false;
        // An empty optional means the call succeeds. The fail methods set an error that stays in
        // force for later calls too, not just for the next one.
        std::optional<fp::Error> add, remove, signal, reimport;
    };

    void failList() { change([](Faults& f) { f.listFails = true; }); }
    void withoutManager() { change([](Faults& f) { f.noManager = true; }); }
    // Capturing the error by reference is enough, because change() runs the lambda before it
    // returns.
    void failAdd(fp::Error e) { change([&](Faults& f) { f.add = e; }); }
    void failRemove(fp::Error e) { change([&](Faults& f) { f.remove = e; }); }
    void failSignal(fp::Error e) { change([&](Faults& f) { f.signal = e; }); }
    void failReimport(fp::Error e) { change([&](Faults& f) { f.reimport = e; }); }
    // Replaces the whole list without adding to the call log, so a test can prepare its starting
    // state and still compare calls() exactly.
    void setDomains(std::vector<fp::DomainRecord> domains) {
        std::lock_guard lock(mutex_);
        domains_ = std::move(domains);
    }
    std::vector<fp::DomainRecord> domains() const {
        std::lock_guard lock(mutex_);
        return domains_;
    }
    // "add", "remove:all", "signal:<container>", "reimport:<item>", "url:<item>", in order.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // Runs inside signal/reimport before they complete (to hold a caller inside a wait).
    void setDuringManagerCall(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    // Reports a snapshot, so changes made from inside the completion do not alter the list it was
    // given. Listing adds nothing to calls().
    void getDomains(std::function<void(fp::Expected<std::vector<fp::DomainRecord>>)> completion) override {
        std::unique_lock lock(mutex_);
        if (faults_.listFails) {
            lock.unlock();
            return completion(fp::makeError("Test", 1, "The domain list is unavailable."));
        }
        auto copy = domains_;
        lock.unlock();
        completion(std::move(copy));
    }

    // The call is logged even when it is set to fail, but a failing add leaves the list untouched.
    // An add with an identifier already present replaces that record and moves it to the end, so
    // identifiers stay unique.
    void addDomain(const fp::DomainRecord& domain, fp::Completion completion) override {
        std::unique_lock lock(mutex_);
        calls_.push_back("add");
        auto failure = faults_.add;
        if (!failure) {
            std::erase_if(domains_, [&](const fp::DomainRecord& d) { return d.identifier == domain.identifier; });
            domains_.push_back(domain);
        }
        lock.unlock();
        if (failure) return completion(*failure);
        completion({});
    }

    // The mode decides the logged text and nothing else. Removing a domain that is not in the list
    // succeeds, and a set failure keeps the list as it was.
    void removeDomain(const fp::DomainRecord& domain, fp::RemoveMode mode,
                      std::function<void(fp::Expected<std::optional<std::string>>)> completion) override {
        std::unique_lock lock(mutex_);
        calls_.push_back(mode == fp::RemoveMode::removeAll ? "remove:all" : "remove:preserve");
        auto failure = faults_.remove;
        if (!failure)
            std::erase_if(domains_, [&](const fp::DomainRecord& d) { return d.identifier == domain.identifier; });
        lock.unlock();
        if (failure) return completion(*failure);
        completion(std::optional<std::string>());
    }

    // Hands out a new manager for whatever record it is given, registered or not; registration is
    // checked later, in getUserVisibleURL.
    std::shared_ptr<fp::DomainManager> managerForDomain(const fp::DomainRecord& domain) override {
        std::lock_guard lock(mutex_);
        if (faults_.noManager) return nullptr;
        return std::make_shared<Manager>(*this, domain);
    }

private:
    // Keeps no state but its record. Calls, faults and the hook live in the service, which is held
    // by reference and so must outlive its managers.
    class Manager final : public fp::DomainManager {
    public:
        Manager(RecordingDomainService& service, fp::DomainRecord domain) : service_(service), domain_(std::move(domain)) {}
        const fp::DomainRecord& domain() const override { return domain_; }
        void signalEnumerator(const std::string& container, fp::Completion completion) override {
            completion(service_.managerCall("signal:" + container, &Faults::signal));
        }
        void reimportItemsBelow(const std::string& item, fp::Completion completion) override {
            completion(service_.managerCall("reimport:" + item, &Faults::reimport));
        }
        // Takes the lock itself instead of using managerCall, so neither faults nor the hook apply
        // here. The outcome depends on whether the identifier is registered at this moment: a
        // domain displayed as "Docs" gives "/home/test/Docs", or error 2 once it has been removed.
        void getUserVisibleURL(const std::string& item, std::function<void(fp::Expected<std::string>)> completion) override {
            std::unique_lock lock(service_.mutex_);
            service_.calls_.push_back("url:" + item);
            const bool registered = std::any_of(service_.domains_.begin(), service_.domains_.end(),
                                                [&](const fp::DomainRecord& d) { return d.identifier == domain_.identifier; });
            lock.unlock();
            if (!registered) return completion(fp::makeError("Test", 2, "The domain is not registered."));
            completion(std::string("/home/test/") + domain_.displayName);
        }
        fp::Expected<std::string> temporaryDirectory() override { return fp::makeError("Test", 3, "unused"); }

    private:
        RecordingDomainService& service_;
        fp::DomainRecord domain_;
    };

    // Lets the setters above edit the faults in one locked step.
    template <class F>
    void change(F&& f) {
        std::lock_guard lock(mutex_);
        f(faults_);
    }

    // The member pointer picks which fault applies. The order matters: the call is logged and the
    // fault copied first, then the hook runs unlocked, then the result is returned. A hook can
    // therefore already see its call in calls(), while a fault it sets takes effect from the next
    // call.
    [[nodiscard]] fp::Expected<void> managerCall(const std::string& call, std::optional<fp::Error> Faults::*fault) {
        std::unique_lock lock(mutex_);
        calls_.push_back(call);
        auto failure = faults_.*fault;
        auto hook = hook_;
        lock.unlock();
        if (hook) hook(call);
        if (failure) return *failure;
        return {};
    }

    mutable std::mutex mutex_;
    Faults faults_;
    std::vector<fp::DomainRecord> domains_;
    std::vector<std::string> calls_;
    std::function<void(const std::string&)> hook_;
};

}  // namespace wendra::test

namespace wendra {
// Readable watcher states in test failures.
inline void PrintTo(const CursorWatcher::State& s, std::ostream* os) {
    *os << "{last " << s.last << ", key " << s.lastAccessKey.value_or("(none)") << ", ticks " << s.ticksSinceAreaCheck << "}";
}
}  // namespace wendra

namespace wendra::test {

// Leaves the optional account details unset, so log lines built from this record have no email or
// version to show.
inline DriveConfig accountConfig(std::string baseUrl, std::string token) {
    DriveConfig c;
    c.baseUrl = std::move(baseUrl);
    c.token = std::move(token);
    c.device = "mac";
    return c;
}

inline fp::DomainRecord registeredDrive() { return {wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName, "/opt/wendra/WendraDriveProvider.so", true}; }

// Without an access key the field is left out of the object rather than sent as null.
inline std::string meBody(int64_t cursor, std::optional<std::string> accessKey = std::nullopt) {
    nlohmann::json j = {{"user", {{"id", 1}, {"name", "Ada"}, {"email", "ada@example.com"}}},
                        {"chunk_size", 1048576},
                        {"cursor", cursor}};
    if (accessKey) j["access_key"] = *accessKey;
    return j.dump();
}

// The flag has three states: true and false are sent as they are, and an empty one leaves "drive"
// out of the reply.
struct RootSpec {
    int64_t folderId;
    std::optional<bool> drive;
};

// For {{3, true}} the list holds one project root whose folder has id 3 and whose "drive" is true.
// The cursor is 1 whatever the roots are.
inline std::string rootsBody(const std::vector<RootSpec>& roots) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& r : roots) {
        nlohmann::json root = {{"kind", "project"},
                               {"folder", {{"type", "folder"}, {"id", r.folderId}, {"name", "F"}, {"deleted", false}}}};
        if (r.drive) root["drive"] = *r.drive;
        list.push_back(root);
    }
    return nlohmann::json{{"cursor", 1}, {"roots", list}}.dump();
}

// The messages of drive.log, without their timestamps.
inline std::vector<std::string> logMessages() {
    std::vector<std::string> messages;
    auto text = readWholeFile(DriveShared::logPath());
    // A log that cannot be read counts as empty, so tests can check that nothing was logged before
    // the file exists.
    if (!text) return messages;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // The timestamp ends at the first space: "2024-01-01T00:00:00Z wipe done" becomes "wipe
        // done". A line without a space is kept whole.
        const auto space = line.find(' ');
        messages.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return messages;
}

// Gives nullopt when the file cannot be read, which is how tests check that a state file is gone;
// an empty file gives an empty string instead.
inline std::optional<std::string> containerFile(const char* name) {
    auto text = readWholeFile(DriveShared::container() / name);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace wendra::test
