// The host with the real provider plug-in against a scripted server that, once told to, takes
// every request and never answers: a file-system call waits for it once, bounded, and can be
// interrupted; what the replica already holds keeps answering meanwhile.
#include <csignal>
#include <pthread.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "tests/platform/host/MountFixture.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/Silence.h"
#include "tests/support/Constants.h"

namespace fp::hosttest {
namespace {

using wendra::test::Reply;
using wendra::test::ScriptedServer;
using wendra::test::Silence;

std::string file(int64_t id, int64_t parent, const std::string& name) {
    return R"({"type":"file","id":)" + std::to_string(id) + R"(,"parent_id":)" + std::to_string(parent) +
           R"(,"name":")" + name + R"(","size":5,"version_id":)" + std::to_string(id * 10) +
           R"(,"version_number":1,"deleted":false})";
}
std::string folder(int64_t id, int64_t parent, const std::string& name) {
    return R"({"type":"folder","id":)" + std::to_string(id) + R"(,"parent_id":)" + std::to_string(parent) +
           R"(,"name":")" + name + R"(","deleted":false})";
}

void ignoreSignal(int) {}

class SilentServerMount : public MountTest {
protected:
    void SetUp() override {
        record = DomainRecord{wendra::test::kDomainIdentifier, wendra::test::kDomainDisplayName, WENDRA_PROVIDER_PATH, true};
        syncOptions.firstAnswerTimeout = firstAnswerTimeout;
        MountTest::SetUp();
        setenv("HOME", locations.home.c_str(), 1);
        setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        const auto json = [](std::string body) { return Reply{200, std::move(body)}; };
        server.onAPI("GET", "/me", silence.answer(json(R"({"user":{"id":1,"name":"A","email":"a@b"},"chunk_size":65536,"cursor":1})")));
        server.onAPI("GET", "/sync/changes", silence.answer(json(R"({"cursor":1,"has_more":false,"items":[]})")));
        server.onAPI("GET", "/sync/roots",
                     silence.answer(json(R"({"cursor":1,"roots":[{"kind":"studio","drive":true,"folder":)" +
                                         folder(1, 0, "Studio") + "}]}")));
        server.onAPI("GET", "/sync/folders/1/children",
                     silence.answer(json(R"({"cursor":1,"items":[)" + folder(10, 1, "Known") + "," +
                                         folder(11, 1, "Never") + "," + file(20, 1, "never.txt") + "]}")));
        server.onAPI("GET", "/sync/folders/10/children",
                     silence.answer(json(R"({"cursor":1,"items":[)" + file(21, 10, "known.txt") + "]}")));
        // Listed ahead once the top level is opened; the folder in it is never opened, so its
        // own is never asked before the server falls silent.
        server.onAPI("GET", "/sync/folders/11/children",
                     silence.answer(json(R"({"cursor":1,"items":[)" + folder(12, 11, "Deeper") + "]}")));
        server.onAPI("GET", "/sync/folders/12/children", silence.answer(json(R"({"cursor":1,"items":[]})")));
        server.onAPI("GET", "/sync/items/file/20", silence.answer(json(R"({"item":)" + file(20, 1, "never.txt") + "}")));
        server.onAPI("GET", "/files/20/download", silence.answer(Reply{200, "never", "application/octet-stream"}));
        server.onAPI("GET", "/sync/items/file/21", silence.answer(json(R"({"item":)" + file(21, 10, "known.txt") + "}")));
        server.onAPI("GET", "/files/21/download", silence.answer(Reply{200, "hello", "application/octet-stream"}));
        const std::string config = R"({"baseUrl":")" + server.baseUrl() + R"(","token":"token-for-host-tests","device":"host-test"})";
        setenv("WN_DRIVE_CONFIG_JSON", config.c_str(), 1);
        startHost();
        // Known before the server falls silent: a listed folder and a materialized file.
        ASSERT_EQ(list(mnt()), (std::vector<std::string>{"Known", "Never", "never.txt"}));
        ASSERT_EQ(contents(at("Known/known.txt")), "hello");
        ASSERT_TRUE(settle());
        silence.begin();
    }
    void TearDown() override {
        silence.release();
        MountTest::TearDown();
    }

    // Whether the provider logged that its call for `subject` ended.
    bool providerGaveUp(const std::string& subject) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/data")) {
            if (entry.path().filename() != "drive.log") continue;
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find(subject + " failed") != std::string::npos) return true;
        }
        return false;
    }

    // The wait for the server's first sign of life; the limit for a transfer under way stays
    // the long default.
    std::chrono::milliseconds firstAnswerTimeout{1500};
    ScriptedServer server;
    Silence silence;  // released before the server stops
};

TEST_F(SilentServerMount, ANeverFetchedFileOrNeverListedFolderWaitsOnceThenTimesOut) {
    struct Case {
        const char* what;
        std::function<int()> call;
        const char* subject;  // as the provider names the call in its log
    };
    const std::vector<Case> cases = {
        {"open never.txt",
         [&] {
             const int fd = ::open(at("never.txt").c_str(), O_RDONLY);
             if (fd >= 0) ::close(fd);
             return fd >= 0 ? 0 : errno;
         },
         "fetch f:20"},
        {"list Never/Deeper",
         [&] {
             int error = 0;
             list(at("Never/Deeper"), &error);
             return error;
         },
         "enumerate d:12"},
    };
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(), ETIMEDOUT);
        // Bounded by the first-answer wait, not by the minute a transfer under way may take.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // The provider's call was cancelled with the wait: it ends without asking again.
        EXPECT_TRUE(eventually([&] { return providerGaveUp(c.subject); }));
        EXPECT_EQ(silence.held().size(), before + 1) << testing::PrintToString(silence.held());
        before = silence.held().size();
    }
}

class SilentServerLongWait : public SilentServerMount {
protected:
    SilentServerLongWait() { firstAnswerTimeout = std::chrono::milliseconds(60000); }
};

TEST_F(SilentServerLongWait, KnownItemsAnswerWhileAFetchWaitsAndTheWaitCanBeInterrupted) {
    struct sigaction action {};
    action.sa_handler = ignoreSignal;  // no SA_RESTART: the blocked open returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    std::atomic<bool> opened{false};
    std::atomic<int> openError{0};
    std::thread opener([&] {
        const int fd = ::open(at("never.txt").c_str(), O_RDONLY);
        openError = fd >= 0 ? 0 : errno;
        if (fd >= 0) ::close(fd);
        opened = true;
    });
    ASSERT_TRUE(eventually([&] { return !silence.held().empty(); }));

    EXPECT_EQ(list(at("Known")), std::vector<std::string>{"known.txt"});
    EXPECT_EQ(contents(at("Known/known.txt")), "hello");
    EXPECT_EQ(list(mnt()), (std::vector<std::string>{"Known", "Never", "never.txt"}));
    EXPECT_FALSE(opened) << "the open did not wait for the server";

    // The interrupted open ends, and so does the provider's call behind it.
    EXPECT_TRUE(eventually([&] {
        if (!opened) ::pthread_kill(opener.native_handle(), SIGUSR1);
        return opened.load();
    }));
    opener.join();
    EXPECT_EQ(openError, EINTR);
    EXPECT_TRUE(eventually([&] { return providerGaveUp("fetch f:20"); }));
    EXPECT_EQ(silence.held().size(), 1u) << testing::PrintToString(silence.held());
    ::sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
}  // namespace fp::hosttest
