// The wendra-devserver program: started on a free port it prints its base URL first, serves
// the token it was given (over HTTPS when given a certificate), and ends cleanly on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace {

// Starts the server binary as a child process and checks it from outside, through its stdout, its
// replies over HTTP or HTTPS and its exit code. launch returns the pid and a stream on the child's
// stdout, firstLine waits for the URL, statusWith sends a request with a token, and stop ends and
// reaps the child. That order matters: the port is known only once the URL has been read, and the
// stream is closed after the child is gone. Refused starts skip the requests and go straight to
// waitExit.
struct Started {
    pid_t pid = -1;
    FILE* out = nullptr;
};

// Each environment entry has the form NAME=value and is added to what the child inherits from the
// test process.
Started launch(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        close(pipeFds[0]);
        close(pipeFds[1]);
        std::vector<char*> argv{const_cast<char*>(WENDRA_DEVSERVER_PATH)};
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        // putenv stores the pointer and not a copy, so the strings must outlive the call; they do,
        // as execv follows while environment is still in scope. Running after fork, it leaves the
        // test process's own environment unchanged.
        for (auto& variable : environment) putenv(variable.data());
        execv(WENDRA_DEVSERVER_PATH, argv.data());
        _exit(127);
    }
    // The child must hold the last write end, so that its exit shows up as end of file; firstLine
    // relies on this to return empty instead of blocking.
    close(pipeFds[1]);
    return {pid, fdopen(pipeFds[0], "r")};
}

int waitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    // An exit code is 0 or more, so -1 stands apart as an end by signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DevServerProgram, PrintsItsURLServesAndStopsOnSigterm) {
    Started server = launch({"--port", "0", "--token", "program-token", "--seed", "--chunk-size", "1024"});
    ASSERT_GT(server.pid, 0);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, server.out), nullptr);
    std::string url(line);
    ASSERT_EQ(url.back(), '\n');
    url.pop_back();
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

    httplib::Client client(url);
    auto me = client.Get("/api/v1/files/me", httplib::Headers{{"Authorization", "Bearer program-token"}});
    ASSERT_TRUE(me);
    EXPECT_EQ(me->status, 200);
    EXPECT_EQ(nlohmann::json::parse(me->body)["chunk_size"], 1024);
    auto refused = client.Get("/api/v1/files/me", httplib::Headers{{"Authorization", "Bearer other"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);

    kill(server.pid, SIGTERM);
    EXPECT_EQ(waitExit(server.pid), 0);
    // Nothing but the URL is printed, so the token never reaches the output.
    char rest[256] = {};
    EXPECT_EQ(fgets(rest, sizeof rest, server.out), nullptr);
    fclose(server.out);
}

// The URL the server printed, or empty when it ended instead.
std::string firstLine(const Started& server) {
    char line[256] = {};
    // Blocks until the child prints a line or its end of the pipe closes, so no sleep or retry is
    // needed before the first request.
    if (fgets(line, sizeof line, server.out) == nullptr) return {};
    std::string url(line);
    if (!url.empty() && url.back() == '\n') url.pop_back();
    return url;
}

int statusWith(const std::string& url, const std::string& path, const std::string& token) {
    httplib::Client client(url);
    auto reply = client.Get(path, httplib::Headers{{"Authorization", "Bearer " + token}});
    // No reply at all, such as a refused or broken connection, gives -1, which no HTTP status can
    // be mistaken for.
    return reply ? reply->status : -1;
}

// Expects a clean exit code of 0, so each test that calls this also checks the shutdown. The pid
// and stream in server must not be used afterwards.
void stop(Started& server) {
    kill(server.pid, SIGTERM);
    EXPECT_EQ(waitExit(server.pid), 0);
    fclose(server.out);
}

// Tokens kept off the command line, where every local user could read them.
TEST(DevServerProgram, TakesTokensFromTheEnvironmentOrAPrivateFile) {
    Started fromEnvironment = launch({"--port", "0"}, {"WENDRA_DEVSERVER_TOKEN=env-token", "WENDRA_DEVSERVER_ADMIN_TOKEN=env-admin"});
    const std::string url = firstLine(fromEnvironment);
    ASSERT_FALSE(url.empty());
    EXPECT_EQ(statusWith(url, "/api/v1/files/me", "env-token"), 200);
    // The two tokens are not interchangeable: the admin one opens /admin/state but gets 401 on the
    // files API.
    EXPECT_EQ(statusWith(url, "/api/v1/files/me", "env-admin"), 401);
    EXPECT_EQ(statusWith(url, "/admin/state", "env-admin"), 200);
    stop(fromEnvironment);

    const wendra::test::TempDir dir{"devserver-token"};
    const auto file = std::filesystem::path(dir.path()) / "token";
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the server starts. The newline must not count as part of the token, since the request below
    // sends "file-token" without it.
    std::ofstream(file) << "file-token\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    Started fromFile = launch({"--port", "0", "--token-file", file.string()});
    const std::string fileUrl = firstLine(fromFile);
    ASSERT_FALSE(fileUrl.empty());
    EXPECT_EQ(statusWith(fileUrl, "/api/v1/files/me", "file-token"), 200);
    stop(fromFile);

    // A token file others can read is refused, as ssh refuses such a key.
    std::filesystem::permissions(file, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
    // The file mode is now 0640, from 0600 plus group read; that single extra bit has to be enough
    // for a refusal.
    Started exposed = launch({"--port", "0", "--token-file", file.string()});
    EXPECT_EQ(waitExit(exposed.pid), 2);
    // Reading after the exit still works, because the pipe keeps whatever the child wrote until
    // the parent's end is closed.
    EXPECT_EQ(firstLine(exposed), "");
    fclose(exposed.out);
}

TEST(DevServerProgram, ServesHTTPSWithTheCertificateItIsGiven) {
    const wendra::test::TempDir dir{"devserver-tls"};
    const auto made = wendra::test::makeTestCertificates(dir.path(), "devserver");
    ASSERT_FALSE(made.certificate.empty());
    Started server = launch({"--port", "0", "--token", "tls-token", "--tls-cert", made.certificate, "--tls-key", made.key});
    const std::string url = firstLine(server);
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;

    httplib::SSLClient client("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    // The test authority is made the client's trust root, so with verification on, the request
    // succeeds only if the server presents a certificate issued under it.
    client.set_ca_cert_path(made.authority.c_str());
    client.enable_server_certificate_verification(true);
    auto me = client.Get("/api/v1/files/me", httplib::Headers{{"Authorization", "Bearer tls-token"}});
    ASSERT_TRUE(me) << httplib::to_string(me.error());
    EXPECT_EQ(me->status, 200);
    // Plain HTTP on the same port gets no answer.
    EXPECT_EQ(statusWith("http://127.0.0.1:" + url.substr(url.rfind(':') + 1), "/api/v1/files/me", "tls-token"), -1);
    stop(server);
}

TEST(DevServerProgram, RefusesToStartWithoutATokenOrWithBadArguments) {
    const wendra::test::TempDir dir{"devserver-tls"};
    const auto made = wendra::test::makeTestCertificates(dir.path(), "devserver");
    // The first entry names its type because the bare braces after it give the compiler nothing to
    // deduce from. The last two cover TLS: a certificate without a key, and the authority's
    // certificate with a key that belongs to the other one.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--port", "0"}, {"--port", "x", "--token", "t"}, {"--token", "t"},
          {"--port", "0", "--token", "t", "--chunk-size", "0"}, {"--port", "0", "--token", "t", "--bogus"},
          {"--port", "0", "--token", "t", "--tls-cert", made.certificate},
          {"--port", "0", "--token", "t", "--tls-cert", made.authority, "--tls-key", made.key}}) {
        Started server = launch(arguments);
        ASSERT_GT(server.pid, 0);
        const int code = waitExit(server.pid);
        EXPECT_NE(code, 0) << arguments.size();
        char line[256] = {};
        // Even a start that fails late must not have printed a URL, since a caller would take that
        // line as a sign of readiness.
        EXPECT_EQ(fgets(line, sizeof line, server.out), nullptr);
        fclose(server.out);
    }
}

}  // namespace
