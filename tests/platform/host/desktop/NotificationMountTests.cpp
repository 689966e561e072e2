// Desktop notifications from what the host decides on a real mount: the test plug-in refuses
// every change, and the user hears of it once per kind and burst, under the domain's name.
#include <cstdio>
#include <set>

#include "tests/platform/host/DesktopSession.h"
#include "tests/platform/host/MountFixture.h"

namespace fp::hosttest {
namespace {

class MountNotifications : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        ASSERT_TRUE(eventually([&] { return service.ready(); }));
        sessionBus = bus.address();
        syncOptions.queue.quietPeriod = std::chrono::milliseconds(50);
        const std::string studio = drive().addFolder(kRoot, "Studio");
        drive().addFile(studio, "Welcome.txt", "Welcome to the studio.\n");
        drive().addFile(studio, "Notes.md", "# Notes\n");
    }
    bool received(size_t n) { return eventually([&] { return service.received().size() >= n; }); }

    wendra::test::TempDir session{"fp-session"};
    SessionBus bus{session.path()};
    NotificationService service{bus.address()};
};

TEST_F(MountNotifications, RefusedChangesAreToldOncePerKindNamingTheFileOrCountingThem) {
    startHost();
    writeFile(at("Studio/draft.txt"), "draft\n");
    ASSERT_TRUE(received(1));
    const auto first = service.received()[0];
    EXPECT_EQ(first.app, "Test Drive");
    EXPECT_EQ(first.summary, "draft.txt could not be uploaded");
    EXPECT_EQ(first.body, "The test drive is read-only. The change stays on this device until you change the file again.");

    for (int i = 1; i <= 12; ++i) {
        std::string name = "Studio/batch-";
        name += std::to_string(i);
        writeFile(at(name + ".txt"), "batch\n");
    }
    ASSERT_TRUE(received(2));
    EXPECT_EQ(service.received()[1].summary, "12 files could not be uploaded");

    // A refused rename and a refused deletion at once: one notification of each.
    ASSERT_EQ(std::rename(at("Studio/Welcome.txt").c_str(), at("Studio/Hello.txt").c_str()), 0);
    ASSERT_EQ(::unlink(at("Studio/Notes.md").c_str()), 0);
    ASSERT_TRUE(received(4));
    const auto all = service.received();
    EXPECT_EQ((std::set<std::string>{all[2].summary, all[3].summary}),
              (std::set<std::string>{"Renaming or moving Hello.txt was refused", "Notes.md could not be deleted"}));
    EXPECT_TRUE(eventually([&] { return list(at("Studio")).size() == 15; })) << testing::PrintToString(list(at("Studio")));
    stopHost();
    EXPECT_EQ(service.received().size(), 4u);
}

}  // namespace
}  // namespace fp::hosttest
