// What a listing of any size costs the host's memory: a server that sends a folder of a
// million items as one reply, or a reply that never ends. The host stays within 64 MiB of its
// resting size while it reads them and comes back to it afterwards. Real provider plug-in,
// scripted server on loopback, real mount; the figures are printed.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <malloc.h>

#include "tests/platform/host/MountFixture.h"
#include "tests/support/Constants.h"
#include "tests/support/ScriptedServer.h"

namespace fp::hosttest {
namespace {

using wendra::test::Reply;
using wendra::test::ScriptedServer;

constexpr int64_t kMiB = 1 << 20;

int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

std::string file(int64_t id, int64_t parent) {
    return R"({"type":"file","id":)" + std::to_string(id) + R"(,"parent_id":)" + std::to_string(parent) +
           R"(,"name":"item )" + std::to_string(id) + R"(.txt","size":5,"version_id":)" + std::to_string(id) +
           R"(,"version_number":1,"deleted":false})";
}

class ListingMemory : public MountTest {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "a sanitizer's allocator says nothing of the host's own memory";
#endif
        record = DomainRecord{wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName, WENDRA_PROVIDER_PATH, true};
        MountTest::SetUp();
        setenv("HOME", locations.home.c_str(), 1);
        setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        const auto json = [](std::string body) { return Reply{200, std::move(body)}; };
        server.onAPI("GET", "/me", json(R"({"user":{"id":1,"name":"A","email":"a@b"},"chunk_size":65536,"cursor":1})"));
        server.onAPI("GET", "/sync/changes", json(R"({"cursor":1,"has_more":false,"items":[]})"));
        server.onAPI("GET", "/sync/roots", json(R"({"cursor":1,"roots":[{"kind":"studio","drive":true,"folder":{"type":"folder","id":1,"name":"Studio","deleted":false}}]})"));
        // One folder at a time: the host may start listing what it shows before it is visited.
        server.onAPI("GET", "/sync/folders/1/children",
                     json(endless ? R"({"cursor":1,"items":[{"type":"folder","id":11,"parent_id":1,"name":"Endless","deleted":false}]})"
                                  : R"({"cursor":1,"items":[{"type":"folder","id":10,"parent_id":1,"name":"Huge","deleted":false}]})"));
        // A million items in one reply.
        Reply huge;
        huge.pieceCount = 1000000;
        huge.pieces = [](int64_t i) {
            std::string piece = i == 0 ? R"({"cursor":1,"items":[)" : ",";
            piece += file(100 + i, 10);
            if (i == 999999) piece += "]}";
            return piece;
        };
        server.onAPI("GET", "/sync/folders/10/children", huge);
        // Items for as long as anyone reads.
        Reply endless;
        endless.pieces = [](int64_t i) { return (i == 0 ? std::string(R"({"cursor":1,"items":[)") : ",") + file(2000000 + i, 11); };
        server.onAPI("GET", "/sync/folders/11/children", endless);
        const std::string config = R"({"baseUrl":")" + server.baseUrl() + R"(","token":"token-for-host-tests","device":"host-test"})";
        setenv("WN_DRIVE_CONFIG_JSON", config.c_str(), 1);
        syncOptions.firstAnswerTimeout = std::chrono::seconds(300);
        startHost();
    }

    struct Figures {
        int64_t rest, peak, after;
    };
    // The process's resident size before, at most during, and after `work`.
    template <class Work>
    Figures measure(Work work) {
        ::malloc_trim(0);
        Figures f{residentBytes(), 0, 0};
        std::atomic<bool> done{false};
        std::thread sampler([&] {
            while (!done) {
                f.peak = std::max(f.peak, residentBytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        work();
        done = true;
        sampler.join();
        // What the host does after a listing (the thumbnail scan of an opened folder) settles;
        // the size after is the lowest seen within half a minute, or the first back near rest.
        f.after = residentBytes();
        for (int i = 0; i < 300 && f.after - f.rest >= 16 * kMiB; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            f.after = std::min(f.after, residentBytes());
        }
        std::printf("resident: rest %.1f MiB, peak %.1f MiB (+%.1f), after %.1f MiB (+%.1f)\n", double(f.rest) / kMiB,
                    double(f.peak) / kMiB, double(f.peak - f.rest) / kMiB, double(f.after) / kMiB,
                    double(f.after - f.rest) / kMiB);
        return f;
    }

    ScriptedServer server;
    bool endless = false;  // before SetUp: the folder shown is Endless, not Huge
};

class EndlessListingMemory : public ListingMemory {
protected:
    EndlessListingMemory() { endless = true; }
};

TEST_F(ListingMemory, AMillionItemsInOneReplyStayWithinBoundsAndTheMemoryComesBack) {
    const auto f = measure([&] {
        EXPECT_EQ(list(mnt()), std::vector<std::string>{"Huge"});
        struct stat st {};
        EXPECT_EQ(::stat(at("Huge/item 500100.txt").c_str(), &st), 0) << std::strerror(errno);
    });
    EXPECT_LT(f.peak - f.rest, 64 * kMiB);
    EXPECT_LT(f.after - f.rest, 16 * kMiB);
}

// A gibibyte of reply goes to a file before the listing fails: half a minute of disk writes,
// so it is run by hand (--gtest_also_run_disabled_tests).
TEST_F(EndlessListingMemory, DISABLED_AReplyThatNeverEndsStaysWithinBoundsAndTheMemoryComesBack) {
    const auto f = measure([&] {
        EXPECT_EQ(list(mnt()), std::vector<std::string>{"Endless"});
        struct stat st {};
        EXPECT_NE(::stat(at("Endless/item 2000001.txt").c_str(), &st), 0);
    });
    EXPECT_LT(f.peak - f.rest, 64 * kMiB);
    EXPECT_LT(f.after - f.rest, 16 * kMiB);
}

}  // namespace
}  // namespace fp::hosttest
