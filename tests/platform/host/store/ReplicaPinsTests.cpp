// What the replica keeps of pins: inherited by what is below, surviving reopening and an
// older replica's migration, kept out of eviction, and what keeping them still takes.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "platform/framework/ItemTemplate.h"
#include "platform/host/store/Replica.h"
#include "tests/support/TempDir.h"
#include "tests/platform/host/ListChildren.h"

using fp::host::test::listChildren;

namespace fp::host {
namespace {

// The version pairs `version`, the content part, with the name as its second part, so a newer
// content version can be reported without a rename. The size of 5 matches the one the tests give
// to recordContent.
ItemPtr file(const std::string& id, const std::string& parent, const std::string& name, const std::string& version = "1") {
    return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = parent, .filename = name,
                               .contentType = UTType::data(), .itemVersion = {version, name}, .documentSize = 5});
}

ItemPtr folder(const std::string& id, const std::string& parent, const std::string& name) {
    return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = parent, .filename = name,
                               .contentType = UTType::folder(), .itemVersion = {"folder", name}});
}

// Each test starts from the same small tree, with Docs, Other and Docs/a.txt stored by listings.
// The tests then address items by provider identifier through id(), since local ids are given out
// by the replica.
class ReplicaPinsTest : public ::testing::Test {
protected:
    void SetUp() override {
        open();
        // Docs/{a.txt, Inner/b.txt}, Other/c.txt
        ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("d1", kRootContainerItemIdentifier, "Docs"),
                                                            folder("d2", kRootContainerItemIdentifier, "Other")}, 100).ok());
        docs = id("d1");
        ASSERT_TRUE(listChildren(*replica, docs, {file("f1", "d1", "a.txt"), folder("d3", "d1", "Inner")}, 100).ok());
        ASSERT_TRUE(listChildren(*replica, id("d2"), {file("f3", "d2", "c.txt")}, 100).ok());
        // Looked up only now because d3 got its local id from the listing of Docs just above.
        inner = id("d3");
        // Inner is never listed: b.txt arrives through the change feed.
        ASSERT_TRUE(replica->applyChanges({file("f2", "d3", "b.txt")}, {}, std::nullopt).ok());
    }
    // Closes the old replica before opening the file again, so what a test reads afterwards comes
    // from the database and not from memory.
    void open() {
        replica.reset();
        auto r = Replica::open(dir + "/replica.sqlite", "Drive");
        ASSERT_TRUE(r.ok()) << r.error().localizedDescription();
        replica = std::move(*r);
    }
    // Runs on a connection of its own, beside Replica. The test that uses it closes the replica
    // first and opens it again afterwards, so that the altered schema is what opening finds.
    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/replica.sqlite").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    int64_t id(const std::string& identifier) { return replica->nodeByIdentifier(identifier).value().localId; }
    // Keeps the order of contentsByAge, which is oldest first, so tests can compare order as well
    // as membership.
    std::vector<int64_t> evictable() {
        std::vector<int64_t> out;
        for (const auto& r : replica->contentsByAge()) out.push_back(r.localId);
        return out;
    }

    // The order of these members matters: dir is built from temp, and destruction runs backwards,
    // so the replica closes before its directory goes.
    wendra::test::TempDir temp{"fp-pins"};
    const std::string dir = temp.path();
    std::unique_ptr<Replica> replica;
    int64_t docs = 0, inner = 0;
};

TEST_F(ReplicaPinsTest, APinCoversWhatIsBelowAndSurvivesReopening) {
    ASSERT_TRUE(replica->pin(docs).ok());
    open();
    for (const char* below : {"d1", "f1", "d3", "f2"}) EXPECT_TRUE(replica->isPinned(id(below))) << below;
    for (const char* outside : {"d2", "f3"}) EXPECT_FALSE(replica->isPinned(id(outside))) << outside;
    EXPECT_FALSE(replica->isPinned(kRootLocalId));
    // f2 lies two levels below the pin (Docs, Inner, b.txt), so the answer comes from its
    // ancestors and not from a pin of its own.
    EXPECT_EQ(replica->pinnedAncestor(id("f2")), docs);

    // A file arriving later below the pin is covered too.
    ASSERT_TRUE(replica->applyChanges({file("f4", "d3", "new.txt")}, {}, std::nullopt).ok());
    EXPECT_TRUE(replica->isPinned(id("f4")));
    EXPECT_EQ(replica->path(id("f4")), "Docs/Inner/new.txt");
    EXPECT_EQ(replica->nodeAtPath("Docs/Inner/new.txt")->localId, id("f4"));
    EXPECT_EQ(replica->nodeAtPath("")->localId, kRootLocalId);
    EXPECT_FALSE(replica->nodeAtPath("Docs/missing.txt").has_value());
    // a.txt is a file, so a path leading through it finds nothing, just as a missing name does.
    EXPECT_FALSE(replica->nodeAtPath("Docs/a.txt/x").has_value());

    ASSERT_TRUE(replica->pin(inner).ok());
    EXPECT_EQ(replica->pinnedAncestor(id("f2")), inner) << "the nearest pin";
    // Two pins are gone at once, the one on Docs and the one on Inner below it. Had Inner's
    // stayed, b.txt would still be pinned after this.
    auto removed = replica->unpin(docs);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, 2) << "the pins at and below";
    EXPECT_FALSE(replica->isPinned(id("f2")));
    EXPECT_TRUE(replica->pins().empty());
}

