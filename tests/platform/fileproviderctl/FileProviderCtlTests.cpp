// fileproviderctl through the real executable, in a temporary home.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"
#include "platform/manager/LocalDomainService.h"

namespace {

// The exit code stays -1 when the program did not end by itself, for instance when a signal killed
// it.
struct CtlRun {
    int exitCode = -1;
    std::string out;
};

// Runs the program in a child process and collects its standard output through a pipe. Standard
// error is not redirected, so it never appears in out. The child inherits the environment, which
// is how it finds the test's HOME. If the program cannot be started, the exit code is 127.
CtlRun runProgram(const char* path, const std::vector<std::string>& args) {
    int pipeFds[2];
    EXPECT_EQ(::pipe(pipeFds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        // By convention the first argument is the program itself, and execv needs a null pointer
        // at the end. The pointers refer to the strings in args, which stay alive until execv
        // replaces the process.
        std::vector<char*> argv{const_cast<char*>(path)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(path, argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    CtlRun run;
    char buffer[4096];
    // The loop ends when no write end of the pipe is open, so the parent had to close its own copy
    // first. Reading everything before waitpid matters as well: a child with more output than the
    // pipe holds would block, and the parent would wait for it forever.
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

CtlRun runCtl(const std::vector<std::string>& args) { return runProgram(FILEPROVIDERCTL_PATH, args); }

class FileProviderCtlTest : public ::testing::Test {
protected:
    // Registers the domain in the test process with a service that lives only for this call. The
    // programs run later learn of it from the registry under HOME alone. The plug-in path is made
    // from the id, so "a" gives /usr/lib/a.so, and error messages can show which domain was
    // chosen.
    void addDomain(const std::string& id, const std::string& name) {
        fp::LocalDomainService service;
        service.addDomain(fp::DomainRecord{id, name, "/usr/lib/" + id + ".so", true},
                          [](fp::Expected<void> e) { ASSERT_TRUE(e.ok()); });
    }
    wendra::test::TempHome home;
};

TEST_F(FileProviderCtlTest, DomainsPrintsTheRegistryAsOneLine) {
    // With nothing registered yet, the answer is an empty list and not an error.
    EXPECT_EQ(runCtl({"domains"}).out, "{\"domains\":[]}\n");
    addDomain("wendra", "Wendra Drive");
    const CtlRun run = runCtl({"domains"});
    EXPECT_EQ(run.exitCode, 0);
    // Compared as text, not as parsed JSON, so the order of the keys and the single newline at the
    // end are fixed too.
    EXPECT_EQ(run.out,
              "{\"domains\":[{\"displayName\":\"Wendra Drive\",\"identifier\":\"wendra\",\"providerPath\":\"/usr/lib/wendra.so\","
              "\"userEnabled\":true}]}\n");
}

TEST_F(FileProviderCtlTest, ARelativeHomeIsAClearErrorInEveryProgram) {
    // HOME belongs to the whole test process, so it is put back as soon as both programs have run
    // and before the results are checked.
    const std::string saved = home.path();
    setenv("HOME", "relative/home", 1);
    const CtlRun ctl = runCtl({"domains"});
    const CtlRun host = runProgram(FILEPROVIDERD_PATH, {});
    setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(ctl.exitCode, 1);
    EXPECT_NE(ctl.out.find("HOME is not an absolute path: relative/home"), std::string::npos) << ctl.out;
    EXPECT_EQ(host.exitCode, 1);
}

TEST_F(FileProviderCtlTest, DisableAndEnableSetUserEnabled) {
    addDomain("wendra", "Wendra Drive");
    CtlRun run = runCtl({"disable", "wendra"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "{\"ok\":true}\n");
    // Read back by another run of the program, so the change must have been stored and not just
    // reported.
    auto listed = nlohmann::json::parse(runCtl({"domains"}).out);
    EXPECT_EQ(listed["domains"][0]["userEnabled"], false);
    EXPECT_EQ(runCtl({"enable", "wendra"}).exitCode, 0);
    listed = nlohmann::json::parse(runCtl({"domains"}).out);
    EXPECT_EQ(listed["domains"][0]["userEnabled"], true);
}

TEST_F(FileProviderCtlTest, UnknownDomainIsAnError) {
    const CtlRun run = runCtl({"enable", "nobody"});
    EXPECT_EQ(run.exitCode, 1);
    // Errors are one line of JSON on standard output as well, and the exit code of 1 tells them
    // from a result.
    EXPECT_EQ(run.out,
              "{\"error\":{\"code\":-2013,\"description\":\"The file provider domain \\\"nobody\\\" is not registered.\","
              "\"domain\":\"NSFileProviderErrorDomain\"}}\n");
}

TEST_F(FileProviderCtlTest, CorruptRegistryIsAnError) {
    const auto root = std::filesystem::path(home.path()) / ".local/state/fileprovider";
    std::filesystem::create_directories(root);
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the program starts.
    std::ofstream(root / "domains.json") << "{not json";
    const CtlRun run = runCtl({"domains"});
    EXPECT_EQ(run.exitCode, 1);
    auto reply = nlohmann::json::parse(run.out);
    EXPECT_EQ(reply["error"]["domain"], "NSCocoaErrorDomain");
    EXPECT_EQ(reply["error"]["code"], 259);
    // The description gives the full path, so a user can find the file that needs attention.
    EXPECT_EQ(reply["error"]["description"], "The file " + (root / "domains.json").string() + " is corrupt (not JSON).");
}

TEST_F(FileProviderCtlTest, BadUsageExitsTwoWithNothingOnStandardOutput) {
    // Covers a missing or unknown verb, too few or too many arguments, an option without its
    // value, an unknown option and an option the verb does not take. Exit code 2 keeps these apart
    // from a request that was understood but failed, which gives 1 and a JSON error.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"frobnicate"}, {"enable"}, {"disable", "a", "b"}, {"domains", "extra"}, {"--provider"},
             {"item", "root", "--bogus"}, {"--provider", "P", "domains"}, {"item", "root", "--domain"}}) {
        const CtlRun run = runCtl(args);
        EXPECT_EQ(run.exitCode, 2) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(run.out, "");
    }
}

// What a provider verb reports when it cannot load the plug-in shows which domain and plug-in
// it chose: options are read before or after the verb, and with no --domain the only
// registered domain is used.
TEST_F(FileProviderCtlTest, ProviderVerbsFindTheirDomainWhereverTheOptionsStand) {
    struct Case {
        int registered;  // domains "a" and "b" registered, in that order
        std::vector<std::string> args;
        std::string description;
    };
    // Sorted by the number of registered domains, because the loop below only adds domains and
    // never removes one. A new case belongs among those with the same number.
    const std::vector<Case> cases = {
        {0, {"item", "root"}, "No file provider domain is registered; name one with --domain."},
        {1, {"item", "root"}, "Could not load the plug-in /usr/lib/a.so"},
        {1, {"--domain", "nobody", "item", "root"}, "The file provider domain \"nobody\" is not registered."},
        {1, {"item", "root", "--domain", "nobody"}, "The file provider domain \"nobody\" is not registered."},
        {1, {"--provider", "/nowhere/p.so", "item", "root"}, "Could not load the plug-in /nowhere/p.so"},
        {1, {"item", "root", "--provider", "/nowhere/p.so"}, "Could not load the plug-in /nowhere/p.so"},
        {2, {"item", "root"}, "Several file provider domains are registered (a, b); name one with --domain."},
        {2, {"--domain", "b", "item", "root"}, "Could not load the plug-in /usr/lib/b.so"},
    };
    int registered = 0;
    for (const auto& c : cases) {
        // Adds what is still missing for this case: the first case with 1 registers "a", the first
        // with 2 registers "b", and the others add nothing.
        for (; registered < c.registered; ++registered) addDomain(std::string(1, static_cast<char>('a' + registered)), "D");
        const CtlRun run = runCtl(c.args);
        EXPECT_EQ(run.exitCode, 1) << testing::PrintToString(c.args);
        // With exceptions turned off, output that is not JSON gives a value without "error", so
        // the assertion below fails and prints it.
        const auto reply = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_TRUE(reply.contains("error")) << run.out;
        // Only the start is compared, since the reason for a failed load may follow the path of
        // the plug-in.
        EXPECT_EQ(reply["error"]["description"].get<std::string>().rfind(c.description, 0), 0u)
            << testing::PrintToString(c.args) << ": " << run.out;
    }
}

// A domain's folder stands in for its mount here: the attributes its host answers are set on
// plain files.
TEST_F(FileProviderCtlTest, PathsAreItemsOfTheDomainWhoseFolderHoldsThem) {
    addDomain("wendra", "Wendra Drive");
    const std::string folder = home.path() + "/Wendra Drive";
    std::filesystem::create_directories(folder + "/Sub");
    // Its name begins with the name of the domain's folder, so a plain comparison of text would
    // wrongly take its files as items of the domain.
    std::filesystem::create_directories(home.path() + "/Wendra Drive 2");
    // Makes a file and sets the attributes on it, returning false when that fails. An empty id
    // leaves the id attribute unset, as for an item the provider does not know yet.
    const auto item = [](const std::string& path, const std::string& state, const std::string& id) {
        std::ofstream(path).put('x');
        if (::setxattr(path.c_str(), "user.fileprovider.state", state.data(), state.size(), 0) != 0) return false;
        return id.empty() || ::setxattr(path.c_str(), "user.fileprovider.id", id.data(), id.size(), 0) == 0;
    };
    // Not every file system takes user attributes. The first file finds that out, and the test is
    // skipped rather than failed.
    if (!item(folder + "/Sub/a.txt", "refused: The name is taken.", "f:1"))
        GTEST_SKIP() << "no user attributes here: " << std::strerror(errno);
    ASSERT_TRUE(item(folder + "/Sub/new.txt", "waiting", ""));
    ASSERT_TRUE(item(home.path() + "/Wendra Drive 2/b.txt", "cloud", "f:2"));
    // Has no attributes at all, which the program reports as a folder that is not being served.
    std::ofstream(folder + "/plain.txt").put('x');
    // A path through this link must be answered like the real one, and the reply gives the real
    // path.
    std::filesystem::create_directory_symlink(folder + "/Sub", home.path() + "/link");

    const std::string a = folder + "/Sub/a.txt";
    // The attribute holds "refused: The name is taken." as one text, and the reply splits it into
    // state and reason. The order of the keys here does not matter, since dump() sorts them.
    const nlohmann::json refused = {{"path", a}, {"domain", "wendra"}, {"id", "f:1"}, {"state", "refused"},
                                    {"reason", "The name is taken."}};
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // the whole line, or a part of the error
    };
    // The action cases are all refused before any action runs: for an item without an id, for a
    // second path outside the domain even though the first is valid, and for a --domain that
    // contradicts the folder the path lies in.
    const Case cases[] = {
        {{"status", a}, 0, refused.dump()},
        {{"status", home.path() + "/link/a.txt"}, 0, refused.dump()},
        {{"status", folder + "/Sub/new.txt"}, 0,
         nlohmann::json{{"path", folder + "/Sub/new.txt"}, {"domain", "wendra"}, {"id", nullptr}, {"state", "waiting"},
                        {"reason", nullptr}}.dump()},
        {{"status", home.path() + "/Wendra Drive 2/b.txt"}, 1, "is not inside the folder of any file provider domain"},
        {{"status", folder + "/plain.txt"}, 1, "Wendra Drive is not being served (is fileproviderd running?)"},
        {{"status", folder + "/missing.txt"}, 1, "No such file or directory"},
        {{"action", "wendra.open", folder + "/Sub/new.txt"}, 1, "has not reached the provider yet"},
        {{"action", "wendra.open", a, home.path() + "/Wendra Drive 2/b.txt"}, 1, "is not inside the folder"},
        {{"action", "--domain", "other", "wendra.open", a}, 1, "is in the folder of domain wendra, not of other"},
    };
    for (const auto& c : cases) {
        const CtlRun run = runCtl(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args.back() << ": " << run.out;
        // A result has to match in full with its newline, while for an error a telling part of the
        // message is enough.
        if (c.exitCode == 0) EXPECT_EQ(run.out, c.out + "\n") << c.args.back();
        else EXPECT_NE(run.out.find(c.out), std::string::npos) << c.args.back() << ": " << run.out;
    }
}

}  // namespace
