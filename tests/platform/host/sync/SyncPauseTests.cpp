// Pausing and resuming syncing, with the real provider against the reference server on a real
// mount: while paused nothing is sent or fetched, what is here stays readable and writable and
// new changes queue (shown waiting); the pause holds across a restart of the host; the status
// tells what is left to send, in items and bytes; resuming sends what waited.
#include <sys/xattr.h>

#include <fstream>

#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

class SyncPause : public ReferenceMount {
protected:
    static nlohmann::json ctl(const std::string& arguments) {
        return nlohmann::json::parse(run(std::string(FILEPROVIDERCTL_PATH) + " " + arguments), nullptr, false);
    }
    nlohmann::json status() { return ctl("status " + record.identifier); }
    static std::string stateOf(const std::string& path) {
        std::string value(256, '\0');
        const ssize_t n = ::getxattr(path.c_str(), "user.fileprovider.state", value.data(), value.size());
        if (n < 0) return "<errno " + std::to_string(errno) + ">";
        value.resize(static_cast<size_t>(n));
        return value;
    }
};

TEST_F(SyncPause, NothingGoesOrComesWhilePausedAcrossARestartAndResumingSendsWhatWaited) {
    // Read once before the pause: its bytes are here and stay readable.
    ASSERT_EQ(contents(at("Studio/Welcome.txt")).substr(0, 7), "Welcome");
    ASSERT_TRUE(settle());

    const auto paused = ctl("pause " + record.identifier);
    ASSERT_TRUE(paused.value("ok", false)) << paused.dump();
    EXPECT_TRUE(status().value("paused", false));

    const std::string bytes(300000, 'p');
    writeFile(at("Studio/While paused.bin"), bytes);
    // A rule that changes nothing counts every request the server gets.
    server->faults().add(wendra::devserver::Fault{});
    const auto requestsBefore = server->faults().hits();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a quiet period and retries would have passed
    EXPECT_FALSE(server->drive().find("Studio/While paused.bin")) << "nothing is sent while paused";
    EXPECT_EQ(stateOf(at("Studio/While paused.bin")), "waiting");
    auto shown = status();
    EXPECT_EQ(shown["toSend"]["items"], 1) << shown.dump();
    EXPECT_EQ(shown["toSend"]["bytes"], 300000) << shown.dump();

    // Still paused after a restart; local files read and write, what is not here is not fetched.
    stopHost();
    startHost();
    EXPECT_TRUE(status().value("paused", false));
    EXPECT_EQ(contents(at("Studio/Welcome.txt")).substr(0, 7), "Welcome");
    writeFile(at("Studio/Welcome.txt"), "edited while paused\n");
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "edited while paused\n");
    std::ifstream notHere(at("Studio/Brand Guidelines.md"));
    std::string line;
    EXPECT_FALSE(std::getline(notHere, line)) << "contents not on this computer are not fetched while paused";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(server->faults().hits(), requestsBefore) << "no request reached the server while paused";
    EXPECT_FALSE(server->drive().find("Studio/While paused.bin"));
    shown = status();
    EXPECT_EQ(shown["toSend"]["items"], 2) << shown.dump();

    const auto resumed = ctl("resume");
    ASSERT_TRUE(resumed.value("ok", false)) << resumed.dump();
    EXPECT_TRUE(arrives("Studio/While paused.bin", bytes));
    EXPECT_TRUE(arrives("Studio/Welcome.txt", "edited while paused\n"));
    EXPECT_TRUE(eventually([&] { return status()["toSend"]["items"] == 0; })) << status().dump();
    EXPECT_FALSE(status().value("paused", true));
    EXPECT_EQ(contents(at("Studio/Brand Guidelines.md")).substr(0, 7), "# Brand");
}

TEST_F(SyncPause, TheStatusShowsTheTransferInFlight) {
    wendra::devserver::Fault slow;
    slow.endpoint = "download";
    slow.delay = std::chrono::milliseconds(1500);
    server->faults().add(slow);
    std::thread reader([&] { EXPECT_EQ(contents(at("Studio/Brand Guidelines.md")).substr(0, 7), "# Brand"); });
    nlohmann::json seen;
    EXPECT_TRUE(eventually([&] {
        seen = status();
        return seen["transfers"].is_array() && !seen["transfers"].empty();
    })) << seen.dump();
    reader.join();
    if (!seen["transfers"].empty()) {
        EXPECT_EQ(seen["transfers"][0]["direction"], "fetch");
        EXPECT_EQ(seen["transfers"][0]["name"], "Brand Guidelines.md");
        EXPECT_GT(seen["transfers"][0]["bytesTotal"].get<int64_t>(), 0);
        EXPECT_EQ(seen["toFetch"]["items"], 1);
    }
    EXPECT_TRUE(eventually([&] { return status()["transfers"].empty(); })) << status().dump();
}

}  // namespace
}  // namespace fp::hosttest
