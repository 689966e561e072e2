// wendra-drive-signin end to end against the reference server, over HTTPS with a test
// authority and over plain HTTP on loopback: what it stores and registers when the check
// passes, the message and nothing stored when it fails, and the token never shown; what it asks
// of a user manager on sign-in and sign-out. Also the server addresses it accepts.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/signin/SignIn.h"
#include "core/DriveShared.h"
#include "devserver/DevServer.h"
#include "tests/agent/AgentProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificates.h"

namespace wendra {
namespace {

using nlohmann::json;

constexpr const char* kToken = "signin-secret-5c9e1d";

std::string readText(const std::string& path) {
    auto text = readWholeFile(path);
    return text ? *text : "";
}

// A loopback port nothing listens on: bound, never listened, closed only when the test ends.
class ClosedPort {
public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

class SignInTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new test::TempDir("wendra-signin");
        trusted = test::makeTestCertificates(folder->path(), "trusted");
        stranger = test::makeTestCertificates(folder->path(), "stranger");
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }

    void SetUp() override {
        setenv("XDG_STATE_HOME", (home.path() + "/state").c_str(), 1);
        setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
        // No user manager is reachable from the temporary home.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("SSL_CERT_FILE");
        DriveShared::resetProcessState();
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    std::unique_ptr<devserver::DevServer> startServer(bool tls) {
        devserver::DevServerOptions options;
        options.token = kToken;
        if (tls) {
            options.tlsCertificateFile = trusted.certificate;
            options.tlsKeyFile = trusted.key;
        }
        std::string error;
        auto server = devserver::DevServer::start(std::move(options), error);
        EXPECT_NE(server, nullptr) << error;
        return server;
    }

    // Runs the program; its outputs and the logs never hold the token.
    test::ProcessResult signin(const std::vector<std::string>& args, const std::string& input) {
        auto result = test::runProgram(WENDRA_DRIVE_SIGNIN_EXECUTABLE, home.path(), args, input);
        EXPECT_EQ(result.out.find(kToken), std::string::npos) << result.out;
        EXPECT_EQ(result.err.find(kToken), std::string::npos) << result.err;
        EXPECT_EQ(readText(logPath()).find(kToken), std::string::npos);
        return result;
    }

    std::string configPath() const { return (DriveShared::container() / "config.json").string(); }
    std::string logPath() const { return (DriveShared::container() / "drive.log").string(); }
    bool registered() const {
        auto agent = test::runAgent(home.path(), {"--status"});
        return json::parse(agent.out, nullptr, false).value("registered", false);
    }

    inline static test::TempDir* folder = nullptr;
    inline static test::TestCertificates trusted;
    inline static test::TestCertificates stranger;
    test::TempHome home;
};

TEST_F(SignInTest, StoresTheCheckedAccountRegistersTheDriveAndSaysWhyTheUnitsWait) {
    struct Case {
        const char* name;
        bool tls;
        const char* authority;  // SSL_CERT_FILE, or none
    };
    for (const Case& c : {Case{"https with a trusted authority", true, "trusted"}, Case{"http on loopback", false, nullptr}}) {
        SCOPED_TRACE(c.name);
        auto server = startServer(c.tls);
        ASSERT_NE(server, nullptr);
        if (c.authority) setenv("SSL_CERT_FILE", trusted.authority.c_str(), 1);
        else unsetenv("SSL_CERT_FILE");

        // Without --no-start: no user manager runs here, which it says, and it still succeeds.
        const auto result = signin({"--server", server->baseUrl() + "/", "--device", "laptop"}, std::string(kToken) + "\n");
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("Signed in to " + server->baseUrl() + " as "), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("No systemd user manager runs"), std::string::npos) << result.out;

        const auto config = json::parse(readText(configPath()), nullptr, false);
        EXPECT_EQ(config.value("baseUrl", ""), server->baseUrl());
        EXPECT_EQ(config.value("token", ""), kToken);
        EXPECT_EQ(config.value("device", ""), "laptop");
        EXPECT_FALSE(config.value("accountEmail", "").empty());
        EXPECT_TRUE(registered());

        const auto out = signin({"--sign-out", "--no-start"}, "");
        ASSERT_EQ(out.exitCode, 0) << out.out << out.err;
        EXPECT_FALSE(std::filesystem::exists(configPath()));
        EXPECT_FALSE(registered());
    }
}

// A user manager as systemctl --user answers for it: every call is written down, one line of
// arguments each, and succeeds. First on PATH while it lives.
class FakeSystemctl {
public:
    explicit FakeSystemctl(const std::string& folder) : bin_(folder + "/bin"), calls_(folder + "/systemctl-calls") {
        std::filesystem::create_directories(bin_);
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >>'" + calls_ + "'\n";
        EXPECT_TRUE(replaceFileAtomically(bin_ + "/systemctl", script, 0700).ok());
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "/usr/bin:/bin";
        setenv("PATH", (bin_ + ":" + savedPath_).c_str(), 1);
    }
    ~FakeSystemctl() { setenv("PATH", savedPath_.c_str(), 1); }
    FakeSystemctl(const FakeSystemctl&) = delete;
    FakeSystemctl& operator=(const FakeSystemctl&) = delete;

