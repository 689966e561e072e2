/*
 * Drives a Replica, kept in a SQLite file in a temporary directory, through listings, change
 * pages, local edits and the queue that carries those edits out. The tests play the provider:
 * listChildren and applyChanges bring in its side, nextChange hands out a queued change, and
 * settle or settleDeletion returns its answer. What a test does between taking a change and
 * settling it is how overlapping edits are tried. Some tests close the replica, alter its tables
 * with plain SQL and open it again, to stand for an older schema, a damaged tree or a database
 * that refuses writes.
 */
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "tests/platform/host/Bounded.h"
#include "platform/framework/ItemFields.h"
#include "platform/framework/ItemTemplate.h"
#include "platform/host/store/Replica.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/platform/host/ListChildren.h"

using fp::host::test::listChildren;

namespace fp::host {
namespace {

using hosttest::finishes;

// `version` is the content version the tests compare with, and the name fills the second part.
// With the default "1", an item reported again counts as holding the same contents, so a test that
// wants a new version has to say so.
ItemPtr file(const std::string& id, const std::string& parent, const std::string& name, const std::string& version = "1") {
    return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = parent, .filename = name,
                               .contentType = UTType::data(), .itemVersion = {version, name}, .documentSize = 5});
}

// The content part of the version is the same for each folder; only the name part differs.
ItemPtr folder(const std::string& id, const std::string& parent, const std::string& name) {
    return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = parent, .filename = name,
                               .contentType = UTType::folder(), .itemVersion = {"folder", name}});
}

// Starts with an empty replica, so each test lists what it needs. The tests of the local queue
// build on this fixture as well.
class ReplicaTest : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    // Also serves as the restart in the tests. The old replica is closed first, so that what is
    // read next has come through the database file.
    void open() {
        replica.reset();
        auto r = Replica::open(dir + "/replica.sqlite", "Drive");
        ASSERT_TRUE(r.ok()) << r.error().localizedDescription();
        replica = std::move(*r);
    }
    // Works on its own connection, behind the replica's back. Callers close the replica before and
    // open it after, so nothing held in memory disagrees with the altered tables. One call may
    // carry several statements, parted by semicolons.
    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/replica.sqlite").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // Gives the shown names, which can differ from the provider's filenames, in the order
    // children() returns them. The expected lists in the tests are in byte order, where a space
    // sorts before a dot: "x (2).txt" comes before "x.txt".
    std::vector<std::string> names(int64_t parent) {
        std::vector<std::string> out;
        for (const auto& n : replica->children(parent)) out.push_back(n.displayName);
        return out;
    }

    // Declared in this order so that dir can be built from temp, and so that the replica is
    // destroyed, and its file closed, before the directory is removed.
    wendra::test::TempDir temp{"fp-replica"};
    const std::string dir = temp.path();
    std::unique_ptr<Replica> replica;
};

TEST_F(ReplicaTest, TheLogReachesTheDatabaseFileWhileCommitsOnlyAppendToIt) {
    // Measures the main file alone, without the -wal beside it. A commit that only appends to the
    // log leaves this number as it is, so growth shows that the log was copied over.
    const auto databaseBytes = [&] { return std::filesystem::file_size(dir + "/replica.sqlite"); };
    const auto before = databaseBytes();
    // Rows enough for the checkpointer's mark, well short of the one where commits copy.
    for (int batch = 0; batch < 12; ++batch) {
        std::vector<ItemPtr> items;
        for (int i = 0; i < 2000; ++i) {
            const std::string id = std::to_string(batch) + "-" + std::to_string(i);
            items.push_back(file(id, kRootContainerItemIdentifier, "a file named at some length " + id));
        }
        // Each batch belongs to a listing of its own that is never finished. Nothing is forgotten
        // that way, and the rows add up to 12 x 2000 = 24000.
        ASSERT_TRUE(replica->storeListingBatch(kRootLocalId, replica->beginListing(), items).ok());
    }
    // Polled, because the copying does not have to be done when the last commit returns. The 3 MB
    // asked for come to 125 bytes for each of the 24000 rows.
    EXPECT_TRUE(wendra::test::eventually([&] { return databaseBytes() > before + 3'000'000; }));
}

TEST_F(ReplicaTest, ListingsAnchorAndContentsSurviveReopening) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "Docs")}, 100).ok());
    const auto docs = replica->child(kRootLocalId, "Docs");
    ASSERT_TRUE(docs);
    ASSERT_TRUE(listChildren(*replica, docs->localId, {file("f1", "d1", "a.txt")}, 100).ok());
    // A page without items or deletions still moves the anchor, which is all this call is for.
    ASSERT_TRUE(replica->applyChanges({}, {}, SyncAnchor("42")).ok());
    const auto a = replica->child(docs->localId, "a.txt");
    ASSERT_TRUE(a);
    ASSERT_TRUE(replica->recordContent({a->localId, "1", 5, 7}).ok());

    open();
    EXPECT_EQ(replica->anchor(), SyncAnchor("42"));
    const auto again = replica->nodeByIdentifier("f1");
    ASSERT_TRUE(again);
    // The local id has to outlive a restart, because parents, contents and queued changes are
    // recorded against it.
    EXPECT_EQ(again->localId, a->localId);
    EXPECT_EQ(again->parentId, docs->localId);
    EXPECT_EQ(again->size, 5);
    // The time of the listing is kept as well, so a folder still counts as listed after a restart.
    EXPECT_EQ(replica->node(docs->localId)->listedAtSeconds, 100);
    ASSERT_TRUE(replica->content(a->localId));
    EXPECT_EQ(replica->content(a->localId)->contentVersion, "1");
}

TEST_F(ReplicaTest, TheDatabaseAndItsJournalsArePrivate) {
    replica.reset();
    // SetUp has already made these files under the umask of the test run. They are removed so that
    // the next open creates them under the one set here.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dir + "/replica.sqlite" + suffix);
    // A umask of 022 would let a file made with 0644 stay readable by group and others. The 0600
    // expected below therefore has to come from the replica itself.
    const mode_t previous = ::umask(022);
    open();
    ::umask(previous);
    // Writes something, so that the journals are in use when their modes are read.
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "Docs")}, 100).ok());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir + "/replica.sqlite" + suffix).c_str(), &st), 0) << suffix;
        // The mask drops the file type bits and keeps the permissions, which must be exactly read
        // and write for the owner.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
}

// A file written under a higher schema number than this code knows must stop the open, since
// reading or migrating it with the old layout could lose data.
TEST_F(ReplicaTest, ANewerSchemaIsRefusedNotDamaged) {
    replica.reset();
    sql("PRAGMA user_version = 99");
    auto r = Replica::open(dir + "/replica.sqlite", "Drive");
    ASSERT_FALSE(r.ok());
    // The message has to tell the user why, so the test looks for the word and not just for a
    // failure.
    EXPECT_NE(r.error().localizedDescription().find("newer"), std::string::npos);
}

