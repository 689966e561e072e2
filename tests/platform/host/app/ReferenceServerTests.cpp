// The host with the real provider plug-in against the reference server on loopback: what the
// mount shows is what the server holds.
#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

// Sizes, bytes and permission bits are each compared with the server's own state or with what its
// access rules imply, after the listings have shown that the names are there.
TEST_F(ReferenceMount, ShowsTheSeededDriveByteForByte) {
    EXPECT_EQ(list(mnt()), (std::vector<std::string>{"Projects", "Studio"}));
    EXPECT_EQ(list(at("Studio")),
              (std::vector<std::string>{"Brand Guidelines.md", "Budget 2024.csv", "Logo.png", "Templates", "Welcome.txt"}));
    EXPECT_EQ(list(at("Projects")), (std::vector<std::string>{"Harbor Renovation", "Orchard Library"}));
    for (const std::string path : {"Studio/Welcome.txt", "Studio/Logo.png", "Harbor Renovation/Drawings/Site Plans/Site Plan Notes.txt"}) {
        // The list holds the server's paths; what lies outside Studio is mounted under Projects,
        // so "Harbor Renovation/Drawings/..." is looked for at "Projects/Harbor
        // Renovation/Drawings/...".
        const std::string shown = path.rfind("Studio/", 0) == 0 ? path : "Projects/" + path;
        struct stat st {};
        ASSERT_EQ(::stat(at(shown).c_str(), &st), 0) << shown;
        const std::string bytes = serverBytes(path);
        // The size comes from a stat made before this test reads the file, so it has to be right
        // without waiting for a read.
        EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size())) << shown;
        EXPECT_EQ(contents(at(shown)), bytes) << shown;
    }
    struct stat st {};
    ASSERT_EQ(::stat(at("Projects/Harbor Renovation/Contract.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);  // "view" access
    ASSERT_EQ(::stat(at("Studio/Budget 2024.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);  // locked by a colleague
}

TEST_F(ReferenceMount, TopLevelFollowsTheDriveAreaAfterAReimport) {
    ASSERT_EQ(list(mnt()), (std::vector<std::string>{"Projects", "Studio"}));
    ASSERT_TRUE(server->drive().adminSetDriveArea(idOf("Studio")).ok());
    reimport();
    // With Studio as the drive area, its five entries take the place of the two top folders, so
    // the count goes from 2 to 5.
    EXPECT_TRUE(eventually([&] { return list(mnt()).size() == 5u; })) << testing::PrintToString(list(mnt()));
    EXPECT_EQ(contents(at("Welcome.txt")), serverBytes("Studio/Welcome.txt"));

    // Clearing the area has to bring the two folders back, so the switch is tested both ways on
    // one mount.
    ASSERT_TRUE(server->drive().adminSetDriveArea(std::nullopt).ok());
    reimport();
    EXPECT_TRUE(eventually([&] { return list(mnt()) == std::vector<std::string>{"Projects", "Studio"}; }))
        << testing::PrintToString(list(mnt()));
}

TEST_F(ReferenceMount, ServerChangesAndDeletionsArriveAfterASignal) {
    // Reading the file and listing Templates first gives the mount an earlier state, which the
    // changes below have to displace.
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), serverBytes("Studio/Welcome.txt"));
    ASSERT_EQ(list(at("Studio/Templates")), std::vector<std::string>{"Invoice Template.txt"});
    auto& drive = server->drive();
    ASSERT_TRUE(drive.adminCreateFile(idOf("Studio"), "From elsewhere.txt", std::string("hello")).ok());
    ASSERT_TRUE(drive.adminEditFile(idOf("Studio/Welcome.txt"), std::string("edited elsewhere\n")).ok());
    ASSERT_TRUE(drive.adminDelete("folder", idOf("Studio/Templates")).ok());
    signal();
    // One listing must show both the new file and the missing folder; two separate listings could
    // each pass at a different moment.
    EXPECT_TRUE(eventually([&] {
        const auto names = list(at("Studio"));
        return std::find(names.begin(), names.end(), "From elsewhere.txt") != names.end() &&
               std::find(names.begin(), names.end(), "Templates") == names.end();
    })) << testing::PrintToString(list(at("Studio")));
    EXPECT_EQ(contents(at("Studio/From elsewhere.txt")), "hello");
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "edited elsewhere\n");
}

TEST_F(ReferenceMount, WithTheServerStoppedVisitedFoldersAndMaterializedFilesStillServe) {
    const std::string welcome = serverBytes("Studio/Welcome.txt");
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), welcome);
    ASSERT_EQ(list(at("Projects")).size(), 2u);
    server->stop();
    // Before the stop this test read a file in Studio but did not list the folder, and still all
    // five names have to be there.
    EXPECT_EQ(list(at("Studio")).size(), 5u);
    EXPECT_EQ(list(at("Projects")).size(), 2u);
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), welcome);
    std::string out;
    // The name is known from Studio's listing, but nothing here read the bytes before the stop, so
    // the read has to fail rather than give an empty file.
    EXPECT_EQ(readFile(at("Studio/Brand Guidelines.md"), out), EIO);
    int error = 0;
    // Templates was seen as a name but not listed itself, so its listing fails and the error comes
    // back through the second argument.
    list(at("Studio/Templates"), &error);
    EXPECT_EQ(error, EIO);
}

}  // namespace
}  // namespace fp::hosttest