    // The calls since the last time they were taken.
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        std::istringstream text(readText(calls_));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        std::filesystem::remove(calls_);
        return lines;
    }

private:
    std::string bin_;
    std::string calls_;
    std::string savedPath_;
};

TEST_F(SignInTest, StartsRestartsAndStopsTheUnitsThroughTheUserManager) {
    auto first = startServer(false);
    auto second = startServer(false);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    FakeSystemctl systemctl(home.path());

    const std::string units = "fileproviderd.service wendra-drive-agent.service";
    // Whatever ran before (another account, or none after a sign-out that left the units
    // running), the running units are restarted to read the stored account.
    const std::vector<std::string> signedIn{"--user show-environment", "--user reset-failed " + units,
                                            "--user try-restart " + units, "--user enable --now " + units};
    // The same account with a new token: the running drive takes it up, nothing restarts.
    const std::vector<std::string> signedInAgain{"--user show-environment", "--user reset-failed " + units,
                                                 "--user enable --now " + units};
    const std::vector<std::string> signedOut{"--user show-environment",
                                             "--user disable --now wendra-drive-agent.service fileproviderd.service"};
    struct Step {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> calls;
    };
    const Step steps[] = {
        {"first sign-in", {"--server", first->baseUrl()}, signedIn},
        {"the same account again", {"--server", first->baseUrl()}, signedInAgain},
        {"sign-out", {"--sign-out"}, signedOut},
        {"sign-in after a sign-out", {"--server", first->baseUrl()}, signedIn},
        {"sign-out leaving the units running", {"--sign-out", "--no-start"}, {}},
        {"another account while they run", {"--server", second->baseUrl()}, signedIn},
        {"sign-in leaving the units alone", {"--server", first->baseUrl(), "--no-start"}, {}},
        {"last sign-out", {"--sign-out"}, signedOut},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const bool signingOut = step.args.front() == "--sign-out";
        const auto result = signin(step.args, signingOut ? "" : std::string(kToken) + "\n");
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        const auto calls = systemctl.take();
        EXPECT_EQ(calls, step.calls);
        for (const auto& call : calls) EXPECT_EQ(call.find(kToken), std::string::npos) << call;
        EXPECT_EQ(std::filesystem::exists(configPath()), !signingOut);
    }
    EXPECT_FALSE(registered());
}

TEST_F(SignInTest, AFailedCheckSaysWhyAndStoresNothing) {
    auto secure = startServer(true);
    auto plain = startServer(false);
    ASSERT_NE(secure, nullptr);
    ASSERT_NE(plain, nullptr);
    ClosedPort closed;
    const std::string securePort = std::to_string(secure->port());
    struct Case {
        const char* name;
        std::string server;
        std::string token;
        std::string authority;  // SSL_CERT_FILE, or empty
        std::string message;
    };
    const Case cases[] = {
        {"authority not trusted", secure->baseUrl(), kToken, stranger.authority, "not signed by an authority this computer trusts"},
        {"system authorities only", secure->baseUrl(), kToken, "", "not signed by an authority this computer trusts"},
        {"another host name", "https://localhost:" + securePort, kToken, trusted.authority, "not made out to localhost"},
        {"wrong token", secure->baseUrl(), "not-the-token", trusted.authority, "refused the access token"},
        {"nothing listens", "http://127.0.0.1:" + std::to_string(closed.port()), kToken, "", "Nothing answers at 127.0.0.1:"},
        {"https to a plain server", "https://127.0.0.1:" + std::to_string(plain->port()), kToken, "", "secure connection to 127.0.0.1:"},
        {"no drive there", secure->baseUrl() + "/elsewhere", kToken, trusted.authority, "There is no Wendra drive at"},
        {"plain http elsewhere", "http://drive.example.com", kToken, "", "Plain http:// would send the access token"},
        {"empty token", secure->baseUrl(), "", trusted.authority, "no access token given"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.authority.empty()) unsetenv("SSL_CERT_FILE");
        else setenv("SSL_CERT_FILE", c.authority.c_str(), 1);
        const auto result = signin({"--server", c.server, "--no-start"}, c.token + "\n");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_FALSE(std::filesystem::exists(configPath()));
        EXPECT_FALSE(registered());
    }
}