// Modes and times kept locally: an older replica gains them empty, they survive reopening and
// a listing of the same contents; other contents from the provider bring its times back.
TEST_F(ReplicaTest, AReplicaFromBeforeLocalAttributesGainsThemAndKeepsThemForTheSameContents) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "a.txt")}, 100).ok());
    replica.reset();
    // Takes the file back to the older layout: the four columns go, and version 2 makes the next
    // open add them again.
    sql("ALTER TABLE items DROP COLUMN local_mode; ALTER TABLE items DROP COLUMN local_mtime;"
        " ALTER TABLE items DROP COLUMN local_atime; ALTER TABLE items DROP COLUMN local_ctime; PRAGMA user_version = 2");
    open();
    const auto before = replica->child(kRootLocalId, "a.txt");
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->localMode || before->localMtimeNs || before->localAtimeNs || before->localCtimeNs);

    // Only mode, mtime and atime are given. The ctime is set along with them, which the loop below
    // checks by its presence because its value is not the caller's.
    const auto set = replica->setLocalAttributes(before->localId, {.mode = 0640, .mtimeNs = 5, .atimeNs = 4});
    ASSERT_EQ(set.error, 0);
    EXPECT_FALSE(replica->pendingChange(before->localId).has_value()) << "nothing goes to the provider";
    struct Case {
        const char* version;  // what the provider lists next
        std::optional<int64_t> mtime, atime;
    };
    // The cases run in order on the same item. Version "1" is what the replica already holds, so 5
    // and 4 stay; version "2" brings other contents, and the local times are cleared.
    for (const auto& c : {Case{"1", 5, 4}, Case{"2", std::nullopt, std::nullopt}}) {
        open();
        ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "a.txt", c.version)}, 100).ok());
        const auto now = replica->node(before->localId);
        ASSERT_TRUE(now.has_value());
        // The mode is expected in both cases: unlike the times, it does not belong to one version
        // of the contents.
        EXPECT_EQ(now->localMode, 0640) << c.version;
        EXPECT_EQ(now->localMtimeNs, c.mtime) << c.version;
        EXPECT_EQ(now->localAtimeNs, c.atime) << c.version;
        // The local ctime goes together with the mtime, so an item never shows one from here and
        // the other from the provider.
        EXPECT_EQ(now->localCtimeNs.has_value(), c.mtime.has_value()) << c.version;
    }
}

// Names are given out in the order of the listing. f1 takes "x.txt", and f2, wanting the same,
// becomes "x (2).txt". f3 is really called that, finds it taken and becomes "x (2) (2).txt". No
// item is hidden for lack of a free name.
TEST_F(ReplicaTest, DuplicateNamesStayVisibleAndKeepTheirNames) {
    auto delta = listChildren(*replica, 
        kRootLocalId, {file("f1", kRootContainerItemIdentifier, "x.txt"), file("f2", kRootContainerItemIdentifier, "x.txt"),
                       file("f3", kRootContainerItemIdentifier, "x (2).txt")}, 1);
    ASSERT_TRUE(delta.ok());
    EXPECT_EQ(names(kRootLocalId), (std::vector<std::string>{"x (2) (2).txt", "x (2).txt", "x.txt"}));
    // A rename of the first frees "x.txt" but the second keeps its name: nothing moves under the user.
    ASSERT_TRUE(replica->applyChanges({file("f1", kRootContainerItemIdentifier, "y.txt")}, {}, std::nullopt).ok());
    EXPECT_EQ(replica->nodeByIdentifier("f2")->displayName, "x (2).txt");
    EXPECT_EQ(replica->nodeByIdentifier("f1")->displayName, "y.txt");
}

// What the listing leaves out goes with its whole subtree, though the listing speaks only of the
// top level and inner was stored by another one.
TEST_F(ReplicaTest, AListingForgetsWhatItNoLongerHoldsWithEverythingBelow) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "A"),
                                                        file("f1", kRootContainerItemIdentifier, "b")}, 1).ok());
    const auto a = replica->nodeByIdentifier("d1");
    ASSERT_TRUE(listChildren(*replica, a->localId, {file("f2", "d1", "inner")}, 1).ok());
    const auto inner = replica->nodeByIdentifier("f2");
    ASSERT_TRUE(replica->recordContent({inner->localId, "1", 5, 1}).ok());

    auto delta = listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "b")}, 2);
    ASSERT_TRUE(delta.ok());
    EXPECT_FALSE(replica->nodeByIdentifier("d1"));
    EXPECT_FALSE(replica->nodeByIdentifier("f2"));
    // Names the item whose cached bytes the caller has to drop. It lies below the forgotten
    // folder, so the delta has to reach deeper than the entry that vanished.
    EXPECT_EQ(delta->contentsForgotten, std::vector<int64_t>{inner->localId});
    // One entry is enough, the parent and the name that vanished from it. The file inside gets
    // none, since its folder is gone as a whole.
    EXPECT_EQ(delta->entries, (std::vector<std::pair<int64_t, std::string>>{{kRootLocalId, "A"}}));
}

TEST_F(ReplicaTest, ANewContentVersionDropsTheCachedContents) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "a", "1")}, 1).ok());
    const auto a = replica->nodeByIdentifier("f1");
    ASSERT_TRUE(replica->recordContent({a->localId, "1", 5, 1}).ok());
    // The same version reported again must leave the cached bytes alone, or each repeated report
    // would cost a new download.
    auto same = replica->applyChanges({file("f1", kRootContainerItemIdentifier, "a", "1")}, {}, std::nullopt);
    ASSERT_TRUE(same.ok());
    EXPECT_TRUE(same->contentsForgotten.empty());
    auto newer = replica->applyChanges({file("f1", kRootContainerItemIdentifier, "a", "2")}, {}, SyncAnchor("7"));
    ASSERT_TRUE(newer.ok());
    // Version "2" replaces "1", for which the bytes were recorded, so they are reported as
    // forgotten and the item as changed. The record of the contents is gone at the same time.
    EXPECT_EQ(newer->contentsForgotten, std::vector<int64_t>{a->localId});
    EXPECT_EQ(newer->contentsChanged, std::vector<int64_t>{a->localId});
    EXPECT_FALSE(replica->content(a->localId));
}

// Two ways to the same result: f9 is new and has no known parent to be shown under, while f1 is
// shown already and moves to such a parent. Keeping f1 at its old place would show it where the
// provider no longer has it.
TEST_F(ReplicaTest, ItemsUnderUnknownFoldersAreNotShownAndMovesThereHideThem) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "a")}, 1).ok());
    ASSERT_TRUE(replica->applyChanges({file("f9", "d-unknown", "z"), file("f1", "d-unknown", "a")}, {}, std::nullopt).ok());
    EXPECT_FALSE(replica->nodeByIdentifier("f9"));
    EXPECT_FALSE(replica->nodeByIdentifier("f1"));
}

TEST_F(ReplicaTest, LocalChangesAreNeverForgotten) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "A")}, 1).ok());
    const auto a = replica->nodeByIdentifier("d1");
    ASSERT_TRUE(listChildren(*replica, a->localId, {file("f2", "d1", "edited")}, 1).ok());
    replica.reset();
    // Marks the file as changed here directly in its row, without queueing a change, so that the
    // mark alone is what protects it.
    sql("UPDATE items SET local_state = 1 WHERE identifier = 'f2'");
    open();
    // Three ways of forgetting follow one another: a deletion from the change feed, a listing that
    // holds nothing, and a reimport. The marked file has to outlast each of them.
    ASSERT_TRUE(replica->applyChanges({}, {"d1"}, std::nullopt).ok());
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {}, 2).ok());
    auto folders = replica->forgetForReimport();
    ASSERT_TRUE(folders.ok());
    EXPECT_TRUE(replica->nodeByIdentifier("f2"));
    // The folder has no change of its own but stays as the parent of one that does; without it the
    // edited file could not be reached.
    EXPECT_TRUE(replica->nodeByIdentifier("d1"));
    EXPECT_FALSE(replica->anchor());
}

