// Writing in the mount with the real provider against the reference server: every change
// succeeds locally at once and reaches the server, through refusals, outages and restarts.
#include <signal.h>
#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tests/platform/host/ReferenceMount.h"

extern char** environ;

namespace fp::hosttest {
namespace {

using wendra::devserver::Fault;

std::string randomBytes(size_t size, uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

class WriteMount : public ReferenceMount {
protected:
    bool gone(const std::string& path) {
        return eventually([&] { return !server->drive().find(path).has_value(); });
    }
    // Makes `change` on the server (true when it went through), then signals the domain and
    // waits until the change feed has been read.
    template <class Change>
    bool feedReadAfter(Change change) {
        const auto before = sync().replica().anchor();
        if (!change()) return false;
        signal();
        return eventually([&] { return sync().replica().anchor() != before; });
    }
    // Studio/Site holding `file` on the server, then a move held back by a writer, which
    // holds back the deletions queued after it until the writer (returned) closes.
    int siteWithDeletionsHeldBack(const std::string& file, const std::string& bytes) {
        std::filesystem::create_directories(at("Studio/Site"));
        writeFile(at("Studio/Site/" + file), bytes);
        writeFile(at("Studio/held.txt"), "held\n");
        if (!arrives("Studio/Site/" + file, bytes) || !arrives("Studio/held.txt", "held\n")) return -1;
        const int writer = ::open(at("Studio/held.txt").c_str(), O_WRONLY | O_APPEND);
        if (writer >= 0 && ::rename(at("Studio/held.txt").c_str(), at("Studio/Templates/held.txt").c_str()) != 0) {
            ::close(writer);
            return -1;
        }
        return writer;
    }
    void serverDown() {
        Fault fault;
        fault.drop = true;
        server->faults().add(fault);
    }
};

TEST_F(WriteMount, CopyInEditInPlaceAndSaveOverByRename) {
    // A new file of several chunks (the server's chunk is 64 KiB).
    const std::string big = randomBytes(300000, 1);
    writeFile(at("Studio/Survey.bin"), big);
    EXPECT_EQ(contents(at("Studio/Survey.bin")), big);  // at once, before any upload
    EXPECT_TRUE(arrives("Studio/Survey.bin", big));

    // Appending to a file the server has: a new version of the same file.
    const int64_t welcome = idOf("Studio/Welcome.txt");
    const std::string before = serverBytes("Studio/Welcome.txt");
    writeFile(at("Studio/Welcome.txt"), "appended line\n", O_WRONLY | O_APPEND);
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), before + "appended line\n");
    EXPECT_TRUE(arrives("Studio/Welcome.txt", before + "appended line\n"));

    // An editor's save: write a temporary, rename it over the original. The temporary's
    // creation is kept out with the server meanwhile (on a busy machine it could land first,
    // and the rename would then replace one server file with another).
    Fault slow;
    slow.endpoint = "upload-start";
    slow.delay = std::chrono::seconds(1);
    slow.count = 1;
    server->faults().add(slow);
    writeFile(at("Studio/.Welcome.txt.swp"), "saved by an editor\n");
    ASSERT_EQ(::rename(at("Studio/.Welcome.txt.swp").c_str(), at("Studio/Welcome.txt").c_str()), 0);
    EXPECT_EQ(contents(at("Studio/Welcome.txt")), "saved by an editor\n");
    EXPECT_TRUE(arrives("Studio/Welcome.txt", "saved by an editor\n"));
    EXPECT_EQ(idOf("Studio/Welcome.txt"), welcome) << "the save became a new file instead of a new version";
    EXPECT_TRUE(settle());
    EXPECT_FALSE(server->drive().find("Studio/.Welcome.txt.swp").has_value());

    // Truncation through truncate(2), without opening.
    ASSERT_EQ(::truncate(at("Studio/Survey.bin").c_str(), 1000), 0);
    EXPECT_TRUE(arrives("Studio/Survey.bin", big.substr(0, 1000)));
    // The status is written once the answer is settled, just after the server has the bytes.
    EXPECT_TRUE(eventually([&] { return queueStatus()["pending"] == 0; })) << queueStatus().dump();
}

// Write-only handles bypass the kernel's page cache; a handle that read the old bytes must
// not keep showing them once the writer is done.
TEST_F(WriteMount, AReaderOpenAcrossAWriteSeesTheNewBytes) {
    const std::string path = at("Studio/Welcome.txt");
    const std::string before = contents(path);
    ASSERT_FALSE(before.empty());
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char buffer[256];
    ASSERT_EQ(::pread(reader, buffer, sizeof buffer, 0), static_cast<ssize_t>(before.size()));

    writeFile(path, "rewritten\n");
    EXPECT_TRUE(eventually([&] {
        const ssize_t n = ::pread(reader, buffer, sizeof buffer, 0);
        return n >= 0 && std::string(buffer, static_cast<size_t>(n)) == "rewritten\n";
    }));
    ::close(reader);
    EXPECT_TRUE(arrives("Studio/Welcome.txt", "rewritten\n"));
}

TEST_F(WriteMount, WritingAFileWhileItIsBeingSentChangesNothingTheUploadReads) {
    Fault slow;
    slow.endpoint = "upload-chunk";
    slow.delay = std::chrono::milliseconds(150);
    server->faults().add(slow);
    const std::string first(400000, 'a');  // seven chunks: about a second on the wire
    writeFile(at("Studio/slow.bin"), first);
    ASSERT_TRUE(eventually([&] { return server->faults().hits() >= 2; }));  // the upload is under way
    writeFile(at("Studio/slow.bin"), "second\n");
    EXPECT_EQ(contents(at("Studio/slow.bin")), "second\n");
    server->faults().clear();
    EXPECT_TRUE(arrives("Studio/slow.bin", "second\n"));
    // Every version the server took is one the user wrote, never a mixture.
    const int64_t id = idOf("Studio/slow.bin");
    const int64_t latest = server->drive().snapshot("file", id).value()["version_id"].get<int64_t>();
    std::set<std::string> versions;
    for (int64_t v = 1; v <= latest; ++v) {
        const auto bytes = server->drive().contentOf(id, v);
        if (!bytes) continue;
        EXPECT_TRUE(*bytes == first || *bytes == "second\n") << bytes->size() << " bytes";
        versions.insert(*bytes);
    }
    // The upload under way was not spoiled by the writer: it finished with what it started with.
    EXPECT_EQ(versions.size(), 2u);
}

// The host reads back what its own changes did within a window set long here, so that the
// pages of a copy are counted, not timed.
class BulkWriteMount : public WriteMount {
protected:
    void SetUp() override {
        syncOptions.ownChangesReadWithin = std::chrono::milliseconds(2000);
        WriteMount::SetUp();
    }
    // Whether the provider found its view of the drive out of date.
    bool providerCaughtUp() {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/data")) {
            if (entry.path().filename() != "drive.log") continue;
            if (contents(entry.path().string()).find("caught up") != std::string::npos) return true;
        }
        return false;
    }
};

