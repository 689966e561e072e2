/*
 * Checks which downloaded contents stay on disk when a limit of 10 bytes is set, with the replica
 * as the record of what is held. A download is adopted into the cache, opened, and given back by
 * closing the descriptor and calling release. Each download is 6 bytes, so one fits and two do
 * not, and the tests can tell which one goes. Contents that are open or hold an unsent change stay
 * even beyond the limit. The last test follows the replica's own running total, which has to agree
 * with every change made to the contents.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/framework/ItemTemplate.h"
#include "platform/host/cache/ContentCache.h"
#include "tests/support/TempDir.h"
#include "tests/platform/host/ListChildren.h"

using fp::host::test::listChildren;

namespace fp::host {
namespace {

class ContentCacheTest : public ::testing::Test {
protected:
    // The items have to be listed in the replica before a test asks for their local ids, as those
    // come from the replica's rows.
    void SetUp() override {
        auto r = Replica::open(dir + "/replica.sqlite", "Drive");
        ASSERT_TRUE(r.ok());
        replica = std::move(*r);
        std::vector<ItemPtr> items;
        for (const char* id : {"a", "b", "c"})
            items.push_back(ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = kRootContainerItemIdentifier,
                                                .filename = id, .contentType = UTType::data(), .itemVersion = {"1", id}}));
        ASSERT_TRUE(listChildren(*replica, kRootLocalId, items, 1).ok());
        auto c = ContentCache::open(dir + "/contents", *replica, 10);
        ASSERT_TRUE(c.ok());
        cache = std::move(*c);
    }
    int64_t id(const char* identifier) { return replica->nodeByIdentifier(identifier)->localId; }
    // Downloads 6 bytes for `identifier`, adopts them and opens them once.
    int fetch(const char* identifier) {
        // The caller owns the descriptor returned, and has to close it and then call release, or
        // the contents still count as open and cannot be evicted. It is -1 when opening failed.
        const std::string path = dir + "/download-" + identifier;
        std::ofstream(path) << "123456";
        EXPECT_TRUE(cache->adopt(id(identifier), "1", path).ok());
        auto fd = cache->openMaterialized(id(identifier), "1");
        EXPECT_TRUE(fd);
        return fd.value_or(-1);
    }
    // This asks the replica's record, not the disk, so tests that care about the file itself check
    // pathOf as well.
    bool materialized(const char* identifier) { return replica->content(id(identifier)).has_value(); }

    wendra::test::TempDir temp{"fp-cache"};
    // Initialized from temp, which therefore has to be declared first.
    const std::string dir = temp.path();
    // Declared before the cache opened on it, so that it is destroyed after the cache.
    std::unique_ptr<Replica> replica;
    std::unique_ptr<ContentCache> cache;
};

TEST_F(ContentCacheTest, EvictsLeastRecentlyUsedButNeverWhatIsOpen) {
    int a = fetch("a");
    ::close(a);
    cache->release(id("a"));
    int b = fetch("b");  // 12 bytes > 10: "a" is closed and oldest, so it goes
    EXPECT_FALSE(materialized("a"));
    EXPECT_FALSE(std::filesystem::exists(cache->pathOf(id("a"))));
    int c = fetch("c");  // "b" is still open, so both stay beyond the limit for now
    EXPECT_TRUE(materialized("b"));
    EXPECT_TRUE(materialized("c"));
    ::close(b);
    cache->release(id("b"));
    // Release checks the limit again: 12 bytes are held and "b" is now closed, so it goes, and the
    // 6 bytes of "c" remain.
    EXPECT_FALSE(materialized("b"));
    EXPECT_TRUE(materialized("c"));
    ::close(c);
    cache->release(id("c"));
    EXPECT_TRUE(materialized("c"));  // 6 bytes fit
}

TEST_F(ContentCacheTest, AnotherVersionIsNotServedAndStrayFilesAreRemovedAtOpen) {
    int a = fetch("a");
    ::close(a);
    cache->release(id("a"));
    // Version "1" is held, so asking for "2" gives nothing rather than outdated bytes.
    EXPECT_FALSE(cache->openMaterialized(id("a"), "2"));
    std::ofstream(dir + "/contents/stray") << "x";
    // A plain number looks like a local id, but no contents are recorded for it, so the form of a
    // name does not save a file.
    std::ofstream(dir + "/contents/999") << "x";
    // The sweep happens in open, so the first cache is closed and a second one opened on the same
    // folder and replica.
    cache.reset();
    auto c = ContentCache::open(dir + "/contents", *replica, 10);
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(std::filesystem::exists(dir + "/contents/stray"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/contents/999"));
    EXPECT_TRUE(std::filesystem::exists((*c)->pathOf(id("a"))));
}

TEST_F(ContentCacheTest, EvictionBeyondTheLimitKeepsWhatHoldsAChangeNotSentYet) {
    struct Case {
        const char* name;
        const char* identifier;
        std::function<int(Replica&, int64_t)> change;  // errno
    };
    const Case cases[] = {
        {"contents written here", "a", [](Replica& r, int64_t id) { return r.contentsChanging(id, 1000, 0).error; }},
        // Should the provider lose the item meanwhile, its creation again needs these bytes.
        {"renamed here", "b", [](Replica& r, int64_t id) {
             // A rename leaves the bytes alone, yet it is a change to send, and that is enough to
             // keep them.
             ReplicaDelta delta;
             return r.renameLocal(id, kRootLocalId, "renamed", false, delta).error;
         }},
    };
    // Changed while open, so that nothing goes before the change is made.
    std::vector<int> open;
    for (const auto& c : cases) open.push_back(fetch(c.identifier));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_EQ(cases[i].change(*replica, id(cases[i].identifier)), 0);
        // Without a pending change on record, the contents staying would say nothing about the
        // rule tested here.
        ASSERT_TRUE(replica->pendingChange(id(cases[i].identifier)));
        ::close(open[i]);
        cache->release(id(cases[i].identifier));
    }
    // 18 bytes > 10: only the clean file can go, and does once closed.
    const int clean = fetch("c");
    ::close(clean);
    cache->release(id("c"));
    EXPECT_FALSE(materialized("c"));
    // The two kept files take 12 bytes, still above 10: the limit gives way to changes not sent
    // yet.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(materialized(c.identifier));
        EXPECT_TRUE(std::filesystem::exists(cache->pathOf(id(c.identifier))));
    }
}

TEST_F(ContentCacheTest, TheTotalSizeFollowsEveryWayContentsChange) {
    const auto sum = [&] {
        int64_t total = 0;
        for (const char* i : {"a", "b", "c"})
            if (auto c = replica->content(id(i))) total += c->size;
        return total;
    };
    ASSERT_TRUE(replica->recordContent({id("a"), "1", 6, 1}).ok());
    ASSERT_TRUE(replica->recordContent({id("b"), "1", 3, 2}).ok());
    ASSERT_TRUE(replica->recordContent({id("b"), "1", 4, 3}).ok());  // recorded again
    // Recording "b" again replaces its 3 bytes with 4, so the total is 6 + 4 = 10; adding them up
    // would give 13.
    EXPECT_EQ(replica->totalContentSize(), 10);
    ASSERT_EQ(replica->contentsChanging(id("a"), 1000, 0).error, 0);
    ASSERT_TRUE(replica->contentsWritten(id("a"), 9, 1000, 0).ok());
    // The 9 bytes written replace the 6 of "a", and "b" still has 4, which makes 13.
    EXPECT_EQ(replica->totalContentSize(), 13);
    // The provider no longer lists "b": its row goes, and its contents with it.
    const auto kept = ItemTemplate::make({.itemIdentifier = "a", .parentItemIdentifier = kRootContainerItemIdentifier,
                                          .filename = "a", .contentType = UTType::data(), .itemVersion = {"1", "a"}});
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {kept}, 2).ok());
    EXPECT_FALSE(replica->nodeByIdentifier("b"));
    // Losing the row of "b" takes its 4 bytes off: 13 - 4 = 9.
    EXPECT_EQ(replica->totalContentSize(), 9);
    ASSERT_TRUE(replica->removeContent(id("a")).ok());
    EXPECT_EQ(replica->totalContentSize(), 0);
    ASSERT_TRUE(replica->recordContent({id("a"), "1", 5, 4}).ok());
    // Counted again from the table by the next process.
    cache.reset();
    // The replica is closed after the cache and opened again from the same database, so the total
    // cannot come from memory.
    replica.reset();
    auto r = Replica::open(dir + "/replica.sqlite", "Drive");
    ASSERT_TRUE(r.ok());
    replica = std::move(*r);
    EXPECT_EQ(replica->totalContentSize(), 5);
    EXPECT_EQ(sum(), 5);
}

}  // namespace
}  // namespace fp::host