// A listing or change page that names a folder's own ancestor (or the folder itself) as its
// child: that link is refused, the rest is kept, and nothing walks in circles afterwards.
TEST_F(ReplicaTest, AFolderNeverBecomesItsOwnAncestor) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "A")}, 1).ok());
    const int64_t a = replica->nodeByIdentifier("d1")->localId;
    ASSERT_TRUE(listChildren(*replica, a, {folder("d2", "d1", "B")}, 1).ok());
    const int64_t b = replica->nodeByIdentifier("d2")->localId;

    // The listing of B claims its own parent A and B itself as children. Both links are refused,
    // which makes 2, and kept.txt is stored as usual.
    auto listed = listChildren(*replica, b, {folder("d1", "d2", "A"), folder("d2", "d2", "B"), file("f3", "d2", "kept.txt")}, 2);
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->refused.size(), 2u);
    EXPECT_EQ(replica->node(a)->parentId, kRootLocalId);
    EXPECT_EQ(replica->node(b)->parentId, a);
    EXPECT_EQ(names(b), std::vector<std::string>{"kept.txt"});
    // Here only the first entry is wrong, A inside A. B really is a child of A, so the count is 1.
    auto itself = listChildren(*replica, a, {folder("d1", "d1", "A"), folder("d2", "d1", "B")}, 2);
    ASSERT_TRUE(itself.ok());
    EXPECT_EQ(itself->refused.size(), 1u);
    EXPECT_EQ(replica->node(a)->parentId, kRootLocalId);
    // The same bad link arrives through the change feed. The page is still taken as a whole: its
    // other item is stored and the anchor moves on, so one bad entry does not hold up the feed.
    auto page = replica->applyChanges({folder("d1", "d2", "A"), file("f4", "d1", "new.txt")}, {}, SyncAnchor("9"));
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->refused.size(), 1u);
    EXPECT_EQ(replica->node(a)->parentId, kRootLocalId);
    EXPECT_TRUE(replica->nodeByIdentifier("f4"));
    EXPECT_EQ(replica->anchor(), SyncAnchor("9"));

    // Deleting A walks down its subtree. Had one of the links above been accepted, that walk could
    // go round for good, hence the bound on its time.
    finishes("the deletion of a folder", [&] { EXPECT_TRUE(replica->applyChanges({}, {"d1"}, std::nullopt).ok()); });
    EXPECT_FALSE(replica->nodeByIdentifier("d2"));
    EXPECT_FALSE(replica->nodeByIdentifier("f3"));

    // Nor an answer that names the folder a new item was made in as that item.
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d5", kRootContainerItemIdentifier, "E")}, 3).ok());
    const int64_t e = replica->nodeByIdentifier("d5")->localId;
    ReplicaDelta made;
    const auto inside = replica->createLocal(e, "New", true, 1, 0, made).node;
    ASSERT_TRUE(inside);
    // Takes the creation of "New", the one change queued at this point, so that it can be answered
    // wrongly.
    const auto sent = replica->nextChange(std::numeric_limits<int64_t>::max(), {});
    ASSERT_TRUE(sent);
    // The answer calls the new folder d5, but d5 is E, the folder it was made in. Taking it would
    // make E its own child, so settle has to fail and leave both where they were.
    EXPECT_FALSE(replica->settle(*sent, *folder("d5", kRootContainerItemIdentifier, "New"), false).ok());
    ASSERT_TRUE(replica->node(e) && replica->node(inside->localId));
    EXPECT_EQ(replica->node(e)->parentId, kRootLocalId);
    EXPECT_EQ(replica->node(inside->localId)->parentId, e);
}

// A replica written before that rule may hold a loop already: every walk still ends.
TEST_F(ReplicaTest, AnExistingLoopStopsNoWalk) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "A"),
                                                        folder("d3", kRootContainerItemIdentifier, "C")}, 1).ok());
    const int64_t a = replica->nodeByIdentifier("d1")->localId;
    ASSERT_TRUE(listChildren(*replica, a, {folder("d2", "d1", "B")}, 1).ok());
    const int64_t b = replica->nodeByIdentifier("d2")->localId;
    const int64_t c = replica->nodeByIdentifier("d3")->localId;
    ReplicaDelta delta;
    // P and Q exist only here and are still waiting to be created at the provider. The second loop
    // is made of them, so that the queue has to walk in a circle as well.
    const auto p = replica->createLocal(kRootLocalId, "P", true, 1, 0, delta).node;
    ASSERT_TRUE(p);
    const auto q = replica->createLocal(p->localId, "Q", true, 1, 0, delta).node;
    ASSERT_TRUE(q);
    ASSERT_TRUE(listChildren(*replica, c, {file("f5", "d3", "moved.txt")}, 1).ok());
    const int64_t moved = replica->nodeByIdentifier("f5")->localId;
    ASSERT_EQ(replica->renameLocal(moved, q->localId, "moved.txt", false, delta).error, 0);
    ASSERT_EQ(replica->contentsChanging(replica->nodeByIdentifier("f5")->localId, 1, 0).error, 0);
    replica.reset();
    // Makes two loops: A below B while B is below A, and P below Q while Q is below P. Plain SQL
    // is needed for this, since the replica refuses such links.
    sql("UPDATE items SET parent_id = " + std::to_string(b) + " WHERE local_id = " + std::to_string(a) + ";" +
        "UPDATE items SET parent_id = " + std::to_string(q->localId) + " WHERE local_id = " + std::to_string(p->localId));
    open();

    finishes("the walks", [&] {
        // Nothing can go out: P waits for Q, Q waits for P, and moved.txt waits for the folder it
        // is in. The answer has to be no change, not an endless search.
        EXPECT_FALSE(replica->nextChange(std::numeric_limits<int64_t>::max(), {}));
        // moved.txt is counted once, although the walk meets its folder again on the way round.
        EXPECT_EQ(replica->localEditsBelow(p->localId).size(), 1u);
        ReplicaDelta d;
        // Moving C into B is allowed, since C is not above B. It makes the next line the forbidden
        // direction: B into C would now put B below itself, which gives EINVAL.
        EXPECT_EQ(replica->renameLocal(c, b, "C", false, d).error, 0);
        EXPECT_EQ(replica->renameLocal(b, c, "B", false, d).error, EINVAL);
        // Dropping P takes Q and moved.txt with it, as the two checks after the block show.
        EXPECT_TRUE(replica->dropItem(p->localId).ok());
        EXPECT_TRUE(listChildren(*replica, b, {}, 2).ok());
        EXPECT_TRUE(replica->applyChanges({}, {"d1"}, std::nullopt).ok());
    });
    EXPECT_FALSE(replica->node(q->localId));
    EXPECT_FALSE(replica->nodeByIdentifier("f5"));
}