TEST_F(BulkWriteMount, ACopyIsReadBackInAFewPagesAndWhatRestsOnItGoesOnAViewThatHasIt) {
    // A page read, so that the provider sends a cursor the server checks changes against.
    ASSERT_TRUE(feedReadAfter([&] { return server->drive().adminEditFile(idOf("Studio/Welcome.txt"), std::string("theirs\n")).ok(); }));
    Fault counter;  // answers normally: counts the change pages read
    counter.endpoint = "changes";
    server->faults().add(counter);
    constexpr int kFiles = 60;
    std::filesystem::create_directories(at("Studio/Bulk"));
    for (int i = 0; i < kFiles; ++i) writeFile(at("Studio/Bulk/f" + std::to_string(i)), "file " + std::to_string(i) + "\n");
    // Each of these is checked against what went before: the folder's creation and move, the
    // file's creation and first rename.
    ASSERT_EQ(::rename(at("Studio/Bulk").c_str(), at("Studio/Moved").c_str()), 0);
    writeFile(at("Studio/Moved/late.txt"), "late\n");
    ASSERT_EQ(::rename(at("Studio/Moved/f0").c_str(), at("Studio/Moved/first").c_str()), 0);
    ASSERT_TRUE(arrives("Studio/Moved/first", "file 0\n"));
    ASSERT_EQ(::rename(at("Studio/Moved/first").c_str(), at("Studio/Moved/second").c_str()), 0);
    ASSERT_TRUE(arrives("Studio/Moved/second", "file 0\n"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(serverTree("Studio/Moved"), localTree(at("Studio/Moved")));
    EXPECT_EQ(serverTree("Studio/Moved").size(), static_cast<size_t>(kFiles + 1));
    EXPECT_FALSE(providerCaughtUp()) << "a change went out on a view without what it rests on";
    // One page per file before; now the copy's files are read back together.
    EXPECT_LT(server->faults().hits(), kFiles / 4);
}

TEST_F(WriteMount, FoldersMovesAndRecursiveRemoval) {
    std::filesystem::create_directories(at("Studio/Site/Phase 1/Photos"));
    writeFile(at("Studio/Site/Phase 1/Photos/north.txt"), "north wall\n");
    writeFile(at("Studio/Site/readme.txt"), "about the site\n");
    EXPECT_TRUE(arrives("Studio/Site/Phase 1/Photos/north.txt", "north wall\n"));
    EXPECT_TRUE(arrives("Studio/Site/readme.txt", "about the site\n"));

    // Across folders, and a folder with what it holds.
    ASSERT_EQ(::rename(at("Studio/Site/readme.txt").c_str(), at("Studio/Templates/site readme.txt").c_str()), 0);
    ASSERT_EQ(::rename(at("Studio/Site/Phase 1").c_str(), at("Studio/Templates/Phase 1").c_str()), 0);
    EXPECT_TRUE(arrives("Studio/Templates/site readme.txt", "about the site\n"));
    EXPECT_TRUE(arrives("Studio/Templates/Phase 1/Photos/north.txt", "north wall\n"));
    EXPECT_TRUE(gone("Studio/Site/readme.txt"));

    std::filesystem::remove_all(at("Studio/Templates"));
    EXPECT_FALSE(std::filesystem::exists(at("Studio/Templates")));
    EXPECT_TRUE(gone("Studio/Templates"));
    EXPECT_TRUE(settle());
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

TEST_F(WriteMount, AnEditOnAnOldBaseKeepsBothVersions) {
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), serverBytes("Studio/Welcome.txt"));
    ASSERT_TRUE(server->drive().adminEditFile(idOf("Studio/Welcome.txt"), std::string("their edit\n")).ok());
    writeFile(at("Studio/Welcome.txt"), "my edit\n");

    // The server keeps their version; mine arrives as a conflicted copy beside it.
    EXPECT_TRUE(eventually([&] {
        for (const auto& [path, bytes] : serverTree("Studio"))
            if (path.find("conflicted copy") != std::string::npos && bytes == "my edit\n") return true;
        return false;
    })) << testing::PrintToString(serverTree("Studio"));
    EXPECT_EQ(serverBytes("Studio/Welcome.txt"), "their edit\n");
    signal();
    EXPECT_TRUE(eventually([&] { return contents(at("Studio/Welcome.txt")) == "their edit\n"; }));
    EXPECT_TRUE(eventually([&] { return serverTree("Studio") == localTree(at("Studio")); }));
}

// An open looks the item up, then opens its cached contents: the answer to its creation may
// settle in between, and the contents then carry the provider's version, not the local one
// the look-up saw.
TEST_F(WriteMount, AFileLookedUpBeforeItsCreationSettledStillOpens) {
    writeFile(at("Studio/fresh.txt"), "fresh\n");
    struct stat st {};
    ASSERT_EQ(::stat(at("Studio/fresh.txt").c_str(), &st), 0);
    const int64_t id = static_cast<int64_t>(st.st_ino);
    const auto lookedUp = sync().replica().node(id);
    ASSERT_TRUE(lookedUp);
    ASSERT_FALSE(lookedUp->identifier);  // not settled when looked up
    ASSERT_TRUE(arrives("Studio/fresh.txt", "fresh\n"));
    ASSERT_TRUE(eventually([&] { return sync().replica().node(id)->identifier.has_value(); }));

    host::DomainSync::Opened opened;
    ASSERT_EQ(sync().openContents(*lookedUp, [] { return false; }, opened), 0);
    char bytes[16] = {};
    EXPECT_EQ(::pread(opened.fd, bytes, sizeof bytes, 0), 6);
    EXPECT_STREQ(bytes, "fresh\n");
    sync().closeContents(id, opened.fd);

    int fd = -1;
    ASSERT_EQ(sync().openForWriting(*lookedUp, false, [] { return false; }, fd), 0);
    sync().closeContents(id, fd);
    sync().endWriting(id);
}

TEST_F(WriteMount, AFileOpenedAsTheFeedReplacesItIsWrittenOnTheVersionItsChangeBuildsOn) {
    const std::string welcome = serverBytes("Studio/Welcome.txt");
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), welcome);
    struct stat st {};
    ASSERT_EQ(::stat(at("Studio/Welcome.txt").c_str(), &st), 0);
    const int64_t id = static_cast<int64_t>(st.st_ino);
    // What an open looked up just before the change feed brought the server's new version.
    const auto lookedUp = sync().replica().node(id);
    ASSERT_TRUE(lookedUp);
    ASSERT_TRUE(feedReadAfter([&] { return server->drive().adminEditFile(idOf("Studio/Welcome.txt"), std::string("their edit\n")).ok(); }));

    int fd = -1;
    ASSERT_EQ(sync().openForWriting(*lookedUp, false, [] { return false; }, fd), 0);
    ASSERT_EQ(sync().contentsChanging(id), 0);
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::pwrite(fd, "mine\n", 5, st.st_size), 5);
    sync().contentsWritten(id, fd);
    sync().closeContents(id, fd);
    sync().endWriting(id);
    // Appended to the bytes the change goes out on: theirs stay, whether mine joins them or
    // goes to a copy beside them.
    ASSERT_TRUE(settle());
    signal();
    ASSERT_TRUE(settle());
    const auto tree = serverTree("Studio");
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [](const auto& e) { return e.second.rfind("their edit\n", 0) == 0; }))
        << testing::PrintToString(tree);
    EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [](const auto& e) { return e.second.find("mine\n") != std::string::npos; }))
        << testing::PrintToString(tree);
}

