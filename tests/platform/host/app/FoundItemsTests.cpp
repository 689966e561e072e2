// What is found in the drive's folder when the host mounts (written while nothing was mounted,
// by root or before this host refused such writes) is never hidden under the mount: it is
// taken into the drive as new items, reaches the server, and the user is told.
#include "tests/platform/host/DesktopSession.h"
#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

class FoundItems : public ReferenceMount {
protected:
    void SetUp() override {
        ASSERT_FALSE(bus.address().empty()) << bus.error();
        ASSERT_TRUE(eventually([&] { return service.ready(); }));
        sessionBus = bus.address();
        ReferenceMount::SetUp();
    }
    std::vector<ReceivedNotification> told(const std::string& summary) {
        std::vector<ReceivedNotification> found;
        for (auto& n : service.received())
            if (n.summary == summary) found.push_back(n);
        return found;
    }

    wendra::test::TempDir session{"fp-session"};
    SessionBus bus{session.path()};
    NotificationService service{bus.address()};
};

TEST_F(FoundItems, WhatIsFoundInTheFolderBeforeMountingReachesTheServerAndIsTold) {
    ASSERT_TRUE(settle());
    stopHost();
    // Root passes the folder's mode, as a program of before this host did.
    // Saved into the drive's folders while it was away.
    std::filesystem::create_directories(at("Studio/Found folder/inner"));
    writeFile(at("Studio/Planted.txt"), "planted\n");
    writeFile(at("Studio/Welcome.txt"), "a local file named like one of the drive\n");
    writeFile(at("Studio/Found folder/inner/deep.txt"), "deep\n");
    const std::string welcome = serverBytes("Studio/Welcome.txt");
    startHost();
    EXPECT_TRUE(arrives("Studio/Planted.txt", "planted\n"));
    EXPECT_TRUE(arrives("Studio/Found folder/inner/deep.txt", "deep\n"));
    // A name the drive has already: what was found goes beside it, nothing is replaced.
    EXPECT_TRUE(arrives("Studio/Welcome (2).txt", "a local file named like one of the drive\n"));
    EXPECT_EQ(serverBytes("Studio/Welcome.txt"), welcome);
    ASSERT_TRUE(eventually([&] { return told("3 items were added to the drive").size() == 1; }))
        << (service.received().empty() ? "nothing told" : service.received()[0].summary);
    EXPECT_EQ(service.received().size(), 1u);
    ASSERT_TRUE(settle());
    stopHost();
    // Nothing is left beneath the mount, and nothing is taken in twice.
    EXPECT_TRUE(list(mnt()).empty()) << testing::PrintToString(list(mnt()));
    startHost();
    ASSERT_TRUE(settle());
    EXPECT_EQ(service.received().size(), 1u);
    EXPECT_FALSE(server->drive().find("Studio/Planted (2).txt"));
}

}  // namespace
}  // namespace fp::hosttest
