// fileproviderctl's action and thumbnails verbs, run as the real executable with the real
// plug-in, against a loopback server and a stand-in xdg-open.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "tests/provider/ActionSupport.h"

namespace wendra::test {
namespace {

// The build tree puts the tool and the plug-in at fixed places beside this test.
std::filesystem::path buildTree() {
    // /proc/self/exe links to the running test binary. The first parent_path() drops the file name
    // and the next two climb two directories, so a binary at T/a/b/test gives T. Built at another
    // depth, the test would look for both the tool and the plug-in in the wrong place.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
}
std::string ctlPath() { return (buildTree() / "platform/fileproviderctl/fileproviderctl").string(); }
std::string pluginPath() { return (buildTree() / "provider/WendraDriveProvider.so").string(); }

struct CtlRun {
    int exitCode = -1;
    std::string out;
};

// Runs the tool in a child process and collects its standard output; standard error is not
// captured. The arguments are taken by value because argv points into these strings and needs them
// writable. Output is read to its end before waitpid(), so a tool that prints more than the pipe
// holds can't block while the parent waits for it to exit.
CtlRun runCtl(std::vector<std::string> args) {
    const std::string ctl = ctlPath();
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> argv{const_cast<char*>(ctl.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(ctl.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent's own write end must be closed by now: with it open, the read loop would never
    // see end of file.
    CtlRun run;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives -1 and a failed exec gives 127, so neither can pass for the
    // 0, 1 or 2 that the tests expect.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Writes two lowercase digits for each byte, keeping leading zeros: byte 0x0a becomes "0a", and
// the 32 bytes of a SHA-256 digest become 64 characters.
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

class ActionCtlTest : public ActionTest {
protected:
    void SetUp() override {
        ActionTest::SetUp();
        ASSERT_TRUE(std::filesystem::exists(ctlPath())) << ctlPath();
        ASSERT_TRUE(std::filesystem::exists(pluginPath())) << pluginPath();
    }
    // The domain and provider options go after the caller's arguments. An option left without its
    // value at the end of a case is therefore followed by "--domain", not by the end of the
    // command line.
    CtlRun ctl(std::vector<std::string> args) {
        for (const char* word : {"--domain", "wendra", "--provider"}) args.push_back(word);
        args.push_back(pluginPath());
        return runCtl(std::move(args));
    }
    // The thumbnails of a run by identifier, checking that each is reported once.
    static std::map<std::string, json> byId(const json& out) {
        std::map<std::string, json> items;
        for (const auto& t : out["thumbnails"]) EXPECT_TRUE(items.emplace(t["id"], t).second) << t;
        return items;
    }
};

TEST_F(ActionCtlTest, ActionOpensTheLinkAndPrintsAnEmptyObject) {
    installOpener(0);
    server.onAPI("GET", "/sync/items/file/12", jsonReply({{"item", file(12, 7, "Plan B.pdf")}}));
    const auto run = ctl({"action", "wendra.open", "f:12", "f:13"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "{}\n");
    EXPECT_EQ(opened(), "tavrin://drive?action=open&key=menu-key&type=file&id=12&folder=7&name=Plan%20B.pdf\n");
}

// The action lacks the "wendra." prefix. The refusal reaches standard output as JSON with exit
// code 1, which sets it apart from a usage error, where nothing is printed.
TEST_F(ActionCtlTest, RefusedActionPrintsTheError) {
    const auto run = ctl({"action", "open", "f:12"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(json::parse(run.out),
              json({{"error",
                     {{"domain", "NSFileProviderErrorDomain"},
                      {"code", -1005},
                      {"description", "The item no longer exists."}}}}));
}

TEST_F(ActionCtlTest, ThumbnailsPrintsEachItemWithItsDigest) {
    // Ten bytes: the eight of the PNG signature and then "-1". The same count is expected back in
    // "bytes".
    const std::string picture("\x89PNG\r\n\x1a\n-1", 10);
    server.onAPI("GET", "/files/1/thumbnail", Reply{200, picture, "image/png"});
    server.onAPI("GET", "/files/2/thumbnail", Reply{404, R"({"message":"No such file"})"});
    server.onAPI("GET", "/files/3/thumbnail", Reply{503, ""});
    // Each identifier has a different outcome: a picture, a 404, a 503 and a folder. The 404 and
    // the folder count as having no thumbnail, with every value null, while the 503 is an error of
    // that item alone. The run as a whole still exits with 0 and a null top-level error.
    const auto run = ctl({"thumbnails", "--size", "256x128", "f:1", "f:2", "f:3", "d:4"});
    EXPECT_EQ(run.exitCode, 0);
    const json out = json::parse(run.out);
    EXPECT_EQ(out["error"], nullptr);
    const auto items = byId(out);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items.at("f:1"), json({{"id", "f:1"}, {"bytes", 10}, {"sha256", sha256Hex(picture)}, {"error", nullptr}}));
    EXPECT_EQ(items.at("f:2"), json({{"id", "f:2"}, {"bytes", nullptr}, {"sha256", nullptr}, {"error", nullptr}}));
    EXPECT_EQ(items.at("f:3")["error"]["code"], -1004);
    EXPECT_EQ(items.at("f:3")["error"]["domain"], "NSFileProviderErrorDomain");
    EXPECT_EQ(items.at("d:4"), json({{"id", "d:4"}, {"bytes", nullptr}, {"sha256", nullptr}, {"error", nullptr}}));
    // The 256x128 box reaches the server as the single value 256.
    for (const auto& r : server.requests()) EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"size", "256"}}));
}

TEST_F(ActionCtlTest, CancelAfterEndsWithTheUserCancelledError) {
    // Two answer at once; the others are slow, so the batch is still running when it is cancelled.
    for (int id = 1; id <= 10; ++id)
        server.onAPI("GET", "/files/" + std::to_string(id) + "/thumbnail",
                     Reply{200, "PNG", "image/png", std::chrono::milliseconds(id <= 2 ? 0 : 500)});
    std::vector<std::string> args{"thumbnails", "--size", "64x64", "--cancel-after", "2"};
    for (int id = 1; id <= 10; ++id) args.push_back("f:" + std::to_string(id));
    const auto run = ctl(args);
    // Unlike an item's own error, cancelling fails the whole run, but the thumbnails gathered so
    // far are still printed.
    EXPECT_EQ(run.exitCode, 1);
    const json out = json::parse(run.out);
    EXPECT_EQ(out["error"]["domain"], "NSCocoaErrorDomain");
    EXPECT_EQ(out["error"]["code"], 3072);
    const auto items = byId(out);
    EXPECT_TRUE(items.count("f:1") && items.count("f:2"));
    // Fewer than ten entries means that some requests were never started. The next check ties the
    // two counts together: items that were never asked for are left out of the output, not listed
    // with an error.
    EXPECT_LT(items.size(), 10u);
    EXPECT_EQ(items.size(), server.requests().size());
}

class CtlUsageTest : public ActionCtlTest, public ::testing::WithParamInterface<std::vector<std::string>> {};

// Exit code 2 marks arguments the tool rejects before doing any work, so standard output stays
// empty and the server sees no request.
TEST_P(CtlUsageTest, BadArgumentsAreAUsageError) {
    const auto run = ctl(GetParam());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, CtlUsageTest,
    ::testing::Values(std::vector<std::string>{"action"}, std::vector<std::string>{"action", "wendra.open"},
                      std::vector<std::string>{"action", "wendra.open", "f:1", "--size", "4x4"},
                      std::vector<std::string>{"thumbnails", "f:1"},
                      std::vector<std::string>{"thumbnails", "--size", "64", "f:1"},
                      std::vector<std::string>{"thumbnails", "--size", "axb", "f:1"},
                      std::vector<std::string>{"thumbnails", "--size", "-1x4", "f:1"},
                      std::vector<std::string>{"thumbnails", "--size", "64x64"},
                      std::vector<std::string>{"thumbnails", "--size", "64x64", "--cancel-after", "-1", "f:1"},
                      std::vector<std::string>{"thumbnails", "--size", "64x64", "--cancel-after"}));

}  // namespace
}  // namespace wendra::test