// An append lands at the end of the file as the host has it, even when the kernel still holds
// an older size: here the open fetched a newer version than the one last listed.
TEST_F(WriteMount, AnAppendGoesAfterTheBytesTheOpenFetchedWhateverSizeTheKernelHeld) {
    // Write only (direct I/O), and reading too (through the kernel's page cache).
    for (const auto& [path, flags] : {std::pair{"Studio/Welcome.txt", O_WRONLY}, std::pair{"Studio/Brand Guidelines.md", O_RDWR}}) {
        SCOPED_TRACE(path);
        const std::string listed = serverBytes(path);
        struct stat st {};
        ASSERT_EQ(::stat(at(path).c_str(), &st), 0);
        ASSERT_EQ(st.st_size, static_cast<off_t>(listed.size()));
        // Edited on the server, not yet read by the feed: the kernel and the replica know the
        // old size, and the open fetches the new version.
        ASSERT_TRUE(server->drive().adminEditFile(idOf(path), listed + "theirs\n").ok());
        writeFile(at(path), "mine\n", flags | O_APPEND);
        ASSERT_TRUE(settle());
        EXPECT_EQ(contents(at(path)), listed + "theirs\nmine\n");
        EXPECT_TRUE(arrives(path, listed + "theirs\nmine\n")) << serverBytes(path);
    }
}

TEST_F(WriteMount, AFileOpenForWritingKeepsTheVersionItsBytesCameFrom) {
    const std::string welcome = serverBytes("Studio/Welcome.txt");
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), welcome);
    ASSERT_EQ(contents(at("Studio/Brand Guidelines.md")), serverBytes("Studio/Brand Guidelines.md"));
    const int writer = ::open(at("Studio/Welcome.txt").c_str(), O_WRONLY | O_APPEND);
    const int idle = ::open(at("Studio/Brand Guidelines.md").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_GE(idle, 0);
    // Both change on the server while they are open here, and the change feed reports it.
    ASSERT_TRUE(feedReadAfter([&] {
        return server->drive().adminEditFile(idOf("Studio/Welcome.txt"), std::string("their edit\n")).ok() &&
               server->drive().adminEditFile(idOf("Studio/Brand Guidelines.md"), std::string("new guidelines\n")).ok();
    }));

    ASSERT_EQ(::write(writer, "mine\n", 5), 5);
    ASSERT_EQ(::close(writer), 0);
    ASSERT_EQ(::close(idle), 0);
    // The edit was made on the old version: theirs stays, mine arrives beside it.
    EXPECT_TRUE(eventually([&] {
        for (const auto& [path, bytes] : serverTree("Studio"))
            if (path.find("conflicted copy") != std::string::npos && bytes == welcome + "mine\n") return true;
        return false;
    })) << testing::PrintToString(serverTree("Studio"));
    EXPECT_EQ(serverBytes("Studio/Welcome.txt"), "their edit\n");
    // Opened for writing but left alone: it shows what the server has now.
    EXPECT_TRUE(eventually([&] { return contents(at("Studio/Brand Guidelines.md")) == "new guidelines\n"; }));
    signal();
    EXPECT_TRUE(eventually([&] { return serverTree("Studio") == localTree(at("Studio")); }));
}

TEST_F(WriteMount, ANewFolderWhoseNameWasTakenMeanwhileBecomesThatFolder) {
    ASSERT_EQ(list(at("Studio")).size(), 5u);
    const auto theirs = server->drive().adminCreateFolder(idOf("Studio"), "Shared");  // not yet seen here
    ASSERT_TRUE(theirs.ok());
    ASSERT_TRUE(server->drive().adminCreateFile(theirs.body["item"]["id"].get<int64_t>(), "theirs.txt", std::string("t\n")).ok());
    ASSERT_EQ(::mkdir(at("Studio/Shared").c_str(), 0755), 0);
    writeFile(at("Studio/Shared/mine.txt"), "m\n");
    EXPECT_TRUE(arrives("Studio/Shared/mine.txt", "m\n"));
    EXPECT_EQ(serverBytes("Studio/Shared/theirs.txt"), "t\n");
    signal();
    EXPECT_TRUE(eventually([&] { return list(at("Studio/Shared")) == std::vector<std::string>{"mine.txt", "theirs.txt"}; }))
        << testing::PrintToString(list(at("Studio/Shared")));
    const auto studio = list(at("Studio"));
    EXPECT_EQ(std::count(studio.begin(), studio.end(), "Shared"), 1);
    EXPECT_TRUE(eventually([&] { return serverTree("Studio") == localTree(at("Studio")); }));
}

TEST_F(WriteMount, ADecomposedNameArrivesComposedAndIsShownSo) {
    const std::string decomposed = "Cafe\xCC\x81.txt";  // e + U+0301
    const std::string composed = "Caf\xC3\xA9.txt";
    writeFile(at("Studio/" + decomposed), "menu\n");
    EXPECT_TRUE(arrives("Studio/" + composed, "menu\n"));
    EXPECT_TRUE(eventually([&] { return contents(at("Studio/" + composed)) == "menu\n"; }));
    EXPECT_TRUE(settle());
    EXPECT_TRUE(eventually([&] { return serverTree("Studio") == localTree(at("Studio")); }));
}