TEST_F(ReplicaPinsTest, AReplicaFromBeforePinsGainsThem) {
    ASSERT_TRUE(replica->recordContent({id("f1"), "1", 5, 1}).ok());
    replica.reset();
    // The table and the version number go together: the lower version makes the next open add what
    // is missing.
    sql("DROP TABLE pins; PRAGMA user_version = 3");
    open();
    EXPECT_EQ(replica->node(id("f1"))->filename, "a.txt");
    EXPECT_EQ(evictable(), std::vector<int64_t>{id("f1")});
    ASSERT_TRUE(replica->pin(docs).ok());
    EXPECT_TRUE(replica->isPinned(id("f1")));
}

TEST_F(ReplicaPinsTest, EvictionSkipsPinnedContentsAndTheWorkListsWhatIsMissing) {
    ASSERT_TRUE(replica->recordContent({id("f1"), "1", 5, 1}).ok());
    ASSERT_TRUE(replica->recordContent({id("f3"), "1", 5, 2}).ok());
    ASSERT_TRUE(replica->pin(docs).ok());
    // f1 has the older contents (1 against 2) and would come first, but it is below the pin.
    EXPECT_EQ(evictable(), std::vector<int64_t>{id("f3")});

    auto work = replica->pinnedWork();
    // Docs was listed in SetUp and is not work any more. Inner is known only as an entry of Docs,
    // so what it holds is still to be asked for.
    EXPECT_EQ(work.unlistedFolders, std::vector<int64_t>{inner});
    EXPECT_EQ(work.missingFiles, std::vector<int64_t>{id("f2")});
    // A newer version makes the cached bytes stale: the file is wanted again.
    ASSERT_TRUE(replica->applyChanges({file("f1", "d1", "a.txt", "2")}, {}, std::nullopt).ok());
    ASSERT_TRUE(replica->recordContent({id("f2"), "1", 5, 3}).ok());
    work = replica->pinnedWork();
    EXPECT_EQ(work.missingFiles, std::vector<int64_t>{id("f1")});

    ASSERT_TRUE(replica->unpin(docs).ok());
    // f1 is absent although nothing pins it now, because version 2 dropped its cached bytes. The
    // other two follow by age, 2 before 3.
    EXPECT_EQ(evictable(), (std::vector<int64_t>{id("f3"), id("f2")}));
    EXPECT_TRUE(replica->pinnedWork().empty());
}

TEST_F(ReplicaPinsTest, ContentsBelowTellUnsentChangesAsEvictionSeesThem) {
    ASSERT_TRUE(replica->recordContent({id("f1"), "1", 5, 1}).ok());
    ASSERT_TRUE(replica->recordContent({id("f2"), "1", 5, 2}).ok());
    ASSERT_TRUE(replica->recordContent({id("f3"), "1", 5, 3}).ok());
    // Marks b.txt as being written here, which makes its cached bytes the only copy of that edit.
    const auto changing = replica->contentsChanging(id("f2"), 1000, 0);
    ASSERT_EQ(changing.error, 0);
    ReplicaDelta delta;
    const auto renamed = replica->renameLocal(id("f3"), id("d2"), "renamed.txt", false, delta);
    ASSERT_EQ(renamed.error, 0);
    std::map<int64_t, bool> unsent;
    for (const auto& c : replica->contentsBelow(kRootLocalId)) unsent[c.record.localId] = c.unsent;
    // A rename alone counts as unsent too, although the bytes of f3 are still those of version 1.
    EXPECT_EQ(unsent, (std::map<int64_t, bool>{{id("f1"), false}, {id("f2"), true}, {id("f3"), true}}));
    EXPECT_EQ(evictable(), std::vector<int64_t>{id("f1")}) << "the size limit keeps what freeing space keeps";
}

}  // namespace
}  // namespace fp::host
