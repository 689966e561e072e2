// The host's log file: rotated like the shared drive.log, so it never grows without bound.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/host/base/HostLog.h"
#include "tests/support/TempDir.h"

namespace fp::host {
namespace {

TEST(HostLog, TheFileIsSetAsideOncePastTwoMillionBytes) {
    const wendra::test::TempDir folder{"fp-hostlog"};
    const std::string path = folder.path() + "/fileproviderd.log";
    logToFile(path);
    const std::string message(200, 'x');
    // Two files of about 2,000,000 bytes cannot hold all of this, so ".old" is itself replaced on
    // the way and the oldest lines are gone.
    for (int i = 0; i < 25000; ++i) hostLog("test", message);  // about 5,500,000 bytes
    logToFile("");

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The line that passes the limit is still written whole; 300 bytes leave room for one, 200 of
    // message and the prefix before it.
    EXPECT_LE(st.st_size, 2000000 + 300);
    ASSERT_EQ(::stat((path + ".old").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 2000000 + 300);
    // Both files have to consist of whole lines, which holds only if rotation falls between two
    // lines and not within one.
    for (const std::string& file : {path, path + ".old"}) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) ASSERT_NE(line.find("fileproviderd[test]: " + message), std::string::npos);
    }
}

TEST(HostLog, ALinkPlantedAtTheLogIsReplacedNotFollowed) {
    const wendra::test::TempDir folder{"fp-hostlog"};
    // The target holds a known line, so anything written or truncated through the link would show
    // in it.
    const std::string path = folder.path() + "/fileproviderd.log", target = folder.path() + "/elsewhere";
    { std::ofstream(target) << "keep\n"; }
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    // Set aside as ".old" too: a link planted there is what rotation replaces.
    ASSERT_EQ(::symlink(target.c_str(), (path + ".old").c_str()), 0);
    logToFile(path);
    hostLog("test", "one line");
    logToFile("");

    std::ifstream in(target);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep\n");
    struct stat st {};
    // lstat looks at the path itself; stat would follow a link left in place and report the
    // regular file behind it.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream log(path);
    std::string line;
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_NE(line.find("fileproviderd[test]: one line"), std::string::npos);
}

}  // namespace
}  // namespace fp::host
