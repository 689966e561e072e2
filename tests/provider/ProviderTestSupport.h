// Fixtures for the provider tests: a scripted server with a stored configuration pointing at
// it, a temporary home, a domain service that records what the extension asks of it, and
// blocking wrappers around the extension's asynchronous calls. One test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "provider/DriveItem.h"
#include "core/DriveShared.h"
#include "provider/FileProviderExtension.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/Constants.h"

namespace wendra::test {

using nlohmann::json;

// A domain manager that records signals and serves a temporary folder under the test's home.
class RecordingManager final : public fp::DomainManager {
public:
    // Takes the folder's path but does not create it; temporaryDirectory does that on demand.
    RecordingManager(fp::DomainRecord domain, std::string temporary)
        : domain_(std::move(domain)), temporary_(std::move(temporary)) {}
    const fp::DomainRecord& domain() const override { return domain_; }
    // Completes on the calling thread, after the lock is released, so a completion may call
    // signals() without deadlocking. The container is stored first, so it is already visible when
    // the completion runs.
    void signalEnumerator(const std::string& container, fp::Completion completion) override {
        {
            std::lock_guard lock(mutex_);
            signals_.push_back(container);
        }
        completion({});
    }
    void reimportItemsBelow(const std::string&, fp::Completion completion) override { completion({}); }
    void getUserVisibleURL(const std::string&, std::function<void(fp::Expected<std::string>)> completion) override {
        completion(fp::Expected<std::string>(fp::noSuchItemError()));
    }
    // An existing folder is no error, so repeated calls return the same path.
    fp::Expected<std::string> temporaryDirectory() override {
        std::filesystem::create_directories(temporary_);
        return temporary_;
    }
    // Returns a copy made under the lock, so a test can inspect it while another thread is still
    // signalling.
    std::vector<std::string> signals() const {
        std::lock_guard lock(mutex_);
        return signals_;
    }

private:
    fp::DomainRecord domain_;
    std::string temporary_;
    mutable std::mutex mutex_;
    std::vector<std::string> signals_;
};

// Hands out the same manager whichever domain is asked for, so signals for different domains would
// land in one list. Adding and removing report success and change nothing, and the list of domains
// is empty.
class RecordingService final : public fp::DomainService {
public:
    explicit RecordingService(std::string temporary)
        : manager_(std::make_shared<RecordingManager>(fp::DomainRecord{wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName, {}, true},
                                                      std::move(temporary))) {}
    void getDomains(std::function<void(fp::Expected<std::vector<fp::DomainRecord>>)> completion) override {
        completion(std::vector<fp::DomainRecord>{});
    }
    void addDomain(const fp::DomainRecord&, fp::Completion completion) override { completion({}); }
    void removeDomain(const fp::DomainRecord&, fp::RemoveMode,
                      std::function<void(fp::Expected<std::optional<std::string>>)> completion) override {
        completion(std::optional<std::string>());
    }
    std::shared_ptr<fp::DomainManager> managerForDomain(const fp::DomainRecord&) override { return manager_; }
    const std::shared_ptr<RecordingManager>& manager() const { return manager_; }

private:
    std::shared_ptr<RecordingManager> manager_;
};

// A fixed instant: noon UTC, the same calendar day in every time zone from -11 to +11 hours.
class FixedClock final : public Clock {
public:
    explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
    std::chrono::system_clock::time_point now() const override { return at_; }

private:
    std::chrono::system_clock::time_point at_;
};

// Both arguments of the lookup's callback, kept as they came, so a test can check that one is
// empty when the other is set.
struct Lookup {
    fp::ItemPtr item;
    std::optional<fp::Error> error;
};

// finishes counts normal and failed ends alike. It is copied out with the rest once the first end
// has arrived, so a later one shows up in Observer::finishes() instead.
struct Listing {
    std::vector<fp::ItemPtr> items;
    std::optional<fp::Error> error;
    int finishes = 0;
};

// The call counts are kept apart from the items: two batches of three updates give updateCalls 2
// and six entries in updated. anchor stays empty when the page ends in an error.
struct ChangePage {
    std::vector<fp::ItemPtr> updated;
    std::vector<std::string> deleted;
    int updateCalls = 0;
    int deleteCalls = 0;
    std::optional<fp::SyncAnchor> anchor;
    bool more = false;
    std::optional<fp::Error> error;
};

// Collects one listing or one change page and lets the test wait for its finish.
class Observer final : public fp::EnumerationObserver, public fp::ChangeObserver {
public:
    void didEnumerate(std::vector<fp::ItemPtr> items) override {
        std::lock_guard lock(mutex_);
        for (auto& i : items) listing_.items.push_back(std::move(i));
    }
    // The next page is ignored, so a listing covers what one enumerateItems call delivers.
    void finishEnumeratingUpTo(std::optional<fp::Page>) override { finish([&] { ++listing_.finishes; }); }
    void didUpdate(std::vector<fp::ItemPtr> items) override {
        std::lock_guard lock(mutex_);
        ++page_.updateCalls;
        for (auto& i : items) page_.updated.push_back(std::move(i));
    }
    void didDeleteItemsWithIdentifiers(std::vector<fp::ItemIdentifier> ids) override {
        std::lock_guard lock(mutex_);
        ++page_.deleteCalls;
        for (auto& i : ids) page_.deleted.push_back(std::move(i));
    }
    void finishEnumeratingChanges(fp::SyncAnchor anchor, bool more) override {
        finish([&] {
            page_.anchor = std::move(anchor);
            page_.more = more;
        });
    }
    // Both kinds of enumeration report failure here and the observer cannot tell them apart, so
    // the error goes into both records.
    void finishEnumeratingWithError(fp::Error error) override {
        finish([&] {
            ++listing_.finishes;
            listing_.error = error;
            page_.error = error;
        });
    }
    // Blocks without a time limit until the first finish, so an enumeration that does not finish
    // hangs the test.
    Listing listing() {
        wait();
        std::lock_guard lock(mutex_);
        return listing_;
    }
    ChangePage page() {
        wait();
        std::lock_guard lock(mutex_);
        return page_;
    }
    // Does not wait, so it can also show that nothing has finished yet.
    int finishes() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    // Runs the change and raises the count under one lock, so a waiter that sees the count also
    // sees the result. Waiters are woken after the lock is released, so they need not block on it
    // again at once.
    template <class F>
    void finish(F&& f) {
        {
            std::lock_guard lock(mutex_);
            f();
            ++finished_;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        // The predicate covers a finish that came before the wait as well as spurious wake-ups.
        // The count is not reset, so each enumeration needs an Observer of its own; on a used one
        // this returns at once with the old results mixed in.
        cv_.wait(lock, [&] { return finished_ > 0; });
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    int finished_ = 0;
    Listing listing_;
    ChangePage page_;
};

class ProviderTest : public ::testing::Test {
protected:
    // The service must exist before start() copies it into the extension's options. configure()
    // comes last, so each test begins with a stored configuration and fresh process state.
    void SetUp() override {
        DriveShared::resetProcessState();
        service = std::make_shared<RecordingService>(home.path() + "/domain-tmp");
        configure();
    }
    void TearDown() override {
        // The extension goes first, while the process state it may use still stands. The clock is
        // cleared too, so that a fixed one does not reach the next test.
        extension.reset();
        DriveShared::resetProcessState();
        DriveShared::setClock(nullptr);
    }

    // Replaces the stored configuration, then resets the process state so that nothing held from
    // before the save is used. A failed save ends this function but not its caller, since ASSERT
    // returns from the function it stands in.
    void configure(const std::string& device = "Studio-Mac", std::optional<bool> canManageAccess = std::nullopt) {
        DriveConfig config;
        config.baseUrl = server.baseUrl();
        config.token = "secret-token";
        config.device = device;
        config.canManageAccess = canManageAccess;
        config.menuKey = "menu-key";
        ASSERT_TRUE(DriveShared::saveConfig(config).ok());
        DriveShared::resetProcessState();
    }
    void unconfigure() {
        DriveShared::clearConfig();
        DriveShared::resetProcessState();
    }

    // The new extension is built before the old one is destroyed, so the two overlap briefly.
    // References from an earlier call dangle afterwards.
    FileProviderExtension& start(std::shared_ptr<Clock> clock = nullptr) {
        ExtensionOptions options;
        options.domainService = service;
        options.clock = std::move(clock);
        extension = std::make_unique<FileProviderExtension>(fp::Domain{wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName}, options);
        return *extension;
    }
    // Starts the extension on first use, without a clock. A test that needs its own clock must
    // call start() before any of the helpers below.
    FileProviderExtension& ext() { return extension ? *extension : start(); }

    // The callback refers to a promise on this stack frame, which works because get() holds the
    // frame until the result is set. A second callback would make set_value throw.
    Lookup lookup(const std::string& id) {
        std::promise<Lookup> done;
        ext().itemForIdentifier(id, [&](fp::ItemPtr item, std::optional<fp::Error> e) { done.set_value({item, e}); });
        return done.get_future().get();
    }
    // Holds on to the observer but not to the enumerator while waiting, so the enumeration has to
    // finish without the caller keeping the enumerator.
    Listing list(const std::string& container) {
        auto observer = std::make_shared<Observer>();
        ext().enumeratorForContainerItemIdentifier(container)->enumerateItems(observer, fp::kInitialPageSortedByName);
        return observer->listing();
    }
    // Fetches one page. When more is set, the caller asks again with the returned anchor to get
    // the rest.
    ChangePage changes(const std::string& anchor, const std::string& container = fp::kWorkingSetContainerItemIdentifier) {
        auto observer = std::make_shared<Observer>();
        ext().enumeratorForContainerItemIdentifier(container)->enumerateChanges(observer, anchor);
        return observer->page();
    }
    std::optional<fp::SyncAnchor> anchor(const std::string& container = fp::kWorkingSetContainerItemIdentifier) {
        std::promise<std::optional<fp::SyncAnchor>> done;
        ext().enumeratorForContainerItemIdentifier(container)->currentSyncAnchor(
            [&](std::optional<fp::SyncAnchor> a) { done.set_value(a); });
        return done.get_future().get();
    }

    // Cuts each line after its first space, so "T1 sync done" becomes "sync done". A line without
    // a space is kept whole, because npos + 1 wraps to 0. A log that cannot be opened gives an
    // empty list.
    std::vector<std::string> logLines() {
        std::ifstream in(DriveShared::logPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
    // Compares the whole text after the first space; part of a message does not match.
    bool logged(const std::string& message) {
        for (const auto& line : logLines())
            if (line == message) return true;
        return false;
    }
    // The path is given without the API prefix: "/sync/items/file/12" counts requests to
    // "/api/v1/files/sync/items/file/12". Each comparison adds 0 or 1, and the match is exact, so
    // longer paths below it are not counted.
    size_t requestsTo(const std::string& path) {
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == "/api/v1/files" + path;
        return n;
    }
    size_t apiRequests() { return server.requests().size(); }

    // Members are destroyed in reverse order, so the home and the server outlive the service and
    // the extension even if TearDown did not reset them.
    TempHome home;
    ScriptedServer server;
    std::shared_ptr<RecordingService> service;
    std::unique_ptr<FileProviderExtension> extension;
};

inline std::vector<std::string> identifiers(const std::vector<fp::ItemPtr>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i->itemIdentifier());
    return out;
}

inline Reply jsonReply(const json& body, int status = 200) { return Reply{status, body.dump()}; }

// Without a parent or project the key is left out altogether, not sent as null.
inline json folder(int64_t id, std::optional<int64_t> parent, std::string name, std::optional<int64_t> project = std::nullopt) {
    json j{{"type", "folder"}, {"id", id}, {"name", std::move(name)}, {"deleted", false}};
    if (parent) j["parent_id"] = *parent;
    if (project) j["project_id"] = *project;
    return j;
}

// The version id is derived from the id, 112 for file 12, so a test can tell when the two are
// mixed up.
inline json file(int64_t id, int64_t parent, std::string name) {
    return {{"type", "file"}, {"id", id}, {"parent_id", parent}, {"name", std::move(name)}, {"deleted", false},
            {"size", 5}, {"version_id", 100 + id}, {"version_number", 2}};
}

// The default chunk size is 4 * 1024 * 1024.
inline json me(int64_t cursor, int64_t chunkSize = 4194304) {
    return {{"user", {{"id", 1}, {"name", "Ann"}, {"email", "ann@example.com"}}}, {"chunk_size", chunkSize}, {"cursor", cursor}};
}

}  // namespace wendra::test
