// The order of the queue as a table: what is out, the queue in order (with where each item
// stands), and which change goes next, if any.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/queue/rules/ChangeOrder.h"

namespace fp::host {
namespace {

// The constants differ just in the flags they set, and kEdit sets none. It is the plain change the
// rows use to show that something may still go while names or deletions are held back.
constexpr OrderedChange kEdit{};
constexpr OrderedChange kCreation{.created = true};
constexpr OrderedChange kDeletion{.deleted = true};
// Both flags are set, unlike kDeletion. The table expects this one to hold back the whole queue
// beside a single edit that is out, where a waiting kDeletion with an edit behind it lets the edit
// go.
constexpr OrderedChange kFolderDeletion{.deleted = true, .folderDeletion = true};
constexpr OrderedChange kMove{.move = true};
constexpr OrderedChange kRename{.rename = true};

struct Queued {
    QueuedChange change;
    // Kept outside the change because the rules take it as a separate argument, and pick() hands
    // it over when asked.
    ItemPlace place = ItemPlace::ready;
};

// These builders set at most one flag on the queue entry and leave the place at ready, so a row
// that fails points at one condition.
Queued ready(OrderedChange c) { return {{.change = c}}; }
Queued waiting(OrderedChange c) { return {{.change = c, .waiting = true}}; }
Queued written(OrderedChange c) { return {{.change = c, .writing = true}}; }
Queued outNow(OrderedChange c) { return {{.change = c, .out = true}}; }
Queued at(OrderedChange c, ItemPlace place) { return {{.change = c}, place}; }
// Wrapped in an optional to fit OrderCase::out, where an empty entry stands for a change saved
// over while out.
std::optional<ChangeOut> sent(OrderedChange c) { return ChangeOut{c}; }

struct OrderCase {
    const char* name;
    std::vector<std::optional<ChangeOut>> out;
    std::vector<Queued> queue;
    int expected;  // the index of the change that goes; -1: none
};

// The queue read as the replica reads it: in order, its place told when asked.
int pick(const OrderCase& c) {
    // No order comes back when what is out already rules out everything; the queue is then not
    // read at all.
    auto order = ChangeOrder::beside(c.out);
    if (!order) return -1;
    // One order object sees the entries front to back, so a verdict can depend on what was passed
    // before. A ready deletion behind a waiting move gives -1, though behind a move stuck below a
    // refused folder it goes, as index 1.
    for (size_t i = 0; i < c.queue.size(); ++i) {
        auto verdict = order->consider(c.queue[i].change);
        // The second verdict replaces the first, so the two checks below serve both calls.
        if (verdict == ChangeOrder::Verdict::askPlace) verdict = order->placed(c.queue[i].change, c.queue[i].place);
        if (verdict == ChangeOrder::Verdict::go) return static_cast<int>(i);
        // Stop ends the walk, while a verdict matching none of the checks moves on to the next
        // entry. The result -1 therefore covers three endings: no order, a stop, or a queue run
        // through.
        if (verdict == ChangeOrder::Verdict::stop) return -1;
    }
    return -1;
}

class ChangeOrderTable : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ChangeOrderTable, PicksTheNextChange) { EXPECT_EQ(pick(GetParam()), GetParam().expected); }

// Each row gives the name, what is out, the queue and the expected index. With a deletion out, the
// creation at 0 and the rename at 1 are passed over and the edit at 2 goes. In a ChangeOut written
// out in full, the second value marks it parked and the third marks it sent as a rename.
const OrderCase kCases[] = {
    {"the first ready change goes", {}, {ready(kEdit), ready(kCreation)}, 0},
    {"a change waiting for its backoff is passed over", {}, {waiting(kEdit), ready(kEdit)}, 1},
    {"a file open for writing waits for its writer", {}, {written(kEdit), ready(kCreation)}, 1},
    {"the change out now is not picked again", {sent(kEdit)}, {outNow(kEdit), ready(kEdit)}, 1},
    {"an empty queue gives nothing", {}, {}, -1},
    {"a folder's deletion out goes alone", {sent(kFolderDeletion)}, {ready(kEdit)}, -1},
    {"a change saved over while out holds everything back", {std::nullopt}, {ready(kEdit)}, -1},
    {"a parked change out holds nothing back", {ChangeOut{kDeletion, true}}, {ready(kCreation)}, 0},
    {"no name is given while a deletion is out", {sent(kDeletion)}, {ready(kCreation), ready(kRename), ready(kEdit)}, 2},
    {"no name is given while a rename is out", {sent(kRename)}, {ready(kMove), ready(kCreation)}, -1},
    {"entries of one folder go together", {sent(kCreation)}, {ready(kCreation)}, 0},
    {"no deletion goes beside a change that names an item", {sent(kCreation)}, {ready(kDeletion), ready(kEdit)}, 1},
    {"a rename removed since it was sent is a rename still", {ChangeOut{kDeletion, false, true}},
     {ready(kDeletion), ready(kCreation), ready(kEdit)}, 2},
    {"a name waits for a deletion before it that waits for its backoff", {}, {waiting(kDeletion), ready(kCreation)}, -1},
    {"but not for one whose file is being written", {}, {written(kDeletion), ready(kCreation)}, 1},
    {"a deletion waits for a move before it that cannot go yet", {}, {waiting(kMove), ready(kDeletion)}, -1},
    {"and for a move whose folder is not made yet", {}, {at(kMove, ItemPlace::folderFirst), ready(kDeletion)}, -1},
    {"not for a move stuck below a refused folder", {}, {at(kMove, ItemPlace::stuck), ready(kDeletion)}, 1},
    {"a move held back by a rename out holds deletions back", {sent(kRename)}, {ready(kMove), ready(kDeletion)}, -1},
    {"a new item waits for its folder", {}, {at(kCreation, ItemPlace::folderFirst), ready(kEdit)}, 1},
    {"a change whose item is gone is passed over", {}, {at(kEdit, ItemPlace::gone), ready(kEdit)}, 1},
    {"a folder's deletion goes once nothing is out", {}, {ready(kFolderDeletion), ready(kEdit)}, 0},
    {"a folder's deletion waits for what is out, and nothing overtakes it", {sent(kEdit)},
     {ready(kFolderDeletion), ready(kEdit)}, -1},
};

INSTANTIATE_TEST_SUITE_P(Rules, ChangeOrderTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) {
                             std::string name;
                             // GoogleTest takes letters, digits and underscores in a test name, so
                             // "a folder's deletion out goes alone" becomes
                             // a_folder_s_deletion_out_goes_alone. Names must stay unique after
                             // this replacement. The cast matters because isalnum is undefined for
                             // a negative char.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
}  // namespace fp::host
