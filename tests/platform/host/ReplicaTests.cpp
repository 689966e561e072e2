/*
 * Runs a Replica against a real SQLite file in a temporary folder and checks how listings, change
 * batches and recorded contents alter its tree. Items go in through replaceChildren, which takes a
 * folder's listing, or applyChanges, which takes updates, deletions and an optional anchor; the
 * tests then read nodes back and inspect the returned delta. Provider identifiers are strings, but
 * folders and contents are addressed by local ids, so a node must be looked up before anything can
 * be listed beneath it.
 */
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "framework/ItemTemplate.h"
#include "host/Replica.h"

namespace fp::host {
namespace {

// The name doubles as the second part of the item version, so a rename alters the version even
// while `version` stays "1".
ItemPtr file(const std::string& id, const std::string& parent, const std::string& name, const std::string& version = "1") {
    return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = parent, .filename = name,
                               .contentType = UTType::data(), .itemVersion = {version, name}, .documentSize = 5});
}

ItemPtr folder(const std::string& id, const std::string& parent, const std::string& name) {
    return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = parent, .filename = name,
                               .contentType = UTType::folder(), .itemVersion = {"folder", name}});
}

// The database outlives the Replica object, so resetting it and calling open() again shows what
// really reached the disk.
class ReplicaTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so this must be a writable array, not a pointer to a
        // literal.
        char pattern[] = "/tmp/fp-replica-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        open();
    }
    void TearDown() override {
        replica.reset();
        std::filesystem::remove_all(dir);
    }
    void open() {
        replica.reset();
        auto r = Replica::open(dir + "/replica.sqlite", "Drive");
        ASSERT_TRUE(r.ok()) << r.error().localizedDescription();
        replica = std::move(*r);
    }
    // Edits the database over a connection of its own, past the Replica's rules. Both callers
    // reset the replica first, so the edit does not compete with an open one.
    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/replica.sqlite").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    std::vector<std::string> names(int64_t parent) {
        std::vector<std::string> out;
        for (const auto& n : replica->children(parent)) out.push_back(n.displayName);
        return out;
    }

    std::string dir;
    std::unique_ptr<Replica> replica;
};

TEST_F(ReplicaTest, ListingsAnchorAndContentsSurviveReopening) {
    ASSERT_TRUE(replica->replaceChildren(kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "Docs")}, 100).ok());
    const auto docs = replica->child(kRootLocalId, "Docs");
    ASSERT_TRUE(docs);
    ASSERT_TRUE(replica->replaceChildren(docs->localId, {file("f1", "d1", "a.txt")}, 100).ok());
    // A batch without items still stores its anchor.
    ASSERT_TRUE(replica->applyChanges({}, {}, SyncAnchor("42")).ok());
    const auto a = replica->child(docs->localId, "a.txt");
    ASSERT_TRUE(a);
    ASSERT_FALSE(replica->recordContent({a->localId, "1", 5, 7}));

    open();
    EXPECT_EQ(replica->anchor(), SyncAnchor("42"));
    const auto again = replica->nodeByIdentifier("f1");
    ASSERT_TRUE(again);
    // The contents record is looked up by local id, so a new id after reopening would orphan it.
    EXPECT_EQ(again->localId, a->localId);
    EXPECT_EQ(again->parentId, docs->localId);
    EXPECT_EQ(again->size, 5);
    // 100 is the last argument of the listing of Docs above.
    EXPECT_EQ(replica->node(docs->localId)->listedAt, 100);
    ASSERT_TRUE(replica->content(a->localId));
    EXPECT_EQ(replica->content(a->localId)->contentVersion, "1");
}

TEST_F(ReplicaTest, ANewerSchemaIsRefusedNotDamaged) {
    replica.reset();
    sql("PRAGMA user_version = 99");
    auto r = Replica::open(dir + "/replica.sqlite", "Drive");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().localizedDescription().find("newer"), std::string::npos);
}

TEST_F(ReplicaTest, DuplicateNamesStayVisibleAndKeepTheirNames) {
    auto delta = replica->replaceChildren(
        kRootLocalId, {file("f1", kRootContainerItemIdentifier, "x.txt"), file("f2", kRootContainerItemIdentifier, "x.txt"),
                       file("f3", kRootContainerItemIdentifier, "x (2).txt")}, 1);
    ASSERT_TRUE(delta.ok());
    // f1 takes "x.txt" and f2 becomes "x (2).txt". That is f3's real name, so f3 in turn gets a
    // suffix: "x (2) (2).txt". Children come sorted, and a space sorts before a dot, hence this
    // order.
    EXPECT_EQ(names(kRootLocalId), (std::vector<std::string>{"x (2) (2).txt", "x (2).txt", "x.txt"}));
    // A rename of the first frees "x.txt" but the second keeps its name: nothing moves under the user.
    ASSERT_TRUE(replica->applyChanges({file("f1", kRootContainerItemIdentifier, "y.txt")}, {}, std::nullopt).ok());
    EXPECT_EQ(replica->nodeByIdentifier("f2")->displayName, "x (2).txt");
    EXPECT_EQ(replica->nodeByIdentifier("f1")->displayName, "y.txt");
}

