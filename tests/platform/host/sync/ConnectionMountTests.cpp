// What the user is told when the account is refused or the server is away, on a real mount
// with the real provider against the reference server: the state in the status file in the
// provider's words, what waits, the next try; one notification asking to sign in again whose
// action starts the sign-in; no retry storm; and everything that waited going out once a new
// token is stored or the server answers again, without a restart.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "platform/host/base/HostLog.h"
#include "tests/platform/host/DesktopSession.h"
#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

const char* const kRefused = "Wendra answered 401: Sign in again: the token is missing or not valid";

bool hasWaiting(const nlohmann::json& status, const std::string& path) {
    if (!status.is_object() || !status.contains("waiting")) return false;
    for (const auto& w : status["waiting"])
        if (w.value("path", "") == path) return true;
    return false;
}

class SignInNeeded : public ReferenceMount {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        ASSERT_TRUE(eventually([&] { return service.ready(); }));
        sessionBus = bus.address();
        configInFile = true;
        // The desktop's sign-in entry: here one that leaves a mark when it is started.
        std::filesystem::create_directories(root + "/share/applications");
        std::ofstream(root + "/share/applications/wendra-drive-signin.desktop")
            << "[Desktop Entry]\nType=Application\nName=Sign in\nExec=touch " << root << "/signed-in\nTerminal=false\n";
        setenv("XDG_DATA_DIRS", (root + "/share").c_str(), 1);
        host::logToFile(root + "/fileproviderd.log");
        ReferenceMount::SetUp();
    }
    void TearDown() override {
        ReferenceMount::TearDown();
        host::logToFile("");
        unsetenv("XDG_DATA_DIRS");
    }
    bool hostLogged(const std::string& text) { return contents(root + "/fileproviderd.log").find(text) != std::string::npos; }

    wendra::test::TempDir session{"fp-session"};
    SessionBus bus{session.path()};
    NotificationService service{bus.address()};
};

TEST_F(SignInNeeded, ARevokedTokenHoldsChangesAsksOnceAndANewTokenSendsThemWithoutARestart) {
    ASSERT_FALSE(list(at("Studio")).empty());
    server->replaceToken("the-new-token");

    // A change made now is refused with the account: it waits, and the status says why.
    writeFile(at("Studio/while-refused.txt"), "made while signed out\n");
    ASSERT_TRUE(eventually([&] { return queueStatus().value("connection", "") == "signInNeeded"; }))
        << queueStatus().dump();
    auto status = queueStatus();
    EXPECT_EQ(status["connectionReason"], kRefused);
    EXPECT_EQ(status["connectionError"], (nlohmann::json{{"domain", "NSFileProviderErrorDomain"}, {"code", -1000}}));
    EXPECT_TRUE(status["connectionSince"].is_string());
    EXPECT_TRUE(status["nextTry"].is_string());
    EXPECT_TRUE(hasWaiting(status, "Studio/while-refused.txt")) << status.dump();
    EXPECT_EQ(status["parked"], 0);

    // A file only on the server does not open, and the log says why.
    EXPECT_LT(::open(at("Studio/Welcome.txt").c_str(), O_RDONLY), 0);
    EXPECT_TRUE(eventually([&] {
        return hostLogged("cannot open Welcome.txt: its contents are only on the server, and the account needs to sign "
                          "in again (Wendra answered 401: sign in again)");
    })) << contents(root + "/fileproviderd.log");

    // One notification, with the action that starts the sign-in.
    ASSERT_TRUE(eventually([&] { return !service.received().empty(); }));
    const auto asked = service.received()[0];
    EXPECT_EQ(asked.app, "Wendra Drive");
    EXPECT_EQ(asked.summary, "Wendra Drive needs you to sign in again");
    EXPECT_EQ(asked.body, std::string(kRefused) + ". Your changes wait on this computer and go out once you sign in.");
    EXPECT_EQ(asked.actions, (std::vector<std::string>{"sign-in", "Sign in again"}));
    service.invoke(asked.id, "sign-in");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(root + "/signed-in"); }));

    // No retry storm: more local changes, and the server hears nothing of them meanwhile.
    writeFile(at("Studio/second.txt"), "second\n");
    writeFile(at("Studio/third.txt"), "third\n");
    const int64_t before = server->apiRequests();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LE(server->apiRequests() - before, 2);
    EXPECT_EQ(queueStatus()["pending"], 3);

    // A new token stored (as wendra-drive-signin does) and the host signalled (--register):
    // everything that waited goes out, in the same host.
    storeAccount("the-new-token");
    sync().signal();
    EXPECT_TRUE(arrives("Studio/while-refused.txt", "made while signed out\n"));
    EXPECT_TRUE(arrives("Studio/second.txt", "second\n"));
    EXPECT_TRUE(arrives("Studio/third.txt", "third\n"));
    EXPECT_TRUE(eventually([&] { return queueStatus().value("connection", "") == "online"; }));
    EXPECT_TRUE(queueStatus()["connectionReason"].is_null());
    EXPECT_EQ(contents(at("Studio/Welcome.txt")).empty(), false);
    EXPECT_EQ(service.received().size(), 1u);
}