TEST_F(WriteMount, NamesTypedWithLookAlikesArriveAsTyped) {
    // A fullwidth solidus, two fullwidth full stops, the symbol for NUL, the escape mark alone,
    // and the mark before each look-alike (what a name the server cannot hold is shown as): a
    // name typed here is the name, whatever it holds.
    for (const std::string name : {"a\xEF\xBC\x8F" "b.txt", "\xEF\xBC\x8E\xEF\xBC\x8E", "\xE2\x90\x80", "x\xE2\x90\x9B" "y",
                                   "\xE2\x90\x9B\xEF\xBC\x8F" "x.txt", "\xE2\x90\x9B\xE2\x90\x80", "\xE2\x90\x9B",
                                   "\xE2\x90\x9B\xEF\xBC\x8E", "\xE2\x90\x9B\xEF\xBC\x8E\xEF\xBC\x8E", "\xE2\x90\x9B\xE2\x90\x9B\xEF\xBC\x8F"}) {
        writeFile(at("Studio/" + name), name);
        EXPECT_TRUE(arrives("Studio/" + name, name)) << name;
    }
    EXPECT_TRUE(settle());
    EXPECT_TRUE(eventually([&] { return serverTree("Studio") == localTree(at("Studio")); }));
}

TEST_F(WriteMount, DeletingWhatChangedElsewhereBringsItBack) {
    ASSERT_EQ(contents(at("Studio/Welcome.txt")), serverBytes("Studio/Welcome.txt"));
    ASSERT_TRUE(server->drive().adminEditFile(idOf("Studio/Welcome.txt"), std::string("newer\n")).ok());
    ASSERT_EQ(::unlink(at("Studio/Welcome.txt").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return contents(at("Studio/Welcome.txt")) == "newer\n"; }));
    EXPECT_EQ(serverBytes("Studio/Welcome.txt"), "newer\n");
}

