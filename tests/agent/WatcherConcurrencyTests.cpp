// Overlapping ticks: a tick waiting for the server never holds the watcher, and concurrent
// ticks leave the watcher's fields consistent (run under the thread sanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/agent/AgentFixtures.h"
#include "agent/CursorWatcher.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TempDir.h"

namespace wendra {
namespace {

using test::meBody;
using test::Reply;

class WatcherConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        DriveShared::resetProcessState();
        service.setDomains({test::registeredDrive()});
        ASSERT_TRUE(DriveShared::saveConfig(test::accountConfig(server.baseUrl(), "secret-token")).ok());
        server.onAPI("GET", "/sync/roots", Reply{200, test::rootsBody({{3, true}})});
    }

    test::TempHome home;
    test::ScriptedServer server;
    test::RecordingDomainService service;
    DriveDomain domain{service, "/opt/wendra/WendraDriveProvider.so"};
    CursorWatcher watcher{domain};
};

TEST_F(WatcherConcurrencyTest, TickWaitingForServerDoesNotBlockNextTick) {
    std::mutex mutex;
    std::condition_variable changed;
    int polls = 0;
    bool released = false;
    server.onAPI("GET", "/me", [&](const test::RecordedRequest&) {
        std::unique_lock lock(mutex);
        const int n = ++polls;
        changed.notify_all();
        if (n == 1) {
            changed.wait(lock, [&] { return released; });
            return Reply{200, meBody(5)};
        }
        return Reply{200, meBody(6)};
    });

    std::thread slow([&] { watcher.tick(); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return polls == 1; });
    }
    watcher.tick();  // returns while the first tick still waits for its reply
    EXPECT_EQ(watcher.state().last, 6);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    slow.join();

    // The second tick was the first to finish a poll (first run: areas, re-import); the slow
    // one then saw a moved cursor and signalled.
    EXPECT_EQ(service.calls(), (std::vector<std::string>{std::string("reimport:") + fp::kRootContainerItemIdentifier,
                                                         std::string("signal:") + fp::kWorkingSetContainerItemIdentifier}));
    EXPECT_EQ(watcher.state(), (CursorWatcher::State{5, std::nullopt, 0}));
}

TEST_F(WatcherConcurrencyTest, ManyOverlappingTicksKeepFieldsConsistent) {
    std::atomic<int64_t> cursor{0};
    server.onAPI("GET", "/me", [&](const test::RecordedRequest&) {
        const int64_t c = cursor.fetch_add(1) / 3;
        return Reply{200, meBody(c, "key-" + std::to_string(c / 10))};
    });
    constexpr int kThreads = 6;
    constexpr int kTicks = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kTicks; ++i) watcher.tick();
        });
    for (auto& t : threads) t.join();

    const auto state = watcher.state();
    const int64_t lastServed = (kThreads * kTicks - 1) / 3;
    EXPECT_GE(state.last, 0);
    EXPECT_LE(state.last, lastServed);
    ASSERT_TRUE(state.lastAccessKey.has_value());
    EXPECT_EQ(state.lastAccessKey->rfind("key-", 0), 0u);
    EXPECT_EQ(test::containerFile("areas"), "drive:3,3");
}

}  // namespace
}  // namespace wendra
