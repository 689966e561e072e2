// The mount never goes away unnoticed: unmounted from outside (as a file manager's eject or
// fusermount3 -u does), the drive is mounted again within seconds and the user is told once;
// its folder refuses writes while nothing is mounted on it.
#include <sys/mount.h>

#include <fstream>

#include "tests/platform/host/DesktopSession.h"
#include "tests/platform/host/MountFixture.h"

namespace fp::hosttest {
namespace {

class MountWatch : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        ASSERT_TRUE(eventually([&] { return service.ready(); }));
        sessionBus = bus.address();
        syncOptions.queue.quietPeriod = std::chrono::milliseconds(50);
        drive().addFile(kRoot, "Welcome.txt", "Welcome.\n");
    }
    std::optional<TestEntry> onServer(const std::string& name) {
        for (auto& e : drive().children(kRoot))
            if (e.name == name) return e;
        return std::nullopt;
    }
    std::vector<ReceivedNotification> told(const std::string& summary) {
        std::vector<ReceivedNotification> found;
        for (auto& n : service.received())
            if (n.summary == summary) found.push_back(n);
        return found;
    }
    static int run(const std::string& command) { return std::system(command.c_str()); }

    wendra::test::TempDir session{"fp-session"};
    SessionBus bus{session.path()};
    NotificationService service{bus.address()};
};

TEST_F(MountWatch, AnUnmountFromOutsideEndsMountedAgainWithOneNotification) {
    startHost();
    ASSERT_EQ(contents(at("Welcome.txt")), "Welcome.\n");
    const auto unmountedAt = std::chrono::steady_clock::now();
    ASSERT_EQ(run("fusermount3 -u '" + mnt() + "'"), 0);
    // Beneath, the folder is not writable (root passes any mode; the unprivileged case is a
    // test of the installed host's own).
    struct stat beneath {};
    if (::stat(mnt().c_str(), &beneath) == 0 && !mounted()) {
        EXPECT_EQ(beneath.st_mode & 0777, 0500u);
    }
    ASSERT_TRUE(eventually([&] { return told("Test Drive was disconnected").size() == 1; }));
    ASSERT_TRUE(eventually([&] { return mounted(); })) << "the drive is mounted again";
    const auto back = std::chrono::steady_clock::now() - unmountedAt;
    EXPECT_LT(back, std::chrono::seconds(5));
    std::printf("mounted again %lld ms after the unmount\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back).count()));
    EXPECT_EQ(contents(at("Welcome.txt")), "Welcome.\n");
    ASSERT_TRUE(eventually([&] { return told("Test Drive was disconnected").size() == 1; }));
    EXPECT_EQ(service.received().size(), 1u);
    EXPECT_EQ(service.received()[0].app, "Test Drive");

    // Works on as before: what the provider has changed meanwhile shows.
    drive().addFile(kRoot, "after.txt", "after\n");
    signal();
    EXPECT_TRUE(eventually([&] { return contents(at("after.txt")) == "after\n"; }));

    // A clean stop leaves the folder, refusing writes, rather than a folder anything may fill.
    stopHost();
    ASSERT_EQ(::stat(mnt().c_str(), &beneath), 0);
    EXPECT_EQ(beneath.st_mode & 0777, 0500u);
    EXPECT_EQ(told("Test Drive was disconnected").size(), 1u);
}

}  // namespace
}  // namespace fp::hosttest
