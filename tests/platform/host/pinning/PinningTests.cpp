// Keeping items on this device and freeing their space, on a real mount with the real provider
// against the reference server: pinned files read with the server gone, survive a host
// restart, take in what arrives later and edits made on the server, stay through the cache's
// eviction; the limit fileproviderctl sets holds from the host's next start; freeing space
// never drops an open file or a change not sent yet.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <cstdio>

#include "tests/platform/host/ReferenceMount.h"

namespace fp::hosttest {
namespace {

using wendra::devserver::Fault;

// Each test acts on one mount from two sides: it changes files on the reference server through the
// drive's admin calls, and reads, writes, pins or frees them on the device through mount paths,
// the fileproviderctl program or the host's pinning object. Fetching, eviction and change news run
// in the background, so outcomes are polled with eventually() before anything is built on them.
// Two views confirm a result: cached() looks into the host's replica and content cache, stateAt()
// asks the mount as a desktop would. Tests that prove offline reading first wait until contents
// are cached and only then stop the server.
class PinningMount : public ReferenceMount {
protected:
    void SetUp() override {
        // Set before the base SetUp so that it can act on it. One test stops the server, restarts
        // it and expects the same files to be there.
        serverOnDisk = true;
        ReferenceMount::SetUp();
    }

    static nlohmann::json ctl(const std::string& arguments) {
        // Everything goes into one command line, so callers put single quotes around paths, which
        // may hold spaces. With exceptions turned off, output that is not JSON becomes a discarded
        // value here instead of throwing, and contains() on that is false.
        return nlohmann::json::parse(run(std::string(FILEPROVIDERCTL_PATH) + " " + arguments), nullptr, false);
    }

    static std::string nameOf(int i) {
        // The space is there in every name, as in "file 3.txt", so commands and paths are
        // exercised with it.
        std::string name = "file ";
        name += std::to_string(i);
        name += ".txt";
        return name;
    }
    // Bytes of file `i`: `size` of them, different for every file.
    static std::string bytesOf(int i, size_t size) {
        std::string bytes;
        std::string line = "line of file ";
        line += std::to_string(i);
        line += "\n";
        while (bytes.size() < size) bytes += line;
        // Whole lines are added until the size is reached, then the tail is cut: bytesOf(2, 16) is
        // the 15 bytes of "line of file 2\n" and one more "l". A shorter result is thus a prefix
        // of a longer one for the same file. The number starts after 13 bytes, so sizes up to 13
        // would make all files equal.
        bytes.resize(size);
        return bytes;
    }
    // A folder of `count` files on the server (not yet seen by the mount); returns its id.
    int64_t serverFolder(const std::string& parent, const std::string& name, int count, size_t size = 1000) {
        const auto made = server->drive().adminCreateFolder(idOf(parent), name);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns one.
        EXPECT_TRUE(made.ok());
        const int64_t id = made.body["item"]["id"].get<int64_t>();
        for (int i = 0; i < count; ++i) EXPECT_TRUE(server->drive().adminCreateFile(id, nameOf(i), bytesOf(i, size)).ok());
        return id;
    }