// As a person signs in, on a terminal: the address typed is shown, the token is not, and the
// terminal echoes again afterwards.
TEST_F(SignInTest, AtATerminalTheTokenIsTypedWithoutEcho) {
    auto server = startServer(false);
    ASSERT_NE(server, nullptr);
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir(home.path().c_str()) != 0) ::_exit(126);
        ::execl(WENDRA_DRIVE_SIGNIN_EXECUTABLE, WENDRA_DRIVE_SIGNIN_EXECUTABLE, "--no-start", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string screen;
    // Reads what the terminal shows until `text` is there; false at its end or after a while.
    const auto shows = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (screen.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{terminal, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[512];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            if (n <= 0) return false;  // EIO once the program has ended
            screen.append(buffer, static_cast<size_t>(n));
        }
        return true;
    };
    const auto type = [&](const std::string& line) {
        const std::string typed = line + "\n";
        return ::write(terminal, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    };
    ASSERT_TRUE(shows("Server address: ")) << screen;
    ASSERT_TRUE(type(server->baseUrl()));
    ASSERT_TRUE(shows("(not shown): ")) << screen;
    // Typed once the program has turned echo off, as a person reads the prompt first: it
    // drops what was typed ahead of that.
    ASSERT_TRUE(test::eventually([&] {
        termios settings{};
        return ::tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) == 0;
    }));
    ASSERT_TRUE(type(kToken));
    ASSERT_TRUE(shows("Signed in to ")) << screen;
    shows("\x01");  // the rest, to the end
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(terminal);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_NE(screen.find(server->baseUrl()), std::string::npos) << screen;
    EXPECT_EQ(screen.find(kToken), std::string::npos) << screen;
    EXPECT_EQ(json::parse(readText(configPath()), nullptr, false).value("token", ""), kToken);
}

TEST_F(SignInTest, SignOutWithAChangeHeldBackNamesItAndStopsUnlessToldToDropIt) {
    auto server = startServer(false);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(signin({"--server", server->baseUrl(), "--no-start"}, std::string(kToken) + "\n").exitCode, 0);
    // The host wrote down one change it could not send yet, and installed its menus.
    const std::string data = home.path() + "/state/fileprovider/domains/wendra/data";
    std::filesystem::create_directories(data);
    std::ofstream(data + "/status.json")
        << R"({"pending":1,"parked":0,"waiting":[{"change":"new","path":"Studio/draft.txt"}],"keptBack":[]})";
    const std::string menus = home.path() + "/data";
    for (const char* file : {"/fileprovider/menus/wendra.json", "/kio/servicemenus/fileprovider-wendra.desktop",
                             "/nautilus-python/extensions/fileprovider_menus.py"}) {
        std::filesystem::create_directories(std::filesystem::path(menus + file).parent_path());
        std::ofstream(menus + file) << "x";
    }

    const auto refused = signin({"--sign-out", "--no-start"}, "");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("1 change is not yet on the server"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("~/Wendra Drive/Studio/draft.txt (new)"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--discard-unsent"), std::string::npos) << refused.err;
    EXPECT_TRUE(std::filesystem::exists(configPath()));
    EXPECT_TRUE(registered());

    const auto dropped = signin({"--sign-out", "--discard-unsent", "--no-start"}, "");
    ASSERT_EQ(dropped.exitCode, 0) << dropped.err;
    EXPECT_NE(dropped.out.find("1 unsent changes dropped, as asked"), std::string::npos) << dropped.out;
    EXPECT_FALSE(std::filesystem::exists(configPath()));
    EXPECT_FALSE(registered());
    // Nothing of ours is left for the file managers to call.
    for (const char* file : {"/fileprovider/menus/wendra.json", "/kio/servicemenus/fileprovider-wendra.desktop",
                             "/nautilus-python/extensions/fileprovider_menus.py"})
        EXPECT_FALSE(std::filesystem::exists(menus + file)) << file;
}

TEST_F(SignInTest, WithoutATerminalTheServerMustBeGiven) {
    const auto result = signin({}, std::string(kToken) + "\n");
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find("give the server with --server"), std::string::npos) << result.err;
}

TEST(SignInAddress, KeepsWhatItCanUseAndRefusesTheRest) {
    struct Case {
        const char* typed;
        const char* url;   // null: refused
        const char* host;
    };
    const Case cases[] = {
        {"drive.example.com", "https://drive.example.com", "drive.example.com"},
        {"  HTTPS://drive.example.com:8443/wendra/ ", "https://drive.example.com:8443/wendra", "drive.example.com"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "127.0.0.1"},
        {"http://localhost", "http://localhost", "localhost"},
        {"http://[::1]:9000/", "http://[::1]:9000", "::1"},
        {"https://[2001:db8::1]", "https://[2001:db8::1]", "2001:db8::1"},
        {"http://192.168.1.10", nullptr, nullptr},
        {"http://127.0.0.1.example.com", nullptr, nullptr},
        {"ftp://drive.example.com", nullptr, nullptr},
        {"https://user:secret@drive.example.com", nullptr, nullptr},
        {"https://drive.example.com/?x=1", nullptr, nullptr},
        {"https://drive.example.com:0", nullptr, nullptr},
        {"https://drive.example.com:99999", nullptr, nullptr},
        {"https://drive example.com", nullptr, nullptr},
        {"https://", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        const auto parsed = signin::parseServerAddress(c.typed);
        if (c.url == nullptr) {
            EXPECT_TRUE(std::holds_alternative<signin::Refusal>(parsed));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<signin::ServerAddress>(parsed)) << std::get<signin::Refusal>(parsed).message;
        EXPECT_EQ(std::get<signin::ServerAddress>(parsed).url, c.url);
        EXPECT_EQ(std::get<signin::ServerAddress>(parsed).host, c.host);
    }
}

}  // namespace
}  // namespace wendra
