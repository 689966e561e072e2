// The replica and the change queue against their reference model (QueueModel.h): random
// sequences from fixed seeds (WENDRA_MODEL_SEED replays another one), and every failure the
// model found, shrunk, kept as a case of its own.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/host/QueueModel.h"

namespace fp::host::model {
namespace {

// Runs the sequence; on a failure, says what failed and the shortest sequence that still does.
std::string failureOf(const std::vector<Step>& steps, const Options& options) {
    auto failed = run(steps, options);
    if (!failed) return "";
    Failure shrunk = *failed;
    const auto shortest = shrink(steps, options, shrunk);
    std::string trace;
    Options traced = options;
    traced.trace = &trace;
    (void)run(shortest, traced);
    return "after step " + std::to_string(failed->step) + ": " + failed->what + "\nshrunk to " +
           std::to_string(shortest.size()) + " steps (" + shrunk.what + "):\n  \"" + format(shortest) + "\"\n" + trace;
}

TEST(QueueModel, RandomSequencesKeepEveryPromise) {
    std::vector<uint64_t> seeds{1, 2, 3};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const size_t steps = 250;  // the sanitizers' builds are some ten times slower
#else
    const size_t steps = 1000;
#endif
    if (const char* seed = std::getenv("WENDRA_MODEL_SEED")) seeds = {std::strtoull(seed, nullptr, 10)};
    for (uint64_t seed : seeds) {
        for (size_t inFlight : {size_t{1}, size_t{4}}) {
            std::printf("model: seed %llu, %zu steps, %zu out at once\n", static_cast<unsigned long long>(seed), steps, inFlight);
            EXPECT_EQ(failureOf(generate(seed, steps), {.maxInFlight = inFlight}), "") << "seed " << seed;
        }
    }
}

// Failures the model found, shrunk.
struct Case {
    const char* name;
    const char* steps;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class QueueModelCase : public ::testing::TestWithParam<Case> {};

TEST_P(QueueModelCase, Holds) {
    EXPECT_EQ(failureOf(parse(GetParam().steps), {}), "");
}

const Case kCases[] = {
    // A change rests on the version shown here, never on one learnt of later: a removal or
    // an overwrite after someone else's edit arrived unread is refused (or conflicts) instead
    // of taking that edit with it.
    {"ARemovalAfterAnUnreadEditArrivedKeepsIt", "read 0; other-edit 0; page; remove 1"},
    {"AnOverwriteAfterAnUnreadEditArrivedKeepsIt", "read 0; other-edit 2; page; create 6 6"},
    {"ARemovalAfterAWriterLeftAFileAloneKeepsTheEditThatArrived", "open 5; other-edit 7; close 0; remove 2"},
    {"ARemovalAfterALostConflictKeepsTheOtherEdit", "other-edit 1; save-over 7; answer 0 ok; remove 5"},
    {"AnOverwriteAfterALostConflictKeepsTheOtherEdit", "write 3; other-edit 1; answer 0 ok; save-over 1"},
    // ...and is one the provider can check: contents written here that went to a copy are no
    // version of the item (a deletion on them would not be checked at all).
    {"ARemovalAfterALostConflictRestsOnTheVersionTheEditWasMadeOn", "write 0; other-edit 0; answer 0 ok; remove 1"},
    // The bytes of a new file renamed while it was being made are the version its creation
    // made, not the newer one the rename is answered with (edited elsewhere meanwhile).
    {"AnOverwriteAfterARenameAnsweredWithANewerVersionKeepsIt",
     "create 0 2; rename 2 1; answer 0 ok; other-edit 2; answer 0 ok; create 0 1"},
    {"AMoveQueuedBehindALostConflictRestsOnWhatWasShown",
     "rename 7 4; answer 0 other0; create 6 6; answer 0 ok; create 3 5; answer 0 ok; write 7; rename 5 5; restart 0; "
     "move 4 6; create 0 3; other-edit 7; answer 2 ok; remove 3"},
    // An answer naming an item shown here as another takes nothing over: neither that item's
    // local edit nor its place on the provider (where the new file's bytes would go next).
    {"AnAnswerNamingAnotherFileLeavesItsEdits", "create 0 1; answer 0 taken; write 1; answer 0 other0"},
    {"AnAnswerNamingAnotherFileIsNotWrittenOver", "mkdir 7 0; create 4 2; write 2; answer 1 other0"},
    {"AnAnswerNamingAFileSavedOverIsNotDeleted", "create 4 0; answer 0 taken; save-over 0; answer 0 other3"},
    // A file open for writing is never replaced nor forgotten: not by a lost conflict, a
    // refusal taken back, an item gone from the provider, nor a second writer's copy.
    {"ALostConflictLeavesAFileOpenForWriting", "write 7; open 7; other-edit 1; answer 0 ok"},
    {"ARefusedRenameLeavesAFileOpenForWriting", "other-delete 4; rename 5 2; open 3; other-edit 0; answer 0 refused"},
    {"AnItemGoneLeavesItsFileOpenForWriting", "write 6; open 2; answer 0 gone"},
    {"AFolderGoneLeavesAFileOpenForWritingInside",
     "create 0 1; answer 0 ok; remove 1; answer 0 ok; mkdir 3 0; create 4 0; rename 5 3; answer 3 ok; open 1; answer 3 gone"},
    {"ASecondWriterWritesWhereTheFirstDoes", "write 0; open 0; open 0; write 0"},
    // What is out at once is unrelated, judged by what was sent.
    {"ARenameRemovedWhileOutStillKeepsDeletionsBack", "create 0 4; move 4 0; move 5 1; remove 1; rename 5 0"},
    {"AFolderMadeAndRemovedWhileOutIsDeletedAlone",
     "remove 1; other-delete 0; rename 4 5; answer 0 ok; answer 0 taken; create 0 0; mkdir 0 0; remove 0; remove 0"},
};

INSTANTIATE_TEST_SUITE_P(Found, QueueModelCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fp::host::model