    // Takes a path relative to the mount, like the pinning calls; stateAt() and contents() take
    // the full path that at() builds.
    std::optional<host::Node> nodeAt(const std::string& path) { return sync().replica().nodeAtPath(path); }
    // Whether the file's current contents are in the content cache.
    bool cached(const std::string& path) {
        const auto node = nodeAt(path);
        if (!node) return false;
        const auto record = sync().replica().content(node->localId);
        // A record for an older version does not count, so once the replica knows of a server edit
        // this is false until the new contents are here. The file is checked as well, since a
        // record alone does not prove the bytes exist.
        return record && record->contentVersion == node->version.contentVersion &&
               std::filesystem::exists(sync().cache().pathOf(node->localId));
    }
    // What getfattr shows as the item's state.
    static std::string stateAt(const std::string& path) {
        char value[256];
        const ssize_t n = ::getxattr(path.c_str(), "user.fileprovider.state", value, sizeof value);
        // The attribute comes back without a terminating NUL, so its length must be passed on. An
        // empty string means the call failed, which includes a missing item and a value longer
        // than the buffer.
        return n < 0 ? std::string() : std::string(value, static_cast<size_t>(n));
    }
    bool allCached(const std::string& folder, int count) {
        for (int i = 0; i < count; ++i)
            if (!cached(folder + "/" + nameOf(i))) return false;
        return true;
    }
};

TEST_F(PinningMount, APinnedFolderReadsWithTheServerStoppedAndEvictFreesIt) {
    constexpr int kFiles = 50;
    serverFolder("Studio", "Keep", kFiles);
    // Makes the next check mean something: cached() is also false for a file the replica has never
    // heard of.
    ASSERT_EQ(list(at("Studio/Keep")).size(), static_cast<size_t>(kFiles));
    EXPECT_FALSE(cached("Studio/Keep/" + nameOf(0))) << "listing alone fetches nothing";

    const auto pinned = ctl("pin '" + at("Studio/Keep") + "'");
    EXPECT_EQ(pinned.value("ok", false), true) << pinned.dump();
    EXPECT_EQ(pinned.value("domain", ""), "wendra") << pinned.dump();
    EXPECT_EQ(pinned.value("path", ""), "Studio/Keep") << pinned.dump();
    ASSERT_TRUE(eventually([&] { return allCached("Studio/Keep", kFiles); }));
    // The pin is reported once, as the folder's full path, not as 50 files. This is polled
    // separately, as files being in the cache does not prove that the status has caught up.
    ASSERT_TRUE(eventually([&] {
        const auto status = ctl("status wendra");
        return status["keptOnDevice"]["pinned"] == nlohmann::json::array({at("Studio/Keep")}) &&
               status["keptOnDevice"]["waiting"] == 0 && status["keptOnDevice"]["failedCount"] == 0;
    })) << ctl("status wendra").dump();

    EXPECT_EQ(stateAt(at("Studio/Keep")), "pinned");
    EXPECT_EQ(stateAt(at("Studio/Keep/" + nameOf(3))), "pinned");
    EXPECT_EQ(stateAt(at("Studio")), "uptodate") << "a pin covers what is below it only";

    server->stop();
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(contents(at("Studio/Keep/" + nameOf(i))), bytesOf(i, 1000)) << i;

    // The server is still stopped, so freeing must work without it. The 50 files of 1000 bytes
    // give 50000 freed bytes, and the default of -1 tells a missing field from a real 0.
    const auto freed = ctl("evict '" + at("Studio/Keep") + "'");
    EXPECT_EQ(freed.value("freedFiles", -1), kFiles) << freed.dump();
    EXPECT_EQ(freed.value("freedBytes", -1), kFiles * 1000) << freed.dump();
    EXPECT_EQ(freed.value("unpinned", -1), 1) << "freeing space ends keeping it here: " << freed.dump();
    EXPECT_TRUE(freed["skipped"].empty()) << freed.dump();
    EXPECT_EQ(stateAt(at("Studio/Keep")), "uptodate");
    EXPECT_EQ(stateAt(at("Studio/Keep/" + nameOf(3))), "cloud");
    // File and record are checked apart, because cached() would already be false if only one of
    // them had gone.
    for (int i = 0; i < kFiles; ++i) {
        const auto node = nodeAt("Studio/Keep/" + nameOf(i));
        ASSERT_TRUE(node);
        EXPECT_FALSE(std::filesystem::exists(sync().cache().pathOf(node->localId))) << i;
        EXPECT_FALSE(sync().replica().content(node->localId)) << i;
    }

    restartServer();
    EXPECT_EQ(contents(at("Studio/Keep/" + nameOf(7))), bytesOf(7, 1000));
    EXPECT_TRUE(cached("Studio/Keep/" + nameOf(7)));
    EXPECT_FALSE(cached("Studio/Keep/" + nameOf(8))) << "only what is opened comes back";
}

TEST_F(PinningMount, PathsOutsideEveryMountOrMissingAreClearErrors) {
    const auto outside = ctl("pin '" + root + "'");
    ASSERT_TRUE(outside.contains("error")) << outside.dump();
    EXPECT_NE(outside["error"]["description"].get<std::string>().find("not inside the mount"), std::string::npos)
        << outside.dump();
    // A folder beside the mount whose name begins like it is outside it too.
    std::filesystem::create_directories(mnt() + " Other");
    EXPECT_TRUE(ctl("evict '" + mnt() + " Other'").contains("error"));
    EXPECT_TRUE(ctl("unpin '" + at("Studio/no such file") + "'").contains("error"));
    const auto whole = ctl("pin '" + mnt() + "'");
    // The mount's own relative path is empty, so the default "?" is what tells a missing field
    // from the right answer.
    EXPECT_EQ(whole.value("path", "?"), "") << whole.dump();
    EXPECT_TRUE(sync().replica().isPinned(host::kRootLocalId));
}

TEST_F(PinningMount, APinSurvivesARestartAndTakesInWhatArrivesLater) {
    const int64_t keep = serverFolder("Studio", "Keep", 3);
    ASSERT_EQ(list(at("Studio/Keep")).size(), 3u);
    ASSERT_TRUE(daemon->host(record.identifier)->pinning().pin("Studio/Keep").ok());
    ASSERT_TRUE(eventually([&] { return allCached("Studio/Keep", 3); }));

    stopHost();
    startHost();
    // The pin was made on the folder, yet isPinned() must hold for a file below it, and after a
    // restart it can only come from what was stored.
    EXPECT_TRUE(sync().replica().isPinned(nodeAt("Studio/Keep/" + nameOf(1))->localId));
    EXPECT_EQ(stateAt(at("Studio/Keep")), "pinned");
    EXPECT_EQ(stateAt(at("Studio/Keep/" + nameOf(1))), "pinned");
    // Its pin covers the file; only the folder's can be removed.
    const auto refused = daemon->host(record.identifier)->pinning().unpin("Studio/Keep/" + nameOf(1));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().localizedDescription().find("Studio/Keep is pinned"), std::string::npos)
        << refused.error().localizedDescription();

