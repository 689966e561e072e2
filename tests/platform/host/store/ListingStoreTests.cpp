// A listing stored batch by batch as the provider reports it, and read back a page at a time.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/framework/ItemTemplate.h"
#include "platform/host/store/Replica.h"
#include "tests/support/TempDir.h"
#include "tests/platform/host/ListChildren.h"

using fp::host::test::listChildren;

namespace fp::host {
namespace {

ItemPtr file(const std::string& id, const std::string& name) {
    return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = kRootContainerItemIdentifier,
                               .filename = name, .contentType = UTType::data(), .itemVersion = {"1", name},
                               .documentSize = 5});
}

ItemPtr folder(const std::string& id, const std::string& name, const std::string& parent = kRootContainerItemIdentifier) {
    return ItemTemplate::make({.itemIdentifier = id, .parentItemIdentifier = parent, .filename = name,
                               .contentType = UTType::folder(), .itemVersion = {"folder", name}});
}

class ListingStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = Replica::open(dir + "/replica.sqlite", "Drive");
        ASSERT_TRUE(r.ok()) << r.error().localizedDescription();
        replica = std::move(*r);
        ASSERT_TRUE(listChildren(*replica, kRootLocalId, {file("a", "a"), file("b", "b"), file("c", "c")}, 1).ok());
    }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& n : replica->children(kRootLocalId)) out.push_back(n.displayName);
        return out;
    }

    wendra::test::TempDir temp{"fp-listing"};
    const std::string dir = temp.path();
    std::unique_ptr<Replica> replica;
};

TEST_F(ListingStore, EachBatchIsKeptAtOnceAndTheEndForgetsWhatNoBatchHeld) {
    const int64_t listing = replica->beginListing();
    ASSERT_TRUE(replica->storeListingBatch(kRootLocalId, listing, {file("a", "a"), file("d", "d")}).ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d"}));  // nothing forgotten yet
    ASSERT_TRUE(replica->storeListingBatch(kRootLocalId, listing, {file("c", "c")}).ok());
    auto end = replica->finishListing(kRootLocalId, listing, 7);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(replica->node(kRootLocalId)->listedAtSeconds, 7);
}

TEST_F(ListingStore, AFailedListingKeepsWhatItStoredAndForgetsNothing) {
    const int64_t failed = replica->beginListing();
    ASSERT_TRUE(replica->storeListingBatch(kRootLocalId, failed, {file("d", "d")}).ok());
    ASSERT_TRUE(replica->dropListing(failed).ok());
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(replica->node(kRootLocalId)->listedAtSeconds, 1);
    // A later listing is not confused by what the dropped one saw.
    const int64_t next = replica->beginListing();
    ASSERT_TRUE(replica->storeListingBatch(kRootLocalId, next, {file("b", "b")}).ok());
    ASSERT_TRUE(replica->finishListing(kRootLocalId, next, 2).ok());
    EXPECT_EQ(names(), std::vector<std::string>{"b"});
}

TEST_F(ListingStore, ChildrenComeBackInPagesOfLocalIds) {
    std::vector<std::string> seen;
    int64_t after = 0;
    for (;;) {
        const auto page = replica->childrenAfter(kRootLocalId, after, 2);
        for (const auto& n : page) seen.push_back(n.displayName);
        if (page.size() < 2) break;
        after = page.back().localId;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
}

// The top level comes to show the contents of one of its folders: that folder's own listing,
// late, reports its children under the top level and must not pull them back below it (the
// top level's listing then forgets the folder, and with it all that is below it).
TEST_F(ListingStore, AListingDoesNotTakeItemsItsProviderPlacesElsewhere) {
    ASSERT_TRUE(listChildren(*replica, kRootLocalId, {folder("s", "Studio")}, 1).ok());
    const int64_t studio = replica->child(kRootLocalId, "Studio")->localId;
    ASSERT_TRUE(listChildren(*replica, studio, {folder("t", "Templates", "s")}, 1).ok());

    const int64_t top = replica->beginListing();
    ASSERT_TRUE(replica->storeListingBatch(kRootLocalId, top, {folder("t", "Templates")}).ok());
    ASSERT_TRUE(listChildren(*replica, studio, {folder("t", "Templates")}, 2).ok());
    ASSERT_TRUE(replica->finishListing(kRootLocalId, top, 2).ok());
    EXPECT_EQ(names(), std::vector<std::string>{"Templates"});
}

}  // namespace
}  // namespace fp::host
