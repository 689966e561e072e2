/*
 * Tests the item template and the option sets used with items. An item is copied through
 * ItemProperties::of(), one property is changed, and the rest must arrive unchanged in a new
 * template. The other tests pin the defaults of a nearly empty template and the numeric values of
 * the option bits.
 */
#include <gtest/gtest.h>

#include "platform/framework/ItemFields.h"
#include "platform/framework/ItemTemplate.h"

namespace {

// A property has to be set on the original and compared at the end for a loss in of() to show, so
// a new property needs a line in both places.
TEST(ItemTemplate, CopiesEveryPropertyOfAnotherItem) {
    const fp::Date when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
    fp::ItemPtr original = fp::ItemTemplate::make({
        .itemIdentifier = "f:7",
        .parentItemIdentifier = "d:3",
        .filename = "a.txt",
        .contentType = fp::UTType("text/plain"),
        .capabilities = fp::ItemCapabilities::reading,
        .itemVersion = {"12", "a.txt|3|0|edit"},
        .documentSize = 42,
        .creationDate = when,
        .contentModificationDate = when,
        .userInfo = fp::UserInfo{{"file", true}, {"locked", false}},
    });

    fp::ItemProperties copy = fp::ItemProperties::of(*original);
    copy.filename = "b.txt";
    fp::ItemTemplate renamed(copy);

    EXPECT_EQ(renamed.itemIdentifier(), "f:7");
    EXPECT_EQ(renamed.parentItemIdentifier(), "d:3");
    EXPECT_EQ(renamed.filename(), "b.txt");
    EXPECT_EQ(renamed.contentType(), fp::UTType("text/plain"));
    EXPECT_EQ(renamed.capabilities(), fp::ItemCapabilities::reading);
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(renamed.itemVersion(), (fp::ItemVersion{"12", "a.txt|3|0|edit"}));
    EXPECT_EQ(renamed.documentSize(), 42);
    EXPECT_EQ(renamed.creationDate(), when);
    EXPECT_EQ(renamed.contentModificationDate(), when);
    EXPECT_EQ(renamed.userInfo(), (fp::UserInfo{{"file", true}, {"locked", false}}));
}

// Only the filename is given; the optional properties must then be empty, not zero or blank
// values.
TEST(ItemTemplate, DefaultsToRootParentAndNoOptionalProperties) {
    fp::ItemTemplate t({.filename = "New Folder"});
    EXPECT_EQ(t.parentItemIdentifier(), fp::kRootContainerItemIdentifier);
    EXPECT_FALSE(t.contentType());
    EXPECT_FALSE(t.documentSize());
    EXPECT_FALSE(t.creationDate());
    EXPECT_FALSE(t.userInfo());
}

TEST(OptionSets, HaveTheHostBitValues) {
    using C = fp::ItemCapabilities;
    // 47 is 1 + 2 + 4 + 8 + 32; the missing 16 is trashing, checked next.
    EXPECT_EQ((C::reading | C::writing | C::reparenting | C::renaming | C::deleting).rawValue(), 47u);
    EXPECT_EQ(C::trashing.rawValue(), 16u);
    using F = fp::ItemFields;
    F changed = F::filename | F::parentItemIdentifier;
    EXPECT_EQ(changed.rawValue(), 6u);
    EXPECT_TRUE(changed.contains(F::filename));
    EXPECT_FALSE(changed.contains(F::contents));
    // Only filename is in both sets, and one shared bit is enough to make the result non-empty.
    EXPECT_FALSE((changed & (F::contents | F::filename)).empty());
    EXPECT_EQ(changed - F::filename, F::parentItemIdentifier);
    EXPECT_TRUE((changed & F::contents).empty());
    EXPECT_EQ(F::contents.rawValue(), 1u);
}

}  // namespace