// ---- Local changes and their queue ----

class QueueTest : public ReplicaTest {
protected:
    // Returns the local id of the new file, or 0 after a failed creation, which the expectation
    // has reported by then. The item is unknown to the provider until its creation is settled.
    int64_t createFile(int64_t parent, const std::string& name) {
        ReplicaDelta delta;
        auto r = replica->createLocal(parent, name, false, 1, 0, delta);
        EXPECT_EQ(r.error, 0);
        return r.node ? r.node->localId : 0;
    }
    // Takes the next change with nothing named as busy and with the largest number as the first
    // argument, so that no waiting time holds one back. It does not remove the change from the
    // queue; that happens when it is settled. With an empty queue the test fails and goes on with
    // a blank change.
    PendingChange next() {
        auto c = replica->nextChange(std::numeric_limits<int64_t>::max(), {});
        EXPECT_TRUE(c.has_value());
        return c.value_or(PendingChange{});
    }
};

// The local id is what an open file knows the item by, so it must stay the same when the
// provider's identifier arrives, even if the feed has already stored that identifier as a second
// item.
TEST_F(QueueTest, ACreationSettlesOnItsOwnInodeEvenWhenTheFeedShowedTheItemFirst) {
    const int64_t local = createFile(kRootLocalId, "a.txt");
    const PendingChange sent = next();
    EXPECT_TRUE(sent.created);
    // The change feed ran before the provider's answer arrived.
    ASSERT_TRUE(replica->applyChanges({file("f9", kRootContainerItemIdentifier, "a.txt", "3")}, {}, std::nullopt).ok());
    // For now the replica cannot know that both are the same file. The one from the feed is
    // treated as a twin, so one of the two gets the " (2)" name.
    EXPECT_EQ(names(kRootLocalId), (std::vector<std::string>{"a (2).txt", "a.txt"}));

    // The answer links the two: f9 belongs to the file made here, and the twin from the feed
    // disappears.
    auto delta = replica->settle(sent, *file("f9", kRootContainerItemIdentifier, "a.txt", "3"), false);
    ASSERT_TRUE(delta.ok());
    EXPECT_EQ(names(kRootLocalId), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(replica->nodeByIdentifier("f9")->localId, local);
    EXPECT_FALSE(replica->pendingChange(local));
    EXPECT_EQ(replica->content(local)->contentVersion, "3");  // the cached bytes are that version
    EXPECT_EQ(replica->contentsByAge().size(), 1u);           // and may be evicted again
    // The twin was removed, but the local file's bytes must not be reported as forgotten: they are
    // what was uploaded, and fetching them again would be wasted.
    EXPECT_TRUE(std::find(delta->contentsForgotten.begin(), delta->contentsForgotten.end(), local) ==
                delta->contentsForgotten.end());
}

// The provider answers a new file's creation with the identifier of a file edited here: both
// stay, and the edit goes out as a file of its own.
TEST_F(QueueTest, AnAnswerNamingAnotherItemKeepsThatItemsLocalEdit) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "doc.txt", "1")}, 1).ok());
    const int64_t doc = replica->nodeByIdentifier("f1")->localId;
    ASSERT_EQ(replica->contentsChanging(doc, 1, 0).error, 0);
    // Recorded under the version the node has now, the local one set by contentsChanging. Under
    // "1" the bytes would not match the node.
    ASSERT_TRUE(replica->recordContent({doc, replica->node(doc)->version.contentVersion, 5, 1}).ok());
    const int64_t local = createFile(kRootLocalId, "new.txt");
    // Naming doc as busy makes the queue pass over its older edit and hand out the creation of
    // new.txt.
    const PendingChange sent = replica->nextChange(std::numeric_limits<int64_t>::max(), {doc}).value();
    ASSERT_EQ(sent.localId, local);

    // Not taken: doc.txt keeps its item and its edit, new.txt is still to be made.
    EXPECT_FALSE(replica->settle(sent, *file("f1", kRootContainerItemIdentifier, "new.txt", "5"), false).ok());
    EXPECT_EQ(replica->nodeByIdentifier("f1")->localId, doc);
    // rfind with position 0 finds the prefix only at the very start, so 0 means that the version
    // is still a local one and the edit was not replaced.
    EXPECT_EQ(replica->node(doc)->version.contentVersion.rfind(kLocalContentPrefix, 0), 0u);
    EXPECT_TRUE(replica->content(doc));
    EXPECT_TRUE(replica->pendingChange(local)->created);
    EXPECT_EQ(names(kRootLocalId), (std::vector<std::string>{"doc.txt", "new.txt"}));

    // The identifier of an item removed here, its deletion not gone yet: that deletion stays,
    // on the version shown here, and later.txt is not taken for that item.
    ASSERT_TRUE(replica->applyChanges({file("f2", kRootContainerItemIdentifier, "old.txt", "1")}, {}, std::nullopt).ok());
    const int64_t old = replica->nodeByIdentifier("f2")->localId;
    ReplicaDelta removed;
    ASSERT_EQ(replica->removeLocal(old, removed).error, 0);
    const int64_t later = createFile(kRootLocalId, "later.txt");
    // The three earlier changes are named as busy, which leaves the creation of later.txt as the
    // one to go out.
    const PendingChange laterSent = replica->nextChange(std::numeric_limits<int64_t>::max(), {doc, old, local}).value();
    ASSERT_EQ(laterSent.localId, later);
    // f2 is no longer shown, but its deletion is still queued under that identifier. Giving f2 to
    // later.txt would let that deletion remove the new file.
    EXPECT_FALSE(replica->settle(laterSent, *file("f2", kRootContainerItemIdentifier, "later.txt", "2"), false).ok());
    EXPECT_TRUE(replica->deletionQueued("f2"));
    EXPECT_TRUE(replica->pendingChange(later)->created);

    // Removed here while its creation was out, answered with an item shown here: that item is
    // not deleted as what the creation made.
    ASSERT_EQ(replica->removeLocal(later, removed).error, 0);
    ASSERT_TRUE(replica->settle(laterSent, *file("f1", kRootContainerItemIdentifier, "doc.txt", "1"), false).ok());
    EXPECT_FALSE(replica->deletionQueued("f1"));
}

// A change that was handed out is a snapshot. settle has to tell what that snapshot covered from
// what was written afterwards, and keep the second part queued.
TEST_F(QueueTest, EditsMadeWhileAChangeIsWithTheProviderStayQueuedOnTopOfItsAnswer) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "doc.txt", "1")}, 1).ok());
    const int64_t doc = replica->nodeByIdentifier("f1")->localId;
    ASSERT_EQ(replica->contentsChanging(doc, 1, 0).error, 0);
    const PendingChange sent = next();
    // The base is the provider's version the edit started from, which lets the provider notice
    // that someone else has changed the file since.
    EXPECT_EQ(sent.base.contentVersion, "1");
    ASSERT_EQ(replica->contentsChanging(doc, 2, 0).error, 0);  // written again meanwhile

    ASSERT_TRUE(replica->settle(sent, *file("f1", kRootContainerItemIdentifier, "doc.txt", "2"), false).ok());
    const auto still = replica->pendingChange(doc);
    ASSERT_TRUE(still);
    // Just the contents are left to send: the second write changed neither name nor parent.
    EXPECT_EQ(still->fields, ItemFields::contents.rawValue());
    EXPECT_EQ(still->base.contentVersion, "2");  // the next upload builds on what was taken
    // The node keeps a local version although "2" was accepted, because the bytes here already
    // hold the second write.
    EXPECT_EQ(replica->node(doc)->version.contentVersion.rfind(kLocalContentPrefix, 0), 0u);
    // Meanwhile the feed reports the provider's version: the local bytes are not replaced.
    ASSERT_TRUE(replica->applyChanges({file("f1", kRootContainerItemIdentifier, "doc.txt", "2")}, {}, std::nullopt).ok());
    EXPECT_EQ(replica->node(doc)->version.contentVersion.rfind(kLocalContentPrefix, 0), 0u);
}