    ASSERT_TRUE(server->drive().adminCreateFile(keep, "late.txt", std::string("arrived later\n")).ok());
    const auto sub = server->drive().adminCreateFolder(keep, "Sub");
    ASSERT_TRUE(sub.ok());
    ASSERT_TRUE(server->drive().adminCreateFile(sub.body["item"]["id"].get<int64_t>(), "deep.txt", std::string("deep\n")).ok());
    // An edit on the server of a file already here replaces the kept contents.
    const auto contentBefore = nodeAt("Studio/Keep/" + nameOf(2))->version.contentVersion;
    ASSERT_TRUE(server->drive().adminEditFile(idOf("Studio/Keep/" + nameOf(2)), std::string("edited on the server\n")).ok());
    // The fixture's own function; the one from signal.h takes two arguments.
    signal();
    // Fetched without anyone opening them.
    EXPECT_TRUE(eventually([&] {
        // cached() alone would be true too early: until the replica hears of the edit, the old
        // contents still match the old version. The version must have changed as well.
        const auto edited = nodeAt("Studio/Keep/" + nameOf(2));
        return cached("Studio/Keep/late.txt") && cached("Studio/Keep/Sub/deep.txt") && edited &&
               edited->version.contentVersion != contentBefore && cached("Studio/Keep/" + nameOf(2));
    }));
    EXPECT_EQ(stateAt(at("Studio/Keep/" + nameOf(2))), "pinned");

    server->stop();
    EXPECT_EQ(contents(at("Studio/Keep/late.txt")), "arrived later\n");
    EXPECT_EQ(contents(at("Studio/Keep/Sub/deep.txt")), "deep\n");
    EXPECT_EQ(contents(at("Studio/Keep/" + nameOf(2))), "edited on the server\n");
}

TEST_F(PinningMount, FreeingSpaceKeepsOpenFilesAndChangesNotSentYet) {
    serverFolder("Studio", "Keep", 3);
    // Reading puts all three files in the cache without a pin, so each is a candidate for
    // eviction.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(contents(at("Studio/Keep/" + nameOf(i))), bytesOf(i, 1000));
    // The server refuses every request: the edit stays here.
    Fault down;
    down.drop = true;
    // In place before the write, or the edit could reach the server before evict() runs and would
    // no longer count as unsent.
    server->faults().add(down);
    writeFile(at("Studio/Keep/" + nameOf(1)), "local edit\n");
    // Stays open across the eviction. That leaves three cases: file 0 is closed and unchanged and
    // can be freed, file 1 holds an unsent edit, file 2 is open.
    const int reader = ::open(at("Studio/Keep/" + nameOf(2)).c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    const auto freed = daemon->host(record.identifier)->pinning().evict("Studio/Keep");
    ASSERT_TRUE(freed.ok()) << freed.error().localizedDescription();
    const auto answer = nlohmann::json::parse(*freed);
    EXPECT_EQ(answer["freedFiles"], 1) << answer.dump();
    // Collected in a map so that the order in which skipped files are reported does not matter,
    // while an extra or missing one still fails the comparison.
    std::map<std::string, std::string> skipped;
    for (const auto& s : answer["skipped"]) skipped[s["path"].get<std::string>()] = s["reason"].get<std::string>();
    EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"Studio/Keep/" + nameOf(1), "holds a change not sent yet"},
                                                           {"Studio/Keep/" + nameOf(2), "open, or changed meanwhile"}}));
    EXPECT_FALSE(cached("Studio/Keep/" + nameOf(0)));
    EXPECT_EQ(contents(at("Studio/Keep/" + nameOf(1))), "local edit\n");
    char buffer[16];
    // Reads through the descriptor opened before the eviction, while the server still drops
    // requests, so the bytes cannot be fetched anew.
    EXPECT_EQ(::pread(reader, buffer, sizeof buffer, 0), static_cast<ssize_t>(sizeof buffer));
    EXPECT_EQ(std::string(buffer, sizeof buffer), bytesOf(2, 16));
    ::close(reader);

    // With the fault gone the edit must go out, which shows that the skipped file kept its queued
    // change and not just its bytes.
    server->faults().clear();
    EXPECT_TRUE(arrives("Studio/Keep/" + nameOf(1), "local edit\n"));
}

