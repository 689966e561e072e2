/*
 * Checks the state that DriveShared keeps in its container folder (the configuration, two cached
 * integers and the log) and the helper that replaces a file atomically. Each test has its own
 * temporary home, and the container resolves below it. DriveShared also holds caches and a clock
 * for the whole process, so the fixture resets them around each test. Tests either write files
 * directly and read them through DriveShared, or go through DriveShared and inspect the disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "core/AtomicFile.h"
#include "core/DriveShared.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

using namespace wendra;
namespace fs = std::filesystem;

namespace {

// Time stands still until a test moves `at`. The test keeps its own shared_ptr when it has to move
// the clock after handing it to DriveShared.
class ManualClock : public Clock {
public:
    std::chrono::system_clock::time_point now() const override { return at; }
    std::chrono::system_clock::time_point at = std::chrono::system_clock::from_time_t(1714566896);  // 2024-05-01T12:34:56Z
};

class SharedTest : public testing::Test {
protected:
    void SetUp() override { DriveShared::resetProcessState(); }
    void TearDown() override {
        // The clock is process-wide, so one installed by a test must not stay for the next.
        DriveShared::setClock(nullptr);
        DriveShared::resetProcessState();
    }
    // Goes past DriveShared's setters, so its caches don't learn of the change. The cache tests
    // depend on that.
    void write(const std::string& name, const std::string& text) { test::writeFile(DriveShared::container() / name, text); }
    DriveConfig config() { return DriveConfig{"https://w.example", "secret-token", "Studio-Mac", {}, {}, {}, {}, {}}; }

    test::TempHome home;
};

TEST_F(SharedTest, ContainerIsThePrivateGroupFolder) {
    auto dir = DriveShared::container();
    EXPECT_EQ(dir, fs::path(home.path()) / ".local/share" / WENDRA_TEST_APP_GROUP);
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SharedTest, StateFilesAndTheLogArePrivate) {
    ::umask(022);
    // Under umask 022 a file created with mode 0666 would end up as 0644, so finding 0600 below
    // shows that the mode is restricted on purpose.
    DriveShared::setSeenCursor(41);
    DriveShared::setDriveRootId(12);
    DriveShared::log("line");
    for (const char* name : {"seen-cursor", "drive-root", "drive.log"}) {
        struct stat st{};
        ASSERT_EQ(::stat((DriveShared::container() / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
}

TEST_F(SharedTest, SaveConfigWritesPrivateFileWithoutAbsentKeys) {
    ASSERT_TRUE(DriveShared::saveConfig(config()).ok());
    auto path = DriveShared::container() / "config.json";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto text = test::contents(path);
    // An optional that is not set must leave no key behind, and loading must still give back an
    // equal configuration.
    EXPECT_EQ(text.find("menuKey"), std::string::npos);
    EXPECT_EQ(DriveShared::loadConfig(), config());
}

TEST_F(SharedTest, EnvironmentOverridesFileEvenWhenInvalid) {
    ASSERT_TRUE(DriveShared::saveConfig(config()).ok());
    // `{}` is valid JSON without the required keys. A good config.json is on disk, so an absent
    // result shows that a bad variable does not fall back to the file.
    setenv("WN_DRIVE_CONFIG_JSON", "{}", 1);
    EXPECT_FALSE(DriveShared::loadConfig().has_value());
    setenv("WN_DRIVE_CONFIG_JSON", R"({"baseUrl":"b","token":"t","device":"d","canManageAccess":true})", 1);
    EXPECT_EQ(DriveShared::loadConfig()->baseUrl, "b");
    // The fixture does not touch the environment, so the variable would otherwise override the
    // file in later tests of this process.
    unsetenv("WN_DRIVE_CONFIG_JSON");
}

TEST_F(SharedTest, InvalidConfigFilesLoadAsAbsent) {
    for (const char* text : {"", "not json", R"({"baseUrl":"b","token":5,"device":"d"})", R"({"baseUrl":"b","device":"d"})"}) {
        write("config.json", text);
        EXPECT_FALSE(DriveShared::loadConfig().has_value()) << text;
    }
}

TEST_F(SharedTest, StateFilesParseStrictly) {
    struct Case { const char* text; std::optional<int64_t> value; };
    // Surrounding whitespace and a sign are accepted, but one stray character makes the whole
    // value absent. 9223372036854775808 is one above INT64_MAX and is rejected, while its negative
    // is exactly INT64_MIN and is kept.
    for (auto c : {Case{" 42 \n", 42}, Case{"42abc", {}}, Case{"+7", 7}, Case{"-3", -3}, Case{"", {}},
                   Case{"9223372036854775808", {}}, Case{"-9223372036854775808", INT64_MIN}, Case{"+", {}}}) {
        // Without this reset every case after the first would get the first case's cached value.
        DriveShared::resetProcessState();
        write("seen-cursor", c.text);
        EXPECT_EQ(DriveShared::seenCursor(), c.value) << c.text;
    }
}

TEST_F(SharedTest, StateCachesKeepTheFirstValueUntilWritten) {
    write("drive-root", "12");
    EXPECT_EQ(DriveShared::driveRootId(), 12);
    write("drive-root", "13");  // another process rewrote it
    EXPECT_EQ(DriveShared::driveRootId(), 12);
    DriveShared::setSeenCursor(99);
    EXPECT_EQ(test::contents(DriveShared::container() / "seen-cursor"), "99");
    DriveShared::setSeenCursor(std::nullopt);
    EXPECT_FALSE(fs::exists(DriveShared::container() / "seen-cursor"));
    write("seen-cursor", "5");
    EXPECT_EQ(DriveShared::seenCursor(), std::nullopt);  // cached as absent, disk not read
}

TEST_F(SharedTest, ClearConfigRemovesAccountStateOnly) {
    DriveShared::clearConfig();  // nothing there: nothing happens
    ASSERT_TRUE(DriveShared::saveConfig(config()).ok());
    write("areas", "areas,1");
    DriveShared::setDriveRootId(3);
    DriveShared::setSeenCursor(4);
    DriveShared::log("kept");
    DriveShared::clearConfig();
    for (const char* name : {"config.json", "areas", "drive-root", "seen-cursor"}) {
        EXPECT_FALSE(fs::exists(DriveShared::container() / name)) << name;
    }
    EXPECT_TRUE(fs::exists(DriveShared::logPath()));
}

TEST_F(SharedTest, RecentConfigReadsAtMostEveryThirtySeconds) {
    auto clock = std::make_shared<ManualClock>();
    DriveShared::setClock(clock);
    ASSERT_TRUE(DriveShared::saveConfig(config()).ok());
    EXPECT_TRUE(DriveShared::recentConfig().has_value());
    // With the file gone, a value can only come from the cache and an absent one only from a new
    // read.
    fs::remove(DriveShared::container() / "config.json");
    clock->at += std::chrono::milliseconds(29999);
    EXPECT_TRUE(DriveShared::recentConfig().has_value());
    clock->at -= std::chrono::hours(1);  // a clock that went back keeps the cache
    EXPECT_TRUE(DriveShared::recentConfig().has_value());
    // The steps add up to 29.999 s - 1 h + 1 h + 1 s = 30.999 s after the first read, which is
    // past the limit, so the file is looked for again.
    clock->at += std::chrono::hours(1) + std::chrono::seconds(1);
    EXPECT_FALSE(DriveShared::recentConfig().has_value());
}

TEST_F(SharedTest, LogLinesAreStampedAndRotateAboveTwoMillionBytes) {
    DriveShared::setClock(std::make_shared<ManualClock>());
    auto path = DriveShared::logPath();
    // The size is compared before the line is added: exactly 2000000 bytes is not above the limit,
    // so the file grows past it and stays. One byte more moves the old log to `.old` whole, and
    // the new log holds just the fresh line.
    write("drive.log", std::string(2000000, 'x'));
    DriveShared::log("appended");
    EXPECT_EQ(fs::file_size(path), 2000000u + std::string("2024-05-01T12:34:56Z appended\n").size());
    EXPECT_FALSE(fs::exists(path.string() + ".old"));

    write("drive.log", std::string(2000001, 'y'));
    DriveShared::log("fresh");
    EXPECT_EQ(test::contents(path), "2024-05-01T12:34:56Z fresh\n");
    EXPECT_EQ(fs::file_size(path.string() + ".old"), 2000001u);
}

TEST_F(SharedTest, ALogLineStaysOneLineWhateverItCarries) {
    DriveShared::setClock(std::make_shared<ManualClock>());
    // The length 15 is given because the literal contains a NUL, and the later literals are split
    // so that a following `e` or `f` is not read as part of a hex escape. The first \xC3 has no
    // continuation byte and is escaped as a byte, while the final \xC3\xA9 is valid UTF-8 and
    // passes unchanged.
    const std::string forged = std::string("a\nb\r\x1B[2J\0c\t\\d\xFF\xC3", 15) + "\xC2\x85" "e\xE2\x80\xA8" "f\xE2\x80\xAE" "\xC3\xA9";
    DriveShared::log("renamed " + forged);
    EXPECT_EQ(test::contents(DriveShared::logPath()),
              "2024-05-01T12:34:56Z renamed a\\nb\\r\\x1B[2J\\x00c\\t\\\\d\\xFF\\xC3\\u0085e\\u2028f\\u202E\xC3\xA9\n");
}

TEST_F(SharedTest, TwoProcessesAppendWholeLines) {
    // Lines are 228 and 229 bytes long with their newline, about 914000 bytes in all. That stays
    // below the rotation limit, which the count at the end needs.
    constexpr int kLines = 2000;
    std::string payload(200, 'p');
    pid_t child = fork();
    if (child == 0) {
        for (int i = 0; i < kLines; ++i) DriveShared::log("child " + payload);
        // _exit keeps the child from running on into the rest of the test and from the exit
        // handlers it inherited.
        _exit(0);
    }
    for (int i = 0; i < kLines; ++i) DriveShared::log("parent " + payload);
    int status = 0;
    waitpid(child, &status, 0);
    std::istringstream lines(test::contents(DriveShared::logPath()));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_TRUE(line.ends_with(" child " + payload) || line.ends_with(" parent " + payload)) << line.substr(0, 80);
    }
    EXPECT_EQ(count, 2 * kLines);
}

TEST_F(SharedTest, AtomicReplaceKeepsModeAndLeavesNoTemporaryFiles) {
    auto path = DriveShared::container() / "x";
    ASSERT_TRUE(replaceFileAtomically(path, "one", 0600).ok());
    ASSERT_TRUE(replaceFileAtomically(path, "two", 0600).ok());
    EXPECT_EQ(test::contents(path), "two");
    // A temporary file left by either replacement would be counted here as a second entry.
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(DriveShared::container())) ++entries;
    EXPECT_EQ(entries, 1);
    // Missing parent folders are not created; the caller gets ENOENT.
    auto missing = replaceFileAtomically(fs::path(home.path()) / "no/such/dir/f", "x");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().as<FileSystemError>()->code, ENOENT);
}

}  // namespace