// The provider kept the sent edit as a conflicted copy and asks for the other version.
TEST_F(QueueTest, AfterALostConflictLaterEditsConflictTooAndARenameShowsTheOtherVersion) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "doc.txt", "1"),
                                                        file("f2", kRootContainerItemIdentifier, "memo.txt", "1"),
                                                        file("f3", kRootContainerItemIdentifier, "plan.txt", "1")}, 1).ok());
    const int64_t doc = replica->nodeByIdentifier("f1")->localId;
    const int64_t memo = replica->nodeByIdentifier("f2")->localId;
    ASSERT_EQ(replica->contentsChanging(doc, 1, 0).error, 0);
    ASSERT_EQ(replica->contentsChanging(memo, 1, 0).error, 0);
    // doc was edited first and comes first. memo is then fetched with doc named as busy, so both
    // edits are out at the same time.
    const PendingChange docSent = next();
    const PendingChange memoSent = replica->nextChange(std::numeric_limits<int64_t>::max(), {doc}).value();
    ASSERT_EQ(memoSent.localId, memo);
    ASSERT_EQ(replica->contentsChanging(doc, 2, 0).error, 0);  // written again meanwhile
    ReplicaDelta renamed;
    ASSERT_EQ(replica->renameLocal(memo, kRootLocalId, "memo-2.txt", false, renamed).error, 0);

    // The last argument says that the conflict was lost: "3" is someone else's contents, and the
    // bytes sent were put aside as a copy.
    ASSERT_TRUE(replica->settle(docSent, *file("f1", kRootContainerItemIdentifier, "doc.txt", "3"), true).ok());
    const auto docNext = replica->pendingChange(doc);
    ASSERT_TRUE(docNext);
    // The second write was made on top of "1". Based on "3", it would pass as a successor of
    // contents the user has never seen.
    EXPECT_EQ(docNext->base.contentVersion, "1");  // not "3", which it would silently replace
    EXPECT_EQ(replica->node(doc)->version.contentVersion.rfind(kLocalContentPrefix, 0), 0u);

    auto delta = replica->settle(memoSent, *file("f2", kRootContainerItemIdentifier, "memo.txt", "3"), true);
    ASSERT_TRUE(delta.ok());
    // memo was only renamed while its edit was out. The edit is dealt with by the copy, so just
    // the name remains to be sent.
    EXPECT_EQ(replica->pendingChange(memo)->fields, ItemFields::filename.rawValue());
    // With no later write to protect, the item can go over to the provider's version, unlike doc
    // above.
    EXPECT_EQ(replica->node(memo)->version.contentVersion, "3");
    EXPECT_FALSE(replica->content(memo));  // fetched again, not the bytes kept as the copy
    // The caller has to hear of it as well, or the old bytes would stay in its cache under the new
    // version.
    EXPECT_NE(std::find(delta->contentsForgotten.begin(), delta->contentsForgotten.end(), memo), delta->contentsForgotten.end());

    // Removed while its edit was out: the deletion must not take a version never seen here.
    const int64_t plan = replica->nodeByIdentifier("f3")->localId;
    ASSERT_EQ(replica->contentsChanging(plan, 1, 0).error, 0);
    const PendingChange planSent = replica->nextChange(std::numeric_limits<int64_t>::max(), {doc, memo}).value();
    ASSERT_EQ(planSent.localId, plan);
    ReplicaDelta removed;
    ASSERT_EQ(replica->removeLocal(plan, removed).error, 0);
    ASSERT_TRUE(replica->settle(planSent, *file("f3", kRootContainerItemIdentifier, "plan.txt", "3"), true).ok());
    // Deleting on "1" lets the provider see that the file has moved on to "3". With "3" as the
    // base, the deletion would remove that version unseen.
    EXPECT_EQ(replica->pendingChange(plan)->base.contentVersion, "1");
}

// Editors often save by writing a new file and renaming it over the old one. For the provider this
// must be an edit of the same document, not a deletion and a creation, or the document would lose
// its identity there.
TEST_F(QueueTest, SavingOverByRenameMakesANewVersionOfTheReplacedFile) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "doc.txt", "4")}, 1).ok());
    const int64_t old = replica->nodeByIdentifier("f1")->localId;
    const int64_t saved = createFile(kRootLocalId, ".doc.txt.swp");
    ReplicaDelta delta;
    ASSERT_EQ(replica->renameLocal(saved, kRootLocalId, "doc.txt", false, delta).error, 0);
    // The old local id is gone and f1 has moved to the file that replaced it, so a program holding
    // the new file open keeps a valid id.
    EXPECT_FALSE(replica->node(old));
    EXPECT_EQ(replica->nodeByIdentifier("f1")->localId, saved);
    const PendingChange change = next();
    EXPECT_EQ(change.localId, saved);
    // The creation queued for .doc.txt.swp has turned into an edit of f1. Its name and parent are
    // those f1 already had, so only the contents go out, based on "4", the version replaced.
    EXPECT_FALSE(change.created);
    EXPECT_EQ(change.fields, ItemFields::contents.rawValue());
    EXPECT_EQ(change.base.contentVersion, "4");
    EXPECT_EQ(names(kRootLocalId), std::vector<std::string>{"doc.txt"});
}

TEST_F(QueueTest, NamesGoOutAsTypedAndAMoveKeepsTheStoredName) {
    // Typed here with look-alikes: the provider gets exactly those characters.
    for (const std::string typed : {"a\xEF\xBC\x8F" "b.txt", "\xEF\xBC\x8E\xEF\xBC\x8E", "\xE2\x90\x80"})
        EXPECT_EQ(replica->node(createFile(kRootLocalId, typed))->filename, typed);
    // Shown under another name (shortened, or set apart from a twin): moved as it is shown,
    // the item keeps the name the provider gave it.
    const std::string longName = std::string(300, 'l') + ".txt";
    // f1 has a name of 304 bytes and is shown shortened. f2 and f3 share a name, so one of them is
    // shown with a number added.
    ASSERT_TRUE(listChildren(*replica, 
        kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "D"), file("f1", kRootContainerItemIdentifier, longName),
                       file("f2", kRootContainerItemIdentifier, "x.txt"), file("f3", kRootContainerItemIdentifier, "x.txt")},
        1).ok());
    const int64_t into = replica->nodeByIdentifier("d1")->localId;
    for (const std::string id : {"f1", "f2", "f3"}) {
        const auto before = replica->nodeByIdentifier(id);
        ReplicaDelta delta;
        // Moves with the shown name, as a file manager would, which knows no other. The replica
        // has to see that this is not a new name the user typed.
        ASSERT_EQ(replica->renameLocal(before->localId, into, before->displayName, false, delta).error, 0);
        EXPECT_EQ(replica->node(before->localId)->filename, before->filename) << id;
        // Only the parent is queued. A filename here would send the shortened or numbered name to
        // the provider and rename the item there.
        EXPECT_EQ(replica->pendingChange(before->localId)->fields, ItemFields::parentItemIdentifier.rawValue()) << id;
    }
}