TEST_F(ReplicaTest, AListingForgetsWhatItNoLongerHoldsWithEverythingBelow) {
    ASSERT_TRUE(replica->replaceChildren(kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "A"),
                                                        file("f1", kRootContainerItemIdentifier, "b")}, 1).ok());
    const auto a = replica->nodeByIdentifier("d1");
    ASSERT_TRUE(replica->replaceChildren(a->localId, {file("f2", "d1", "inner")}, 1).ok());
    const auto inner = replica->nodeByIdentifier("f2");
    ASSERT_FALSE(replica->recordContent({inner->localId, "1", 5, 1}));

    // The second listing lacks d1, so d1 goes and takes f2 with it, though no call names f2.
    auto delta = replica->replaceChildren(kRootLocalId, {file("f1", kRootContainerItemIdentifier, "b")}, 2);
    ASSERT_TRUE(delta.ok());
    EXPECT_FALSE(replica->nodeByIdentifier("d1"));
    EXPECT_FALSE(replica->nodeByIdentifier("f2"));
    EXPECT_EQ(delta->contentsForgotten, std::vector<int64_t>{inner->localId});
    // The pair is the parent's local id and the entry's name. Just the top of the removed subtree
    // is reported, with no pair for "inner".
    EXPECT_EQ(delta->entries, (std::vector<std::pair<int64_t, std::string>>{{kRootLocalId, "A"}}));
}

TEST_F(ReplicaTest, ANewContentVersionDropsTheCachedContents) {
    ASSERT_TRUE(replica->replaceChildren(kRootLocalId, {file("f1", kRootContainerItemIdentifier, "a", "1")}, 1).ok());
    const auto a = replica->nodeByIdentifier("f1");
    ASSERT_FALSE(replica->recordContent({a->localId, "1", 5, 1}));
    auto same = replica->applyChanges({file("f1", kRootContainerItemIdentifier, "a", "1")}, {}, std::nullopt);
    ASSERT_TRUE(same.ok());
    EXPECT_TRUE(same->contentsForgotten.empty());
    // The name is unchanged, so the version goes from {"1", "a"} to {"2", "a"}. The first part
    // alone makes the recorded contents stale.
    auto newer = replica->applyChanges({file("f1", kRootContainerItemIdentifier, "a", "2")}, {}, SyncAnchor("7"));
    ASSERT_TRUE(newer.ok());
    EXPECT_EQ(newer->contentsForgotten, std::vector<int64_t>{a->localId});
    EXPECT_EQ(newer->contentsChanged, std::vector<int64_t>{a->localId});
    EXPECT_FALSE(replica->content(a->localId));
}

TEST_F(ReplicaTest, ItemsUnderUnknownFoldersAreNotShownAndMovesThereHideThem) {
    ASSERT_TRUE(replica->replaceChildren(kRootLocalId, {file("f1", kRootContainerItemIdentifier, "a")}, 1).ok());
    // No listing ever brought in "d-unknown", so neither item has a folder to hang on. f9 is not
    // stored, and f1 is taken out rather than left at its old place.
    ASSERT_TRUE(replica->applyChanges({file("f9", "d-unknown", "z"), file("f1", "d-unknown", "a")}, {}, std::nullopt).ok());
    EXPECT_FALSE(replica->nodeByIdentifier("f9"));
    EXPECT_FALSE(replica->nodeByIdentifier("f1"));
}

TEST_F(ReplicaTest, LocalChangesAreNeverForgotten) {
    ASSERT_TRUE(replica->replaceChildren(kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "A")}, 1).ok());
    const auto a = replica->nodeByIdentifier("d1");
    ASSERT_TRUE(replica->replaceChildren(a->localId, {file("f2", "d1", "edited")}, 1).ok());
    replica.reset();
    sql("UPDATE items SET local_state = 1 WHERE identifier = 'f2'");
    open();
    // Three ways of forgetting follow: a deletion of d1, an empty listing of the root, and a
    // re-import. f2 must outlast them, and d1 with it, since f2 would otherwise lose its parent.
    ASSERT_TRUE(replica->applyChanges({}, {"d1"}, std::nullopt).ok());
    ASSERT_TRUE(replica->replaceChildren(kRootLocalId, {}, 2).ok());
    auto folders = replica->forgetForReimport();
    ASSERT_TRUE(folders.ok());
    EXPECT_TRUE(replica->nodeByIdentifier("f2"));
    EXPECT_TRUE(replica->nodeByIdentifier("d1"));
    EXPECT_FALSE(replica->anchor());
}

}  // namespace
}  // namespace fp::host