class PinningUnderALimit : public PinningMount {
protected:
    void SetUp() override {
        // Room for two of the 16 KiB files used below. The four pinned ones take 64 KiB, twice the
        // limit, so nothing unpinned fits beside them.
        cacheLimit = 32 * 1024;
        PinningMount::SetUp();
    }
};

TEST_F(PinningUnderALimit, EvictionBeyondTheLimitSkipsPinnedContents) {
    constexpr size_t kSize = 16 * 1024;
    serverFolder("Studio", "Keep", 4, kSize);
    serverFolder("Studio", "Loose", 4, kSize);
    ASSERT_EQ(list(at("Studio/Keep")).size(), 4u);
    ASSERT_TRUE(daemon->host(record.identifier)->pinning().pin("Studio/Keep").ok());
    ASSERT_TRUE(eventually([&] { return allCached("Studio/Keep", 4); })) << "pinned beyond the limit";
    for (int i = 0; i < 4; ++i) ASSERT_EQ(contents(at("Studio/Loose/" + nameOf(i))), bytesOf(i, kSize)) << i;
    // Every closed unpinned content went: the pinned ones alone exceed the limit.
    EXPECT_TRUE(eventually([&] {
        for (int i = 0; i < 4; ++i)
            if (cached("Studio/Loose/" + nameOf(i))) return false;
        return true;
    }));
    // Checked only after the loose files have gone, when eviction has demonstrably run and had its
    // chance at the pinned ones.
    EXPECT_TRUE(allCached("Studio/Keep", 4));
}

TEST_F(PinningMount, ACacheLimitSetWithFileproviderctlHoldsFromTheNextStart) {
    constexpr size_t kSize = 16 * 1024;
    serverFolder("Studio", "Loose", 4, kSize);
    const auto set = ctl("cache-limit 32K");
    // The default is an int64_t because value() returns the type of its default. "32K" must be
    // taken as 32 * 1024 = 32768 bytes.
    EXPECT_EQ(set.value("cacheLimitBytes", int64_t{0}), 32 * 1024) << set.dump();

    // The real host in a process of its own, reading its settings as it starts.
    stopHost();
    const std::string program = FILEPROVIDERD_PATH;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so 0 is success. On failure the test ends
    // before the Reaper exists, which matters because kill() with pid 0 would signal the test's
    // whole process group.
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // Ends and collects the child on every way out of the test, including a failed ASSERT, which
    // returns early. Waiting for it means the process is gone before the fixture's teardown
    // starts.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    // The spawn returns before the new host has mounted anything, so the listing is retried until
    // all four files show.
    ASSERT_TRUE(eventually([&] { return list(at("Studio/Loose")).size() == 4u; }));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(contents(at("Studio/Loose/" + nameOf(i))), bytesOf(i, kSize)) << i;

    // 64K read, at most 32K kept: what was read first made room for what came after.
    const auto cachedBytes = [&] {
        // Summed from the disk, as this host lives in another process and its cache cannot be
        // asked from here. If the folder cannot be opened, the error code makes the loop run zero
        // times and the total stays 0.
        uintmax_t total = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(locations.dataFolder(record.identifier) + "/contents", ec))
            if (entry.is_regular_file(ec)) total += entry.file_size(ec);
        return total;
    };
    // The lower bound keeps a missing or empty folder from passing; the upper one leaves room for
    // two of the four files.
    EXPECT_TRUE(eventually([&] { return cachedBytes() > 0 && cachedBytes() <= 32 * 1024; })) << cachedBytes();
}

}  // namespace
}  // namespace fp::hosttest