// What is queued while a change is out builds on the provider's answer only where that answer
// holds what was sent: the edit went through. After a lost conflict, or after a rename whose
// answer carries someone else's edit never seen locally, a later save, write or deletion stays
// on the version seen here, and conflicts rather than replacing the other version.
struct WhileOut {
    const char* name;
    // Decides what the answer's "2" means: after an edit it is the contents that were sent, after
    // a rename it can only come from someone else.
    bool renameOut;  // a rename is out, not an edit
    bool lostConflict;
    // What happens here while the first change is out: another file is renamed over the document,
    // the document is written again, or it is removed.
    enum Then { savedOver, written, removed } then;
    // The content version the change left in the queue must build on: "2" if the answer was taken
    // as the new start, "1" if not.
    const char* base;
};
// Found by GoogleTest through the type's namespace; a failing case is then shown by its name and
// not as raw bytes.
void PrintTo(const WhileOut& c, std::ostream* os) { *os << c.name; }

class ChangeWhileOut : public QueueTest, public ::testing::WithParamInterface<WhileOut> {};

TEST_P(ChangeWhileOut, BuildsOnTheAnswerOnlyWhereItHoldsWhatWasSent) {
    const WhileOut& c = GetParam();
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "doc.txt", "1")}, 1).ok());
    const int64_t doc = replica->nodeByIdentifier("f1")->localId;
    // The answer has to carry the name that was sent, and a file saved over the document has to
    // hit the name it has by then.
    const std::string name = c.renameOut ? "doc-2.txt" : "doc.txt";
    ReplicaDelta delta;
    if (c.renameOut) ASSERT_EQ(replica->renameLocal(doc, kRootLocalId, name, false, delta).error, 0);
    else ASSERT_EQ(replica->contentsChanging(doc, 1, 0).error, 0);
    const PendingChange sent = next();

    int64_t target = doc;
    // The replacing file takes over f1 under its own local id, so the queued change has to be
    // looked for there and not under doc.
    if (c.then == WhileOut::savedOver) {
        target = createFile(kRootLocalId, ".doc.txt.swp");
        ASSERT_EQ(replica->renameLocal(target, kRootLocalId, name, false, delta).error, 0);
    } else if (c.then == WhileOut::written) {
        ASSERT_EQ(replica->contentsChanging(doc, 2, 0).error, 0);
    } else {
        ASSERT_EQ(replica->removeLocal(doc, delta).error, 0);
    }

    // The provider answers with version "2" in each case. Only the kind of change that was out and
    // the lost conflict tell whether those contents are known here.
    ASSERT_TRUE(replica->settle(sent, *file("f1", kRootContainerItemIdentifier, name, "2"), c.lostConflict).ok());
    const auto after = replica->pendingChange(target);
    ASSERT_TRUE(after);
    // Whatever was done meanwhile, the change still concerns the same item at the provider, also
    // when a new file has taken its place.
    EXPECT_EQ(after->identifier, "f1");
    EXPECT_EQ(after->base.contentVersion, c.base);
}

// In the first case the edit sent on "1" came back as "2", so the save builds on "2". In the
// second, "2" belongs to the other side of a conflict and the base stays "1". In the three rename
// cases no contents were sent, so "2" is unknown here and the base stays "1" as well.
INSTANTIATE_TEST_SUITE_P(Answers, ChangeWhileOut,
                         ::testing::Values(WhileOut{"EditWentThroughThenSavedOver", false, false, WhileOut::savedOver, "2"},
                                           WhileOut{"EditLostThenSavedOver", false, true, WhileOut::savedOver, "1"},
                                           WhileOut{"RenameThenSavedOver", true, false, WhileOut::savedOver, "1"},
                                           WhileOut{"RenameThenWritten", true, false, WhileOut::written, "1"},
                                           WhileOut{"RenameThenRemoved", true, false, WhileOut::removed, "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueTest, ItemsRemovedOrReplacedWhileTheirCreationRanAreDeletedAfterwards) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "Box")}, 1).ok());
    const int64_t local = createFile(kRootLocalId, "temp.txt");
    // The creation is on its way from here on, so removing the file can no longer keep it from
    // being made at the provider.
    const PendingChange sent = next();
    ReplicaDelta delta;
    ASSERT_EQ(replica->removeLocal(local, delta).error, 0);
    ASSERT_EQ(replica->removeLocal(replica->nodeByIdentifier("d1")->localId, delta).error, 0);
    EXPECT_FALSE(replica->pendingChange(local));  // nothing to send for it any more
    // The answer is for a file that is gone here. Settling it queues the deletion of f5, since the
    // item would otherwise stay at the provider and come back with the next listing.
    ASSERT_TRUE(replica->settle(sent, *file("f5", kRootContainerItemIdentifier, "temp.txt"), false).ok());
    // Before the folder deletion queued earlier, which would not check the item's version.
    const PendingChange cleanup = next();
    EXPECT_TRUE(cleanup.deleted);
    // The item has no row left to lend its local id, so the deletion is queued under a negative
    // one, which cannot meet a real item's.
    EXPECT_LT(cleanup.localId, 0);
    EXPECT_EQ(cleanup.identifier, "f5");
}

// The order matters because a file cannot be created in a folder the provider has not named yet.
// The ids passed to nextChange stand for items that are busy and have to be left out.
TEST_F(QueueTest, FoldersGoBeforeWhatIsInThemAndWritersHoldFilesBack) {
    ReplicaDelta delta;
    const auto folderNode = replica->createLocal(kRootLocalId, "New", true, 1, 0, delta).node;
    ASSERT_TRUE(folderNode);
    const int64_t inside = createFile(folderNode->localId, "inside.txt");
    const int64_t beside = createFile(kRootLocalId, "beside.txt");
    // The file inside waits for its folder even though the folder is busy.
    EXPECT_EQ(replica->nextChange(1000, {folderNode->localId})->localId, beside);
    // inside.txt is not named as busy itself, yet it does not go out: its folder has no identifier
    // at the provider so far.
    EXPECT_FALSE(replica->nextChange(1000, {folderNode->localId, beside}));
    const PendingChange first = next();
    EXPECT_EQ(first.localId, folderNode->localId);
    ASSERT_TRUE(replica->settle(first, *folder("d7", kRootContainerItemIdentifier, "New"), false).ok());
    // Now that the folder is d7, the file in it has a parent to name and is free to go.
    EXPECT_EQ(replica->nextChange(1000, {beside})->localId, inside);
    // Both files still count, though they were handed out above: taking a change leaves it in the
    // queue until it is settled.
    EXPECT_EQ(replica->queueStatus().pending, 2);
}

// Moved out of a folder, then the folder removed: deleting the folder first would delete the
// moved item with it on the provider's side.
TEST_F(QueueTest, ADeletionWaitsForTheMovesQueuedBeforeIt) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "Old")}, 1).ok());
    const int64_t old = replica->nodeByIdentifier("d1")->localId;
    ASSERT_TRUE(listChildren(*replica, old, {file("f2", "d1", "doc.txt", "1"), folder("d3", "d1", "Notes")}, 1).ok());
    const int64_t doc = replica->nodeByIdentifier("f2")->localId;
    const int64_t notes = replica->nodeByIdentifier("d3")->localId;
    ReplicaDelta delta;
    const auto archive = replica->createLocal(kRootLocalId, "Archive", true, 1, 0, delta).node;
    ASSERT_TRUE(archive);
    ASSERT_EQ(replica->renameLocal(doc, kRootLocalId, "doc.txt", false, delta).error, 0);         // held by a writer
    ASSERT_EQ(replica->renameLocal(notes, archive->localId, "Notes", false, delta).error, 0);  // into a new folder
    // The queue now holds, in this order, the creation of Archive, the move of doc.txt, the move
    // of Notes and the deletion of Old.
    ASSERT_EQ(replica->removeLocal(old, delta).error, 0);

    // With doc and Archive busy, Notes waits for its new folder, and the deletion waits for both
    // moves. Nothing is left to send.
    EXPECT_FALSE(replica->nextChange(1000, {doc, archive->localId}));
    const PendingChange created = next();
    EXPECT_EQ(created.localId, archive->localId);
    ASSERT_TRUE(replica->settle(created, *folder("d4", kRootContainerItemIdentifier, "Archive"), false).ok());
    const auto moved = replica->nextChange(1000, {doc});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->localId, notes);
    // The answer puts Notes under d4, the identifier Archive received just before. This move is
    // done, but that of doc.txt is not.
    ASSERT_TRUE(replica->settle(*moved, *folder("d3", "d4", "Notes"), false).ok());
    EXPECT_FALSE(replica->nextChange(1000, {doc}));  // the writer still holds doc.txt
    const PendingChange docMoved = next();
    EXPECT_EQ(docMoved.localId, doc);
    ASSERT_TRUE(replica->settle(docMoved, *file("f2", kRootContainerItemIdentifier, "doc.txt", "1"), false).ok());
    // Both items are out of Old at the provider, so deleting it can no longer take them along.
    const PendingChange deletion = next();
    EXPECT_TRUE(deletion.deleted);
    EXPECT_EQ(deletion.identifier, "d1");
}

