// The host against a real FUSE mount, with the in-memory test plug-in behind it.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/platform/host/Bounded.h"
#include "tests/platform/host/MountFixture.h"
#include "platform/host/base/NameMapping.h"

namespace fp::hosttest {
namespace {

class HostMount : public MountTest {
protected:
    void SetUp() override {
        MountTest::SetUp();
        studio = drive().addFolder(kRoot, "Studio");
        welcome = drive().addFile(studio, "Welcome.txt", "Welcome to the studio.\n");
        notes = drive().addFile(studio, "Notes.md", "# Notes\n");
        projects = drive().addFolder(kRoot, "Projects");
        alpha = drive().addFolder(projects, "Alpha");
        plan = drive().addFile(alpha, "plan.txt", std::string(300000, 'p'));
    }

    std::string studio, welcome, notes, projects, alpha, plan;
};

TEST_F(HostMount, ListsStatsAndReadsLikeTheProvider) {
    startHost();
    EXPECT_EQ(list(mnt()), (std::vector<std::string>{"Projects", "Studio"}));
    EXPECT_EQ(list(at("Studio")), (std::vector<std::string>{"Notes.md", "Welcome.txt"}));
    EXPECT_EQ(list(at("Projects/Alpha")), (std::vector<std::string>{"plan.txt"}));

    struct stat st {};
    ASSERT_EQ(::stat(at("Studio/Welcome.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 23);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_gid, ::getgid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(at("Studio").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");
    EXPECT_EQ(contents(at("Projects/Alpha/plan.txt")), std::string(300000, 'p'));
    // A second read comes from the content cache, not the provider.
    const int fetched = drive().fetchCount();
    EXPECT_EQ(contents(at("Projects/Alpha/plan.txt")), std::string(300000, 'p'));
    EXPECT_EQ(drive().fetchCount(), fetched);
}

TEST_F(HostMount, StatOfADeepPathListsTheFoldersOnTheWay) {
    startHost();
    struct stat st {};
    ASSERT_EQ(::stat(at("Projects/Alpha/plan.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 300000);
    EXPECT_EQ(::stat(at("Projects/Alpha/missing.txt").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostMount, ServerChangesAppearAfterASignal) {
    startHost();
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");
    ASSERT_EQ(list(at("Studio")).size(), 2u);

    drive().edit(welcome, "Edited elsewhere.\n");
    drive().addFile(studio, "New.txt", "new");
    drive().rename(notes, "Minutes.md");
    drive().move(plan, studio);
    signal();

    EXPECT_TRUE(eventually([&] { return list(at("Studio")) == std::vector<std::string>{"Minutes.md", "New.txt", "Welcome.txt", "plan.txt"}; }))
        << testing::PrintToString(list(at("Studio")));
    EXPECT_TRUE(list(at("Projects/Alpha")).empty());
    // The kernel's cached pages of the old version are gone.
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "Edited elsewhere.\n");
    EXPECT_EQ(contents(at("Studio/New.txt")), "new");
    EXPECT_EQ(contents(at("Studio/Minutes.md")), "# Notes\n");
}

TEST_F(HostMount, ChangePagesAreFollowedWhileMoreIsComing) {
    startHost();
    ASSERT_EQ(list(at("Studio")).size(), 2u);
    drive().setChangePageSize(2);
    for (int i = 0; i < 7; ++i) drive().addFile(studio, "file" + std::to_string(i), std::to_string(i));
    signal();
    EXPECT_TRUE(eventually([&] { return list(at("Studio")).size() == 9u; }));
    EXPECT_EQ(contents(at("Studio/file6")), "6");
}

TEST_F(HostMount, DeletionsDisappearWithTheirCachedContents) {
    startHost();
    EXPECT_EQ(contents(at("Projects/Alpha/plan.txt")), std::string(300000, 'p'));
    const auto cached = locations.dataFolder("test") + "/contents";
    ASSERT_FALSE(std::filesystem::is_empty(cached));

    drive().remove(alpha);
    drive().remove(welcome);
    signal();
    EXPECT_TRUE(eventually([&] { return list(at("Projects")).empty() && list(at("Studio")).size() == 1u; }));
    struct stat st {};
    EXPECT_EQ(::stat(at("Projects/Alpha/plan.txt").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_TRUE(eventually([&] { return std::filesystem::is_empty(cached); }));
}

// The provider reports a folder inside its own subfolder, then deletes them: the loop is
// never taken, and the mount keeps answering.
TEST_F(HostMount, AFolderLoopFromTheProviderFreezesNothing) {
    startHost();
    EXPECT_EQ(list(at("Projects/Alpha")), std::vector<std::string>{"plan.txt"});
    drive().move(projects, alpha);
    signal();
    finishes("the change feed", [&] { EXPECT_TRUE(settle()); });
    EXPECT_EQ(list(mnt()), (std::vector<std::string>{"Projects", "Studio"}));
    drive().remove(alpha);
    signal();
    finishes("the mount", [&] {
        EXPECT_TRUE(settle());
        EXPECT_EQ(list(mnt()), std::vector<std::string>{"Studio"});
        EXPECT_EQ(list(at("Studio")).size(), 2u);
    });
}

TEST_F(HostMount, ReimportShowsAccessChangesTheFeedNeverReported) {
    startHost();
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");
    int fd = ::open(at("Studio/Notes.md").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);  // allowed; opening alone changes nothing
    ::close(fd);

    drive().setCapabilitiesQuietly(notes, 1);
    drive().setCapabilitiesQuietly(studio, 1);
    reimport();
    // The two folders are listed again independently: wait for both.
    struct stat st {}, folder {};
    EXPECT_TRUE(eventually([&] {
        return ::stat(at("Studio/Notes.md").c_str(), &st) == 0 && (st.st_mode & 0777) == 0400 &&
               ::stat(at("Studio").c_str(), &folder) == 0 && (folder.st_mode & 0777) == 0500;
    })) << std::oct << st.st_mode << " " << folder.st_mode;
    fd = ::open(at("Studio/Notes.md").c_str(), O_WRONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::unlink(at("Studio/Notes.md").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::mkdir(at("Studio/sub").c_str(), 0700), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(contents(at("Studio/Notes.md")), "# Notes\n");
}

TEST_F(HostMount, ServerDownVisitedFoldersListAndMaterializedFilesRead) {
    syncOptions.listingMaxAgeSeconds = 0;  // every visit also tries a refresh
    drive().addFolder(alpha, "Sub");
    startHost();
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");
    ASSERT_EQ(list(at("Projects")), std::vector<std::string>{"Alpha"});
    // Opening Projects listed its subfolders ahead, and no further: nobody opened Alpha.
    ASSERT_TRUE(settle());

    drive().setOffline(true);
    EXPECT_EQ(list(at("Studio")), (std::vector<std::string>{"Notes.md", "Welcome.txt"}));
    EXPECT_EQ(list(at("Projects")), std::vector<std::string>{"Alpha"});
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");
    std::string out;
    EXPECT_EQ(readFile(at("Studio/Notes.md"), out), EIO);
    EXPECT_EQ(list(at("Projects/Alpha")), (std::vector<std::string>{"Sub", "plan.txt"}));
    int error = 0;
    list(at("Projects/Alpha/Sub"), &error);
    EXPECT_EQ(error, EIO);
    // Still shown after the failed refreshes.
    EXPECT_TRUE(settle());
    EXPECT_EQ(list(at("Studio")), (std::vector<std::string>{"Notes.md", "Welcome.txt"}));
}

TEST_F(HostMount, HostileNamesStayInsideTheMountAndAllVisible) {
    const std::string longName(300, 'x');
    drive().addFile(studio, "a/b", "slash");
    drive().addFile(studio, "a\xEF\xBC\x8F" "b", "fullwidth");
    drive().addFile(studio, "a\xE2\x90\x9B\xEF\xBC\x8F" "b", "marked");  // what "a/b" is shown as
    drive().addFile(studio, "../escape", "dots");
    drive().addFile(studio, ".", "dot");
    drive().addFile(studio, "..", "dotdot");
    drive().addFile(studio, "", "empty");
    drive().addFile(studio, std::string("nul\0byte", 8), "nul");
    drive().addFile(studio, longName + ".txt", "long");
    drive().addFile(studio, "dup.txt", "first");
    drive().addFile(studio, "dup.txt", "second");
    startHost();

    const auto names = list(at("Studio"));
    EXPECT_EQ(names.size(), 13u) << testing::PrintToString(names);
    for (const auto& name : names) EXPECT_LE(name.size(), 255u);
    // A look-alike the server holds is itself; one standing in for what Linux refuses carries
    // the escape mark U+241B.
    EXPECT_EQ(contents(at("Studio/a\xEF\xBC\x8F" "b")), "fullwidth");
    // A name the server holds that equals a stand-in is itself too; the two share the name, so
    // one of them has the duplicate suffix.
    EXPECT_EQ((std::set<std::string>{contents(at("Studio/a\xE2\x90\x9B\xEF\xBC\x8F" "b")),
                                     contents(at("Studio/a\xE2\x90\x9B\xEF\xBC\x8F" "b (2)"))}),
              (std::set<std::string>{"slash", "marked"}));
    EXPECT_EQ(contents(at("Studio/..\xE2\x90\x9B\xEF\xBC\x8F" "escape")), "dots");
    EXPECT_EQ(contents(at("Studio/\xE2\x90\x9B\xEF\xBC\x8E")), "dot");
    EXPECT_EQ(contents(at("Studio/\xE2\x90\x9B\xEF\xBC\x8E\xEF\xBC\x8E")), "dotdot");
    EXPECT_EQ(contents(at("Studio/\xE2\x90\x9B")), "empty");
    EXPECT_EQ(contents(at("Studio/nul\xE2\x90\x9B\xE2\x90\x80" "byte")), "nul");
    EXPECT_EQ(contents(at("Studio/" + host::displayNameFor(longName + ".txt"))), "long");
    std::string first = contents(at("Studio/dup.txt")), second = contents(at("Studio/dup (2).txt"));
    EXPECT_EQ(std::set<std::string>({first, second}), (std::set<std::string>{"first", "second"}));
    // Nothing reached the folders around the mount.
    EXPECT_FALSE(std::filesystem::exists(locations.home + "/escape"));
    EXPECT_FALSE(std::filesystem::exists(at("escape")));
    EXPECT_FALSE(std::filesystem::exists(at("b")));
}

TEST_F(HostMount, RestartKeepsTheReplicaAndItsContents) {
    startHost();
    ASSERT_EQ(list(at("Studio")), (std::vector<std::string>{"Notes.md", "Welcome.txt"}));
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");
    stopHost();
    // Left empty and refusing writes, so that nothing is saved where the drive was.
    EXPECT_TRUE(list(mnt()).empty());
    struct stat folder {};
    ASSERT_EQ(::stat(mnt().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0500u);

    drive().setOffline(true);
    startHost();
    EXPECT_EQ(list(mnt()), (std::vector<std::string>{"Projects", "Studio"}));
    EXPECT_EQ(list(at("Studio")), (std::vector<std::string>{"Notes.md", "Welcome.txt"}));
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");

    // Back online, the changes made meanwhile arrive with the catch-up at start or a signal.
    drive().addFile(studio, "While away.txt", "later");
    drive().setOffline(false);
    signal();
    EXPECT_TRUE(eventually([&] { return list(at("Studio")).size() == 3u; }));
}

TEST_F(HostMount, SignalRecordedWhileNoHostRunsIsHandledAtStart) {
    startHost();
    ASSERT_EQ(list(at("Studio")).size(), 2u);
    stopHost();
    drive().addFile(studio, "Pending.txt", "p");
    signal();  // no host: recorded as pending
    ASSERT_TRUE(std::filesystem::exists(locations.pendingPath("test")));
    startHost();
    EXPECT_TRUE(eventually([&] { return list(at("Studio")).size() == 3u; }));
}

// A path being unmounted may briefly answer ECONNABORTED; only absence counts.
bool gone(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

TEST_F(HostMount, MountFollowsTheRegistry) {
    startHost();
    LocalDomainService service(locations);
    std::optional<Expected<void>> set;
    service.setUserEnabled("test", false, [&](Expected<void> e) { set.emplace(std::move(e)); });
    ASSERT_TRUE(set && set->ok());
    EXPECT_TRUE(eventually([&] { return !daemon->host("test") && gone(mnt()); }));

    service.setUserEnabled("test", true, [&](Expected<void> e) { set.emplace(std::move(e)); });
    ASSERT_TRUE(set->ok());
    EXPECT_TRUE(eventually([&] { return mounted(); }));
    EXPECT_EQ(list(mnt()), (std::vector<std::string>{"Projects", "Studio"}));

    std::optional<Expected<std::optional<std::string>>> removed;
    service.removeDomain(record, RemoveMode::removeAll, [&](Expected<std::optional<std::string>> r) { removed.emplace(std::move(r)); });
    ASSERT_TRUE(removed && removed->ok());
    EXPECT_TRUE(eventually([&] { return !daemon->host("test") && gone(mnt()); }));
}

TEST_F(HostMount, AnInterruptedFetchGivesUpAndTheNextOpenSucceeds) {
    startHost();
    ASSERT_EQ(list(at("Studio")).size(), 2u);
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, nullptr);  // no SA_RESTART: the open sees the interruption
    drive().holdFetches(true);
    std::atomic<int> result{-1};
    std::thread reader([&] {
        std::string out;
        result = readFile(at("Studio/Welcome.txt"), out);
    });
    ASSERT_TRUE(eventually([&] { return drive().fetchCount() == 1; }));
    // Waiting readers do not block listings or other lookups.
    EXPECT_EQ(list(at("Projects")), std::vector<std::string>{"Alpha"});
    pthread_kill(reader.native_handle(), SIGUSR1);
    drive().holdFetches(false);
    reader.join();
    EXPECT_TRUE(result == 0 || result == EINTR) << result;
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");
}

TEST_F(HostMount, LinksPlantedInTheContentCacheAreNeverFollowed) {
    // Files outside the state that links in the cache point at; none may be read or written.
    const std::string outside = root + "/outside";
    std::filesystem::create_directories(outside);
    const auto victim = [&](const std::string& name) { return outside + "/" + name; };
    for (const std::string name : {"a", "b", "c"}) writeFile(victim(name), "victim " + name + "\n");
    const auto inode = [&](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : std::string("none");
    };
    const std::string cache = locations.dataFolder(record.identifier) + "/contents/";
    const auto plant = [&](const std::string& path, const std::string& target) {
        const std::string file = cache + inode(path);
        std::filesystem::remove(file);
        return ::symlink(target.c_str(), file.c_str()) == 0;
    };
    startHost();
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");
    ASSERT_EQ(contents(at("Studio/Notes.md")), "# Notes\n");
    const std::string welcomeFile = cache + inode(at("Studio/Welcome.txt")), notesFile = cache + inode(at("Studio/Notes.md"));
    stopHost();
    // In place of cached contents the replica records, while no host runs.
    ASSERT_TRUE(plant(welcomeFile, victim("a")));
    ASSERT_TRUE(plant(notesFile, victim("b")));
    startHost();
    EXPECT_EQ(contents(at("Studio/Notes.md")), "# Notes\n");
    {
        const int fd = ::open(at("Studio/Welcome.txt").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, "more\n", 5), 5);
        EXPECT_EQ(::close(fd), 0);
    }
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\nmore\n");
    // Where a file not yet fetched will go, while the host runs; then the file is written over.
    ASSERT_TRUE(plant(at("Projects/Alpha/plan.txt"), victim("c")));
    {
        const int fd = ::open(at("Projects/Alpha/plan.txt").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::write(fd, "new\n", 4), 4);
        EXPECT_EQ(::close(fd), 0);
    }
    EXPECT_EQ(contents(at("Projects/Alpha/plan.txt")), "new\n");
    for (const std::string name : {"a", "b", "c"}) EXPECT_EQ(contents(victim(name)), "victim " + name + "\n") << name;
    for (const auto& entry : std::filesystem::directory_iterator(cache))
        EXPECT_FALSE(entry.is_symlink()) << entry.path();
}

TEST_F(HostMount, ChangesTheProviderRefusesAreUndoneWithoutLosingBytes) {
    // This provider refuses every change with "no permission".
    drive().addFile(studio, "Readme.txt", "read me\n");
    syncOptions.queue.quietPeriod = std::chrono::milliseconds(50);
    startHost();
    ASSERT_EQ(contents(at("Studio/Notes.md")), "# Notes\n");
    ASSERT_EQ(::mkdir(at("Studio/New folder").c_str(), 0700), 0);
    // Each change is there at once (read back while the file is still open, so not yet sent).
    const auto writeAndReadBack = [&](const std::string& path, int flags, const std::string& bytes) {
        const int fd = ::open(path.c_str(), flags, 0600);
        if (fd < 0) return std::string("<open: errno ") + std::to_string(errno) + ">";
        if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return std::string("<write>");
        std::string back(4096, '\0');
        back.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(fd, back.data(), back.size(), 0))));
        ::close(fd);
        return back;
    };
    EXPECT_EQ(writeAndReadBack(at("Studio/draft.txt"), O_RDWR | O_CREAT, "draft\n"), "draft\n");
    ASSERT_EQ(::rename(at("Studio/Welcome.txt").c_str(), at("Studio/Hello.txt").c_str()), 0);
    ASSERT_EQ(::unlink(at("Studio/Readme.txt").c_str()), 0);
    EXPECT_EQ(writeAndReadBack(at("Studio/Notes.md"), O_RDWR | O_APPEND, "more\n"), "# Notes\nmore\n");

    // The refusals undo them as they come back: the provider's names and items return; the
    // new file and folder stay where they were made, and the edit stays local: parked, each
    // named in the status with the reason.
    EXPECT_TRUE(eventually([&] {
        return list(at("Studio")) ==
               std::vector<std::string>{"New folder", "Notes.md", "Readme.txt", "Welcome.txt", "draft.txt"};
    })) << testing::PrintToString(list(at("Studio")));
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "Welcome to the studio.\n");
    EXPECT_EQ(contents(at("Studio/Notes.md")), "# Notes\nmore\n");
    EXPECT_EQ(contents(at("Studio/draft.txt")), "draft\n");
    const auto status = [&] {
        return nlohmann::json::parse(contents(locations.dataFolder(record.identifier) + "/status.json"), nullptr, false);
    };
    EXPECT_TRUE(eventually([&] {
        const auto s = status();
        return s.is_object() && s["pending"] == 3 && s["parked"] == 3 && s["lastError"].is_string();
    })) << status().dump();
    std::set<std::string> parked;
    const auto shown = status();
    for (const auto& kept : shown["keptBack"]) {
        parked.insert(kept["path"].get<std::string>());
        EXPECT_TRUE(kept["reason"].is_string() && !kept["reason"].get<std::string>().empty()) << kept.dump();
    }
    EXPECT_EQ(parked, (std::set<std::string>{"Studio/New folder", "Studio/Notes.md", "Studio/draft.txt"}));

    // The parked edit survives a restart.
    stopHost();
    startHost();
    EXPECT_EQ(contents(at("Studio/Notes.md")), "# Notes\nmore\n");
}

}  // namespace
}  // namespace fp::hosttest