// The file's deletion is refused; the folder's, checked against a feed read since, would
// have taken the newer file with it.
TEST_F(WriteMount, RemovingAFolderWhoseFileChangedElsewhereBringsBothBack) {
    const int writer = siteWithDeletionsHeldBack("plan.txt", "mine\n");
    ASSERT_GE(writer, 0);
    std::filesystem::remove_all(at("Studio/Site"));
    ASSERT_TRUE(feedReadAfter([&] { return server->drive().adminEditFile(idOf("Studio/Site/plan.txt"), std::string("theirs\n")).ok(); }));
    ASSERT_EQ(::close(writer), 0);

    EXPECT_TRUE(eventually([&] { return contents(at("Studio/Site/plan.txt")) == "theirs\n"; }));
    EXPECT_TRUE(arrives("Studio/Templates/held.txt", "held\n"));
    EXPECT_TRUE(settle());
    EXPECT_EQ(serverBytes("Studio/Site/plan.txt"), "theirs\n");
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

// Something new there that was never shown here (a conflicted copy, say) keeps the folder.
TEST_F(WriteMount, RemovingAFolderThatGainedAnUnseenItemBringsItBack) {
    const int writer = siteWithDeletionsHeldBack("plan.txt", "mine\n");
    ASSERT_GE(writer, 0);
    std::filesystem::remove_all(at("Studio/Site"));
    ASSERT_TRUE(feedReadAfter([&] { return server->drive().adminCreateFile(idOf("Studio/Site"), "theirs.txt", std::string("theirs\n")).ok(); }));
    Fault unlistable;  // the folder cannot be looked at, at first: no reason to delete it blind
    unlistable.endpoint = "children";
    unlistable.status = 503;
    unlistable.count = 1;
    server->faults().add(unlistable);
    ASSERT_EQ(::close(writer), 0);

    EXPECT_TRUE(eventually([&] { return contents(at("Studio/Site/theirs.txt")) == "theirs\n"; }));
    EXPECT_TRUE(settle());
    EXPECT_EQ(serverBytes("Studio/Site/theirs.txt"), "theirs\n");
    EXPECT_TRUE(gone("Studio/Site/plan.txt"));
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

// The file's deletion backs off (the server fails it) while its folder's is ready: the
// folder's must not go first, since the server takes what is inside unchecked, and the newer
// version there, never shown here behind the local edit, would go with it.
TEST_F(WriteMount, AFolderDeletionWaitsForTheDeletionsOfWhatItHeld) {
    std::filesystem::create_directories(at("Studio/Site"));
    writeFile(at("Studio/Site/plan.txt"), "orig\n");
    ASSERT_TRUE(arrives("Studio/Site/plan.txt", "orig\n"));
    for (const char* endpoint : {"upload-start", "update-file"}) {  // the local edit stays queued
        Fault stuck;
        stuck.endpoint = endpoint;
        stuck.status = 503;
        server->faults().add(stuck);
    }
    writeFile(at("Studio/Site/plan.txt"), "mine\n", O_WRONLY | O_TRUNC);
    ASSERT_TRUE(eventually([&] { return server->faults().hits() > 0; }));
    ASSERT_TRUE(feedReadAfter([&] { return server->drive().adminEditFile(idOf("Studio/Site/plan.txt"), std::string("theirs\n")).ok(); }));
    ASSERT_EQ(contents(at("Studio/Site/plan.txt")), "mine\n");
    server->faults().clear();
    const int64_t before = server->faults().hits();
    Fault refused;
    refused.endpoint = "delete-file";
    refused.status = 503;
    server->faults().add(refused);
    std::filesystem::remove_all(at("Studio/Site"));
    // Several failed attempts at the file, each followed by a chance for the folder.
    ASSERT_TRUE(eventually([&] { return server->faults().hits() >= before + 3; }));
    server->faults().clear();

    EXPECT_TRUE(eventually([&] { return contents(at("Studio/Site/plan.txt")) == "theirs\n"; }));
    EXPECT_TRUE(settle());
    EXPECT_EQ(serverBytes("Studio/Site/plan.txt"), "theirs\n");
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

// As rsync writes: a temporary renamed into place, the next temporary of the same name made
// at once. The first one's creation is slow, so the second lands under that name first and
// the first is refused it (the name for a copy is taken too): the first, renamed meanwhile,
// goes out under its new name rather than taking another one.
TEST_F(WriteMount, AFileRenamedWhileItsCreationIsOutKeepsTheNewName) {
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    ASSERT_TRUE(server->drive().adminCreateFile(idOf("Studio"), std::string("part (host-test conflicted copy ") + day + ").txt",
                                                std::string("copy\n")).ok());
    Fault slow;
    slow.endpoint = "upload-start";
    slow.delay = std::chrono::seconds(1);
    slow.count = 1;
    server->faults().add(slow);
    writeFile(at("Studio/part.txt"), "first\n");
    ASSERT_TRUE(eventually([&] { return server->faults().hits() == 1; }));  // out, and slow
    ASSERT_EQ(::rename(at("Studio/part.txt").c_str(), at("Studio/first.txt").c_str()), 0) << std::strerror(errno);
    writeFile(at("Studio/part.txt"), "second\n");

    EXPECT_TRUE(arrives("Studio/first.txt", "first\n"));
    EXPECT_TRUE(arrives("Studio/part.txt", "second\n"));
    EXPECT_TRUE(settle());
    EXPECT_EQ(contents(at("Studio/first.txt")), "first\n");
    EXPECT_EQ(contents(at("Studio/part.txt")), "second\n");
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

// Removed here while its deletions wait: neither the change feed nor a listing shows any of
// it again, its name is free at once, and the server ends without it.
TEST_F(WriteMount, ARemovedTreeStaysGoneWhileItsDeletionsWait) {
    std::filesystem::create_directories(at("Studio/Site/sub"));
    writeFile(at("Studio/Site/sub/deep.txt"), "deep\n");
    ASSERT_TRUE(arrives("Studio/Site/sub/deep.txt", "deep\n"));
    const int writer = siteWithDeletionsHeldBack("plan.txt", "mine\n");
    ASSERT_GE(writer, 0);
    std::filesystem::remove_all(at("Studio/Site"));
    // The feed reports the folder (renamed there meanwhile), then every folder is listed again.
    ASSERT_TRUE(feedReadAfter([&] { return server->drive().adminRename("folder", idOf("Studio/Site"), "Old Site").ok(); }));
    const int64_t studio = sync().replica().child(host::kRootLocalId, "Studio")->localId;
    ASSERT_TRUE(sync().replica().markListingOutdated(studio).ok());
    reimport();
    ASSERT_TRUE(eventually([&] { return sync().replica().node(studio)->listedAtSeconds.value_or(0) > 0; }));
    const auto shown = list(at("Studio"));
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Site"), 0);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Old Site"), 0);
    ASSERT_EQ(::mkdir(at("Studio/Site").c_str(), 0755), 0);
    EXPECT_TRUE(list(at("Studio/Site")).empty());

    ASSERT_EQ(::close(writer), 0);
    EXPECT_TRUE(arrives("Studio/Templates/held.txt", "held\n"));
    EXPECT_TRUE(settle());
    EXPECT_FALSE(server->drive().find("Studio/Old Site").has_value());
    EXPECT_TRUE(serverTree("Studio/Site").empty());
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

// What shells, build tools and databases do: a tree removed and its top made again at once,
// in a loop, and a name created (without O_EXCL), written and unlinked in a tight loop, from
// one or two threads. Nothing fails, and the server ends with the local tree.
struct Churn {
    const char* name;
    int threads;
    int rounds;
    bool tree;  // the removed tree; else the created and unlinked file
};

class ChurnMount : public WriteMount, public ::testing::WithParamInterface<Churn> {};

TEST_P(ChurnMount, NeverFailsAndTheServerEndsWithTheLocalTree) {
    const Churn churn = GetParam();
    const std::string folder = at("Studio/Churn");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    std::atomic<int> failures{0};
    std::mutex mutex;
    std::vector<std::string> failed;  // guarded by mutex
    const auto fail = [&](const std::string& what) {
        ++failures;
        std::lock_guard lock(mutex);
        if (failed.size() < 10) failed.push_back(what + ": " + std::strerror(errno));
    };
    const auto removeTree = [&] {
        std::error_code ec;
        std::filesystem::create_directories(folder + "/d/s", ec);
        if (ec) return fail("mkdir -p d/s");
        const int fd = ::open((folder + "/d/s/f").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return fail("open d/s/f");
        if (::write(fd, "x\n", 2) != 2) fail("write d/s/f");
        ::close(fd);
        std::filesystem::remove_all(folder + "/d", ec);
        if (ec) return fail("rm -rf d");
        if (::mkdir((folder + "/d").c_str(), 0755) != 0) fail("mkdir d");
    };
    // Each thread its own name, as a database and its journal, in the same folder.
    const auto createAndUnlink = [&](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return fail("open(O_CREAT)");
        if (::write(fd, "x", 1) != 1) fail("write");
        ::close(fd);
        if (::unlink(path.c_str()) != 0) fail("unlink");
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < churn.threads; ++t)
        threads.emplace_back([&, path = folder + "/journal-" + std::to_string(t)] {
            for (int i = 0; i < churn.rounds; ++i) churn.tree ? removeTree() : createAndUnlink(path);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0) << ::testing::PrintToString(failed);
    EXPECT_TRUE(settle());
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

INSTANTIATE_TEST_SUITE_P(Loops, ChurnMount,
                         ::testing::Values(Churn{"RemoveTreeAndMakeItAgain", 1, 40, true},
                                           Churn{"CreateWriteUnlink", 1, 1000, false},
                                           Churn{"CreateWriteUnlinkFromTwoThreads", 2, 600, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Its deletion held back by a move, a folder made again under the same name must not be
// merged into the old one and deleted with it.
TEST_F(WriteMount, AFolderRemovedAndMadeAgainKeepsWhatGoesIntoTheNewOne) {
    const int writer = siteWithDeletionsHeldBack("old.txt", "old\n");
    ASSERT_GE(writer, 0);
    Fault counted;  // answers as usual; its hits count the requests to make a folder
    counted.endpoint = "create-folder";
    server->faults().add(counted);
    const int64_t before = server->faults().hits();
    std::filesystem::remove_all(at("Studio/Site"));
    ASSERT_EQ(::mkdir(at("Studio/Site").c_str(), 0755), 0);
    writeFile(at("Studio/Site/new.txt"), "new\n");
    // The new folder's turn comes first: it is refused while the old one is there, and tried
    // again once that refusal has been dealt with.
    ASSERT_TRUE(eventually([&] { return server->faults().hits() >= before + 2; }));
    // The feed read meanwhile: the old folder's deletion no longer sees new.txt as a change.
    ASSERT_TRUE(feedReadAfter([&] { return server->drive().adminEditFile(idOf("Studio/Welcome.txt"), std::string("moved on\n")).ok(); }));
    ASSERT_EQ(::close(writer), 0);

    EXPECT_TRUE(arrives("Studio/Site/new.txt", "new\n"));
    EXPECT_TRUE(gone("Studio/Site/old.txt"));
    EXPECT_TRUE(settle());
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

// Someone else deleted the folder: what was made and written in it here is not lost.
TEST_F(WriteMount, WorkInAFolderDeletedElsewhereMakesItAgain) {
    std::filesystem::create_directories(at("Studio/Site"));
    writeFile(at("Studio/Site/plan.txt"), "v1\n");
    ASSERT_TRUE(arrives("Studio/Site/plan.txt", "v1\n"));
    serverDown();  // both edits wait here while the folder goes there
    writeFile(at("Studio/Site/plan.txt"), "v2\n");
    writeFile(at("Studio/Site/new.txt"), "new\n");
    server->faults().clear();
    ASSERT_TRUE(server->drive().adminDelete("folder", idOf("Studio/Site")).ok());

    EXPECT_TRUE(arrives("Studio/Site/plan.txt", "v2\n"));
    EXPECT_TRUE(arrives("Studio/Site/new.txt", "new\n"));
    EXPECT_TRUE(settle());
    EXPECT_EQ(serverTree("Studio"), localTree(at("Studio")));
}

TEST_F(WriteMount, WhileTheServerIsDownEverythingWaitsAndArrivesLater) {
    ASSERT_EQ(list(at("Studio")).size(), 5u);
    serverDown();
    writeFile(at("Studio/offline 1.txt"), "one\n");
    const std::string big = randomBytes(200000, 2);
    writeFile(at("Studio/offline 2.bin"), big);
    ASSERT_EQ(::mkdir(at("Studio/Offline folder").c_str(), 0755), 0);
    writeFile(at("Studio/Offline folder/inside.txt"), "inside\n");
    ASSERT_EQ(::rename(at("Studio/Brand Guidelines.md").c_str(), at("Studio/Brand.md").c_str()), 0);
    writeFile(at("Studio/Welcome.txt"), "edited offline\n");
    EXPECT_EQ(contents(at("Studio/offline 2.bin")), big);
    EXPECT_EQ(contents(at("Studio/Offline folder/inside.txt")), "inside\n");
    EXPECT_TRUE(eventually([&] {
        const auto status = queueStatus();
        return status.is_object() && status["pending"].get<int>() >= 5 && status["lastError"].is_string();
    })) << queueStatus().dump();
    // The same through the tool, as a user would ask.
    const auto shown = nlohmann::json::parse(run(std::string(FILEPROVIDERCTL_PATH) + " status wendra"), nullptr, false);
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["domain"], "wendra");
    EXPECT_EQ(shown["running"], true);
    EXPECT_GE(shown["pending"].get<int>(), 5);
    EXPECT_TRUE(shown["lastError"].is_string());

    server->faults().clear();
    EXPECT_TRUE(arrives("Studio/Offline folder/inside.txt", "inside\n"));
    EXPECT_TRUE(arrives("Studio/offline 2.bin", big));
    EXPECT_TRUE(arrives("Studio/Welcome.txt", "edited offline\n"));
    EXPECT_TRUE(eventually([&] { return serverTree("Studio") == localTree(at("Studio")); }))
        << testing::PrintToString(serverTree("Studio"));
    EXPECT_TRUE(eventually([&] { return queueStatus()["pending"] == 0; }));
}

// The server refuses new files and folders (403): what was made stays where it was put, with
// its bytes, whatever the length of its name, and the status names each with the reason.
TEST_F(WriteMount, RefusedNewItemsStayWhereTheyWerePutAndTheStatusNamesThem) {
    for (const char* endpoint : {"upload-start", "create-folder"}) {
        Fault refused;
        refused.endpoint = endpoint;
        refused.status = 403;
        server->faults().add(refused);
    }
    const std::string longName = std::string(246, 'n') + ".txt";  // 250 bytes
    const std::vector<std::pair<std::string, std::string>> made = {
        {"Studio/" + longName, "long name\n"},
        {"Studio/short.txt", "short name\n"},
        {"Studio/Refused folder/inside.txt", "inside\n"},
    };
    ASSERT_EQ(::mkdir(at("Studio/Refused folder").c_str(), 0755), 0);
    for (const auto& [path, bytes] : made) writeFile(at(path), bytes);
    const auto shown = [&] {
        return nlohmann::json::parse(run(std::string(FILEPROVIDERCTL_PATH) + " status wendra"), nullptr, false);
    };
    ASSERT_TRUE(eventually([&] {
        const auto status = shown();
        return status.is_object() && status["parked"] == 3 && status["keptBack"].size() == 3u;
    })) << shown().dump();
    for (const auto& [path, bytes] : made) EXPECT_EQ(contents(at(path)), bytes) << path;
    std::set<std::string> listed;
    const auto status = shown();
    for (const auto& kept : status["keptBack"]) {
        listed.insert(kept["path"].get<std::string>());
        EXPECT_NE(kept["reason"].get<std::string>().find("create"), std::string::npos) << kept.dump();
    }
    EXPECT_EQ(listed, (std::set<std::string>{at("Studio/" + longName), at("Studio/short.txt"), at("Studio/Refused folder")}));

    // Once the server takes them, a change by the user sends them out.
    server->faults().clear();
    ASSERT_EQ(::rename(at("Studio/Refused folder").c_str(), at("Studio/Taken folder").c_str()), 0);
    ASSERT_EQ(::rename(at("Studio/short.txt").c_str(), at("Studio/taken.txt").c_str()), 0);
    EXPECT_TRUE(arrives("Studio/Taken folder/inside.txt", "inside\n"));
    EXPECT_TRUE(arrives("Studio/taken.txt", "short name\n"));
}

// The state folder on a small file system, to run it full.
class FullDiskMount : public WriteMount {
protected:
    FullDiskMount() { stateFileSystemBytes = 8 << 20; }
    // Writes through `fd` until the file system is full: the errno of the write that failed.
    static int fill(int fd) {
        const std::string chunk(1 << 16, 'f');
        for (int i = 0; i < 1024; ++i)
            if (::write(fd, chunk.data(), chunk.size()) < 0) return errno;
        return 0;
    }
    static int result(int rc) { return rc == 0 ? 0 : errno; }
    static constexpr int64_t kSpaceReserve = int64_t{1} << 20;
    // Free bytes of the state's file system.
    int64_t freeBytes() const {
        struct statvfs st {};
        return ::statvfs((root + "/state").c_str(), &st) == 0 ? int64_t(st.f_bavail) * int64_t(st.f_frsize) : -1;
    }
};

TEST_F(FullDiskMount, NoSpaceIsSaidSoRemovingFreesItAndWhatWaitedGoesOut) {
    const int held = ::open(at("Studio/held.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::write(held, "held\n", 5), 5);
    const int filler = ::open(at("Studio/filler.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(filler, 0);
    ASSERT_EQ(fill(filler), ENOSPC);
    ASSERT_EQ(::close(filler), 0);
    ASSERT_EQ(::close(held), 0);  // closed while the disk is full

    // What needs space says so; removing needs none.
    const int created = ::open(at("Studio/new.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_EQ(created < 0 ? errno : 0, ENOSPC);
    if (created >= 0) ::close(created);
    EXPECT_EQ(result(::mkdir(at("Studio/New folder").c_str(), 0755)), ENOSPC);
    // A rename needs no more room than it had, like a removal: it takes the space kept for it.
    EXPECT_EQ(result(::rename(at("Studio/Welcome.txt").c_str(), at("Studio/Hello.txt").c_str())), 0);
    EXPECT_EQ(result(::unlink(at("Studio/filler.bin").c_str())), 0);
    EXPECT_FALSE(std::filesystem::exists(at("Studio/filler.bin")));

    // Space is back (once an upload still reading the removed file lets go of it): what waited
    // goes out, without a restart, and new changes work again.
    EXPECT_TRUE(arrives("Studio/held.txt", "held\n"));
    EXPECT_TRUE(eventually([&] { return freeBytes() > 4 * kSpaceReserve; })) << freeBytes();
    writeFile(at("Studio/after.txt"), "after\n");
    EXPECT_TRUE(arrives("Studio/after.txt", "after\n"));
    EXPECT_TRUE(eventually([&] { return queueStatus()["pending"] == 0; })) << queueStatus().dump();
    EXPECT_FALSE(server->drive().find("Studio/filler.bin").has_value());
    EXPECT_TRUE(eventually([&] { return server->drive().find("Studio/Hello.txt").has_value(); }));
    EXPECT_FALSE(server->drive().find("Studio/Welcome.txt").has_value());
}

TEST_F(FullDiskMount, AListingTooLargeForTheDiskFailsAndGivesItsSpaceBack) {
    // Known to the mount, never listed.
    ASSERT_TRUE(feedReadAfter([&] { return server->drive().adminCreateFolder(idOf("Studio"), "Big").ok(); }));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(at("Studio/Big")); }));
    const int64_t big = idOf("Studio/Big");
    // More than the state's file system holds, as one reply.
    nlohmann::json items = nlohmann::json::array();
    for (int64_t i = 0; i < 40000; ++i)
        items.push_back({{"type", "file"}, {"id", 1000000 + i}, {"parent_id", big}, {"name", "file " + std::to_string(i) + std::string(120, 'n') + ".txt"},
                         {"size", 1}, {"version_id", 1000000 + i}, {"version_number", 1}, {"deleted", false}});
    Fault listing;
    listing.endpoint = "children";
    listing.status = 200;
    listing.body = nlohmann::json{{"cursor", server->drive().cursor()}, {"items", std::move(items)}};
    listing.count = 1;
    server->faults().add(listing);
    const int64_t before = freeBytes();
    int error = 0;
    list(at("Studio/Big"), &error);
    EXPECT_EQ(error, ENOSPC);
    // The space the failed listing's log took is given back, not held until a restart.
    EXPECT_TRUE(eventually([&] { return freeBytes() >= before / 2; })) << freeBytes() << " of " << before;
    // What needs space works again, or says it is out of space: never an input/output error.
    const int fd = ::open(at("Studio/after.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::write(fd, "after\n", 6), 6) << std::strerror(errno);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_TRUE(arrives("Studio/after.txt", "after\n"));
}

TEST_F(WriteMount, ChangesPendingWhenTheHostIsKilledArriveAfterItsRestart) {
    stopHost();
    // The real host in a process of its own, so it can be killed.
    const std::string program = FILEPROVIDERD_PATH;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    const auto killHost = [&] {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = 0;
        }
    };
    struct Reaper {
        std::function<void()> kill;
        ~Reaper() { kill(); }
    } reaper{killHost};
    ASSERT_TRUE(eventually([&] { return list(at("Studio")).size() == 5u; }));

    serverDown();
    writeFile(at("Studio/before the crash.txt"), "kept\n");
    ASSERT_EQ(::mkdir(at("Studio/Crash folder").c_str(), 0755), 0);
    ASSERT_EQ(::rename(at("Studio/Logo.png").c_str(), at("Studio/Crash folder/Logo.png").c_str()), 0);
    ASSERT_TRUE(eventually([&] {
        const auto status = queueStatus();
        return status.is_object() && status["pending"].get<int>() >= 3;
    })) << queueStatus().dump();
    killHost();

    server->faults().clear();
    startHost();
    // The dead host's mount was detached, not covered by the new one.
    std::ifstream mounts("/proc/self/mounts");
    std::string line;
    int here = 0;
    while (std::getline(mounts, line)) here += line.find(root + "/home/") != std::string::npos;
    EXPECT_EQ(here, 1);
    EXPECT_TRUE(arrives("Studio/before the crash.txt", "kept\n"));
    EXPECT_TRUE(eventually([&] { return server->drive().find("Studio/Crash folder/Logo.png").has_value(); }));
    EXPECT_TRUE(eventually([&] { return serverTree("Studio") == localTree(at("Studio")); }));
}

TEST_F(WriteMount, ReadOnlyItemsRefuseWrites) {
    ASSERT_EQ(list(at("Projects/Harbor Renovation")).size() > 0, true);
    const std::string contract = at("Projects/Harbor Renovation/Contract.txt");
    const std::string original = contents(contract);
    EXPECT_EQ(::open(contract.c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::truncate(contract.c_str(), 0), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::unlink(contract.c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::rename(contract.c_str(), at("Projects/Harbor Renovation/Mine.txt").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    // The Projects folder itself is no place for files.
    EXPECT_EQ(::mkdir(at("Projects/New project").c_str(), 0755), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::open(at("Projects/loose.txt").c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EACCES);
    // Top-level folders stay where they are.
    EXPECT_EQ(::rmdir(at("Studio").c_str()), -1);
    EXPECT_EQ(::rename(at("Studio").c_str(), at("Atelier").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(settle());
    EXPECT_EQ(contents(contract), original);
    EXPECT_EQ(serverBytes("Harbor Renovation/Contract.txt"), original);
}


// An editor's save: the new bytes go to a temporary file, which is renamed over the original.
// Whatever the queue is doing with the temporary file when it is renamed, and whatever the
// change feed shows meanwhile, the server ends with the last saved bytes under the file's
// name, nothing is left beside it (locally, on the server or kept aside), and the queue is
// empty.
TEST_F(WriteMount, SaveOversInARowEndWithTheLastBytesUnderTheName) {
    int64_t armed = 0;  // fault rules added so far, each hit once
    const auto arm = [&](const char* endpoint, int status, int delayMs) {
        Fault fault;
        fault.endpoint = endpoint;
        fault.status = status;
        fault.delay = std::chrono::milliseconds(delayMs);
        fault.count = 1;
        server->faults().add(fault);
        ++armed;
    };
    const auto hit = [&](int64_t n) { return eventually([&] { return server->faults().hits() >= n; }); };
    const auto taken = [&](const std::string& name) {
        return eventually([&] {
            const auto studio = sync().replica().child(host::kRootLocalId, "Studio");
            const auto tmp = studio ? sync().replica().child(studio->localId, name) : std::nullopt;
            return tmp && tmp->identifier.has_value();
        });
    };
    const auto always = [](auto&&...) { return true; };
    int round = 0;    // of the moment's saves
    int writer = -1;  // a descriptor open for writing on the original
    // Each save starts with the queue idle, so that the next request the server sees is the
    // temporary file's.
    const auto idleThenArm = [&](std::vector<std::pair<const char*, int>> delays) {
        if (!settle()) return false;
        for (const auto& [endpoint, ms] : delays) arm(endpoint, 0, ms);
        return true;
    };
    struct Moment {
        const char* name;
        std::function<bool()> arm;                            // before the temporary file is written
        std::function<bool(const std::string&)> beforeRename;  // the temporary file's name
        std::function<bool()> afterRename;
    };
    const std::vector<Moment> moments = {
        {"its creation not sent", always, always, always},
        {"its creation under way", [&] { return idleThenArm({{"upload-complete", 200}}); },
         [&](auto&) { return hit(armed); }, always},
        {"its creation taken", always, taken, always},
        {"its creation taken, the original's deletion failing once", [&] { return arm("delete-file", 500, 0), true; },
         taken, always},
        // What the creation made is deleted once it answers; the next save is written at once,
        // while that deletion is under way, after the change feed has read the creation.
        {"its creation under way, its deletion under way at the next save",
         [&] { return round % 2 || idleThenArm({{"upload-complete", 200}, {"delete-file", 300}}); },
         [&](auto&) { return round % 2 || hit(armed - 1); }, [&] { return round % 2 || hit(armed); }},
        // The original's deletion waits for that writer; the rename may go out first.
        {"its creation taken, the original open for writing until the rename went out",
         [&] {
             writer = idleThenArm({{"update-file", 0}}) ? ::open(at("Studio/doc.txt").c_str(), O_WRONLY) : -1;
             return writer >= 0;
         },
         taken, [&] { return hit(armed) && ::close(writer) == 0; }},
    };
    std::vector<std::string> expected = list(at("Studio"));
    expected.push_back("doc.txt");
    std::sort(expected.begin(), expected.end());
    writeFile(at("Studio/doc.txt"), "first\n");
    ASSERT_TRUE(arrives("Studio/doc.txt", "first\n"));
    int save = 0;
    for (const auto& moment : moments) {
        std::string last;
        for (round = 0; round < 8; ++round, ++save) {
            // One temporary name again and again, then a new one each time, as editors do.
            const std::string tmpName = round < 4 ? "doc.txt.tmp" : ".doc.txt." + std::to_string(save);
            const std::string tmp = at("Studio/" + tmpName);
            last = "save " + std::to_string(save) + "\n";
            ASSERT_TRUE(moment.arm()) << moment.name;
            writeFile(tmp, last);
            ASSERT_TRUE(moment.beforeRename(tmpName)) << moment.name;
            ASSERT_EQ(::rename(tmp.c_str(), at("Studio/doc.txt").c_str()), 0) << moment.name;
            ASSERT_TRUE(moment.afterRename()) << moment.name;
        }
        ASSERT_TRUE(hit(armed)) << moment.name;
        EXPECT_TRUE(arrives("Studio/doc.txt", last)) << moment.name;
        EXPECT_TRUE(settle()) << moment.name;
        EXPECT_TRUE(eventually([&] { return queueStatus()["pending"] == 0; })) << moment.name << ": " << queueStatus().dump();
        EXPECT_EQ(list(at("Studio")), expected) << moment.name;
        EXPECT_EQ(contents(at("Studio/doc.txt")), last) << moment.name;
        EXPECT_EQ(serverTree("Studio"), localTree(at("Studio"))) << moment.name;
        EXPECT_EQ(list(locations.dataFolder(record.identifier) + "/refused"), std::vector<std::string>()) << moment.name;
    }
}

// Renamed and edited here while, elsewhere, the file was deleted and another took the new name:
// the rename can neither go out nor go back, so the edit is kept aside and nothing stays queued.
TEST_F(WriteMount, ARenameOfAFileDeletedElsewhereOntoATakenNameDoesNotStayQueued) {
    writeFile(at("Studio/a.txt"), "a\n");
    ASSERT_TRUE(arrives("Studio/a.txt", "a\n"));
    // The creation's answer recorded too: the file is the server's before it goes away there.
    ASSERT_TRUE(eventually([&] { return sync().idle() && queueStatus()["pending"] == 0; }));
    serverDown();
    ASSERT_TRUE(server->drive().adminDelete("file", idOf("Studio/a.txt")).ok());
    ASSERT_TRUE(server->drive().adminCreateFile(idOf("Studio"), "b.txt", std::string("other\n")).ok());
    writeFile(at("Studio/a.txt"), "edited\n");
    ASSERT_EQ(::rename(at("Studio/a.txt").c_str(), at("Studio/b.txt").c_str()), 0);
    server->faults().clear();
    EXPECT_TRUE(eventually([&] {
        const auto status = queueStatus();
        return status.is_object() && status["pending"] == 0 && status["parked"] == 0;
    })) << queueStatus().dump();
    EXPECT_TRUE(eventually([&] { return contents(at("Studio/b.txt")) == "other\n"; }));
    const auto kept = list(locations.dataFolder(record.identifier) + "/refused");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(contents(locations.dataFolder(record.identifier) + "/refused/" + kept[0]), "edited\n");
}

}  // namespace
}  // namespace fp::hosttest