// A file's deletion refused: its folder's deletion must not take it with it.
TEST_F(QueueTest, AQueuedDeletionCanBeWithdrawn) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "Old")}, 1).ok());
    const int64_t old = replica->nodeByIdentifier("d1")->localId;
    ASSERT_TRUE(listChildren(*replica, old, {file("f2", "d1", "doc.txt", "1")}, 1).ok());
    ReplicaDelta delta;
    ASSERT_EQ(replica->removeLocal(replica->nodeByIdentifier("f2")->localId, delta).error, 0);
    // The folder is removed after its file, as a recursive delete does it, so the two deletions
    // are queued in that order.
    ASSERT_EQ(replica->removeLocal(old, delta).error, 0);
    EXPECT_TRUE(replica->deletionQueued("d1"));

    // Taken before the folder's deletion is withdrawn, which is the moment at which the provider
    // would refuse it.
    const PendingChange first = next();
    EXPECT_EQ(first.identifier, "f2");
    EXPECT_EQ(replica->cancelDeletion("d1").value(), true);
    // The second call finds nothing to withdraw. That is reported as false and not as an error, so
    // a caller may ask without checking first.
    EXPECT_EQ(replica->cancelDeletion("d1").value(), false);
    EXPECT_FALSE(replica->deletionQueued("d1"));
    ASSERT_TRUE(replica->settleDeletion(first.localId).ok());
    // The queue is empty: the withdrawn deletion of d1 does not come back once the one before it
    // is settled.
    EXPECT_FALSE(replica->nextChange(1000, {}));
}

// Removed here: neither a listing nor a change page shows it, or what is below it, while its
// deletion waits.
TEST_F(QueueTest, AnItemRemovedHereStaysGoneWhileItsDeletionWaits) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "Site")}, 1).ok());
    const int64_t site = replica->nodeByIdentifier("d1")->localId;
    ASSERT_TRUE(listChildren(*replica, site, {file("f2", "d1", "plan.txt", "1")}, 1).ok());
    ReplicaDelta delta;
    ASSERT_EQ(replica->removeLocal(replica->nodeByIdentifier("f2")->localId, delta).error, 0);
    ASSERT_EQ(replica->removeLocal(site, delta).error, 0);

    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "Site")}, 2).ok());
    // The change page even differs from what was known, with a new name for the folder and a new
    // version of the file. Neither is a reason to show them again.
    ASSERT_TRUE(replica->applyChanges({folder("d1", kRootContainerItemIdentifier, "Old Site"), file("f2", "d1", "plan.txt", "2")},
                                      {}, std::nullopt)
                    .ok());
    EXPECT_TRUE(names(kRootLocalId).empty());
    EXPECT_FALSE(replica->nodeByIdentifier("d1"));
    EXPECT_FALSE(replica->nodeByIdentifier("f2"));
    // The name is free again here although the old folder still exists at the provider, so a new
    // Site can be made at once.
    EXPECT_EQ(replica->createLocal(kRootLocalId, "Site", true, 1, 0, delta).error, 0);
}

// A listing reads the provider's side as it was when it began: what the queue did there
// meanwhile is newer, whichever comes first of its batches and its end.
TEST_F(QueueTest, AListingBegunBeforeTheQueueChangedAnItemNeitherUndoesNorForgetsIt) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("f1", kRootContainerItemIdentifier, "old.txt", "1")}, 1).ok());
    ReplicaDelta delta;
    ASSERT_EQ(replica->removeLocal(replica->nodeByIdentifier("f1")->localId, delta).error, 0);
    const int64_t made = createFile(kRootLocalId, "new.txt");

    // The number taken here marks the point in time. What settles after it is newer than anything
    // this listing reports.
    const int64_t listing = replica->beginListing();  // reads old.txt, not new.txt
    const PendingChange deletion = next();
    EXPECT_EQ(deletion.identifier, "f1");
    // The deletion is done and no longer queued, so it cannot be what keeps old.txt away below.
    // The replica has to remember that it settled during the listing.
    ASSERT_TRUE(replica->settleDeletion(deletion.localId).ok());
    const PendingChange creation = next();
    ASSERT_TRUE(replica->settle(creation, *file("f2", kRootContainerItemIdentifier, "new.txt", "1"), false).ok());
    // The batch still holds old.txt, read before it was deleted. Storing it would bring the file
    // back.
    ASSERT_TRUE(replica->storeListingBatch(kRootLocalId, listing, {file("f1", kRootContainerItemIdentifier, "old.txt", "1")}).ok());
    // new.txt was in no batch, which would normally mean that it is gone. It was created after the
    // listing began, so the end must not forget it.
    ASSERT_TRUE(replica->finishListing(kRootLocalId, listing, 2).ok());
    EXPECT_EQ(names(kRootLocalId), std::vector<std::string>{"new.txt"});
    EXPECT_EQ(replica->nodeByIdentifier("f2")->localId, made);

    // A listing begun after both is taken whole: new.txt is gone from the provider's side.
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {}, 3).ok());
    EXPECT_TRUE(names(kRootLocalId).empty());
}