class Offline : public ReferenceMount {
protected:
    void SetUp() override {
        serverOnDisk = true;  // restartServer() keeps what the server held
        host::logToFile(root + "/fileproviderd.log");
        ReferenceMount::SetUp();
    }
    void TearDown() override {
        ReferenceMount::TearDown();
        host::logToFile("");
    }
    bool hostLogged(const std::string& text) { return contents(root + "/fileproviderd.log").find(text) != std::string::npos; }
    // What `fileproviderctl status` says of the domain.
    nlohmann::json shownStatus() {
        return nlohmann::json::parse(run(std::string(FILEPROVIDERCTL_PATH) + " status " + record.identifier), nullptr, false);
    }
};

TEST_F(Offline, ABusyOrSilentServerIsSaidInWordsWithWhatWaitsAndTheNextTryAndTheDriveComesBackByItself) {
    ASSERT_FALSE(list(at("Studio")).empty());
    struct Case {
        const char* what;
        std::function<void()> breakServer;
        std::string reason;  // its beginning
        std::function<void()> mendServer;
    };
    wendra::devserver::Fault busy;
    busy.endpoint = "*";
    busy.status = 503;
    const std::vector<Case> cases = {
        {"busy (503)", [&] { server->faults().add(busy); }, "Can't reach Wendra (Wendra is busy (503))",
         [&] { server->faults().clear(); }},
        {"not listening", [&] { server.reset(); }, "Can't reach Wendra (", [&] { restartServer(); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "Studio/offline-" + std::to_string(++n) + ".txt";
        c.breakServer();
        writeFile(at(name), "made offline\n");
        ASSERT_TRUE(eventually([&] { return queueStatus().value("connection", "") == "offline"; })) << queueStatus().dump();
        const auto status = queueStatus();
        EXPECT_EQ(status["connectionReason"].get<std::string>().rfind(c.reason, 0), 0u) << status.dump();
        EXPECT_EQ(status["connectionError"]["code"], -1004);
        EXPECT_TRUE(status["nextTry"].is_string());
        EXPECT_TRUE(hasWaiting(status, name)) << status.dump();
        // fileproviderctl says it in a sentence, without a domain or a code in the words.
        const auto shown = shownStatus();
        const std::string summary = shown.value("summary", "");
        EXPECT_EQ(summary.rfind("Offline since ", 0), 0u) << shown.dump();
        EXPECT_NE(summary.find(c.reason), std::string::npos) << summary;
        EXPECT_NE(summary.find("1 change waits on this computer."), std::string::npos) << summary;
        EXPECT_TRUE(summary.find("Next try in ") != std::string::npos || summary.find("Trying again now.") != std::string::npos)
            << summary;
        EXPECT_EQ(summary.find("Domain"), std::string::npos) << summary;
        EXPECT_EQ(summary.find("-1004"), std::string::npos) << summary;
        // A file only on the server does not open, and the log says why.
        EXPECT_LT(::open(at("Studio/Welcome.txt").c_str(), O_RDONLY), 0);
        EXPECT_TRUE(eventually([&] {
            return hostLogged("cannot open Welcome.txt: its contents are only on the server, which cannot be reached (Can't reach Wendra (");
        })) << contents(root + "/fileproviderd.log");
        c.mendServer();
        // Back by itself (the next probe), and what waited goes out.
        EXPECT_TRUE(arrives(name, "made offline\n"));
        EXPECT_TRUE(eventually([&] { return queueStatus().value("connection", "") == "online"; })) << queueStatus().dump();
        EXPECT_EQ(shownStatus().value("summary", ""), "Online: up to date.");
    }
    EXPECT_TRUE(hostLogged("online again: local changes go out now"));
}

}  // namespace
}  // namespace fp::hosttest