// Gone from the provider with things made in it here: made again, and what it holds after it.
TEST_F(QueueTest, AFolderMadeAgainGoesOutBeforeWhatIsInItAndAStuckOneHoldsNothingBack) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "Site"),
                                                        file("f3", kRootContainerItemIdentifier, "a.txt", "1"),
                                                        file("f4", kRootContainerItemIdentifier, "b.txt", "1")}, 1).ok());
    const int64_t site = replica->nodeByIdentifier("d1")->localId;
    ASSERT_TRUE(listChildren(*replica, site, {file("f5", "d1", "plan.txt", "1")}, 1).ok());
    const int64_t edited = replica->nodeByIdentifier("f5")->localId;
    // An edit inside the folder is a local change that must not be lost with it; like new.txt
    // below, it has to wait for the new folder.
    ASSERT_EQ(replica->contentsChanging(edited, 1, 0).error, 0);
    const int64_t inside = createFile(site, "new.txt");
    ASSERT_EQ(replica->remakeFolder(site).value(), true);
    EXPECT_FALSE(replica->nodeByIdentifier("d1"));
    EXPECT_EQ(replica->remakeFolder(site).value(), false);  // already on its way
    // The edit and new.txt were queued earlier, yet the folder goes first, because both need it as
    // their parent.
    const PendingChange remade = next();
    EXPECT_EQ(remade.localId, site);
    EXPECT_TRUE(remade.created);

    // Its creation is refused for good: a move into it waits, deletions after it do not.
    ASSERT_TRUE(replica->recordFailure(site, "refused", true).ok());
    ReplicaDelta delta;
    const int64_t a = replica->nodeByIdentifier("f3")->localId;
    ASSERT_EQ(replica->renameLocal(a, site, "a.txt", false, delta).error, 0);
    ASSERT_EQ(replica->removeLocal(replica->nodeByIdentifier("f4")->localId, delta).error, 0);
    // A deletion normally waits for moves queued before it. The move of a.txt cannot go out while
    // its folder is stuck, so the deletion of b.txt passes it and does not wait for good.
    const PendingChange deletion = next();
    EXPECT_TRUE(deletion.deleted);
    EXPECT_EQ(deletion.identifier, "f4");
    ASSERT_TRUE(replica->settleDeletion(deletion.localId).ok());
    EXPECT_FALSE(replica->nextChange(1000, {}));  // new.txt, the edit and the move wait for the folder
    // Held back does not mean dropped: both changes are still recorded and can go out once the
    // folder has been made.
    EXPECT_TRUE(replica->pendingChange(inside));
    EXPECT_TRUE(replica->pendingChange(edited));
}

// A write the database refuses reports it, for each kind of write.
struct RefusedWrite {
    const char* name;
    // The table and the kind of statement the trigger refuses. They must match what `write` does
    // first, or the write would go through and the test would fail.
    const char* table;
    const char* event;
    // Gets the replica and the local id of a file made for the test. Writes that concern no single
    // item ignore the id.
    std::function<Expected<void>(Replica&, int64_t)> write;
};

class RefusedWrites : public QueueTest, public ::testing::WithParamInterface<RefusedWrite> {};

TEST_P(RefusedWrites, AreReported) {
    // A new file has a queued change and a contents record, so the cases for both tables find a
    // row to change.
    const int64_t local = createFile(kRootLocalId, "a.txt");
    replica.reset();
    // A row trigger fires only for rows a statement touches. The ready_at of 5 gives MakeAllReady
    // a change that is not ready yet. RAISE with ABORT then fails the statement and carries the
    // text looked for below.
    sql(std::string("UPDATE changes SET ready_at = 5; CREATE TRIGGER refuse BEFORE ") + GetParam().event + " ON " +
        GetParam().table + " BEGIN SELECT RAISE(ABORT, 'the disk refused'); END");
    open();
    const auto result = GetParam().write(*replica, local);
    ASSERT_FALSE(result.ok());
    // Each write reports the same kind of error, and the database's own message is kept in it, so
    // the cause can be read from the outside.
    EXPECT_TRUE(result.error().is(kCocoaErrorDomain, CocoaErrorCode::fileWriteUnknown));
    EXPECT_NE(result.error().localizedDescription().find("the disk refused"), std::string::npos);
}

// The names come first because they become the test names. SettleDeletion is given the id of a
// creation: any row in the table is enough to make the DELETE meet the trigger.
INSTANTIATE_TEST_SUITE_P(
    Writes, RefusedWrites,
    ::testing::Values(
        RefusedWrite{"RecordFailure", "changes", "UPDATE", [](Replica& r, int64_t id) { return r.recordFailure(id, "x", true); }},
        RefusedWrite{"HoldBack", "changes", "UPDATE", [](Replica& r, int64_t id) { return r.holdBack(id, 9); }},
        RefusedWrite{"MakeAllReady", "changes", "UPDATE", [](Replica& r, int64_t) { return r.makeAllReady(); }},
        RefusedWrite{"SettleDeletion", "changes", "DELETE", [](Replica& r, int64_t id) { return r.settleDeletion(id); }},
        RefusedWrite{"ContentsWritten", "contents", "UPDATE", [](Replica& r, int64_t id) { return r.contentsWritten(id, 3, 1, 0); }},
        RefusedWrite{"TouchContent", "contents", "UPDATE", [](Replica& r, int64_t id) { return r.touchContent(id, 9); }},
        RefusedWrite{"RemoveContent", "contents", "DELETE", [](Replica& r, int64_t id) { return r.removeContent(id); }},
        // The root: a row with no change of its own.
        RefusedWrite{"HoldForWriting", "items", "UPDATE", [](Replica& r, int64_t) { return r.holdForWriting(kRootLocalId); }},
        RefusedWrite{"DropItem", "changes", "DELETE",
                     [](Replica& r, int64_t id) {
                         // dropItem returns a value on success, unlike the others, so only its
                         // error is passed on to fit the common signature.
                         auto dropped = r.dropItem(id);
                         return dropped ? Expected<void>() : Expected<void>(dropped.error());
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueueTest, AReplicaFromBeforeTheQueueGainsIt) {
    replica.reset();
    // Takes the file back to version 1, which had no queue table. The next open has to create it
    // before createFile can queue anything.
    sql("DROP TABLE changes; PRAGMA user_version = 1");
    open();
    const int64_t local = createFile(kRootLocalId, "a.txt");
    EXPECT_EQ(next().localId, local);
    replica.reset();
    open();  // and keeps it across restarts
    // The second open finds the file already migrated. It must leave the table alone, so that the
    // change queued before is still there under the same local id.
    EXPECT_EQ(next().localId, local);
}

}  // namespace
}  // namespace fp::host
