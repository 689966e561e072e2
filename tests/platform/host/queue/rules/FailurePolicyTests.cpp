// The failure policy as a table: each refusal, per kind of change, and the count of failures
// after which a change is parked.
#include <gtest/gtest.h>

#include "platform/host/queue/rules/FailurePolicy.h"

namespace fp::host {
namespace {

struct PolicyCase {
    // Used unchanged as the GoogleTest name, so it must be unique and hold nothing but letters,
    // digits and underscores.
    const char* name;
    Error error;
    FailedChange change;
    FailureAction expected;
};

class FailurePolicyTable : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(FailurePolicyTable, ChoosesTheAnswer) {
    // The answer depends on the error and the change together, including the attempts the change
    // carries.
    EXPECT_EQ(actionFor(GetParam().error, GetParam().change), GetParam().expected);
}

constexpr FailedChange kNewFile{.kind = ChangeKind::creation};
// The folder flag alone changes the answer to a taken name: a new folder merges with the one
// there, while a new file takes a free name.
constexpr FailedChange kNewFolder{.kind = ChangeKind::creation, .folder = true};
constexpr FailedChange kEdit{.kind = ChangeKind::modification};
constexpr FailedChange kFolderEdit{.kind = ChangeKind::modification, .folder = true};
// Still a modification, but a taken name is answered by renaming back, where the same error on
// kEdit splits the edit off.
constexpr FailedChange kRename{.kind = ChangeKind::modification, .movesOrRenames = true};
constexpr FailedChange kDeletion{.kind = ChangeKind::deletion};

// Takes the change by value, so the shared constants stay as they are. The attempts are the
// failures before the present one: 3 means this is the fourth, 4 the fifth.
FailedChange after(FailedChange change, int attempts) {
    change.attempts = attempts;
    return change;
}

// Short names for errors that several rows share.
Error noPermission() { return fileWriteNoPermissionError(); }
Error quota() { return insufficientQuotaError(); }

// Rows without after() leave attempts at its default and show the answer chosen by kind of change.
// Those with 40 attempts show the failures that are retried however often they come: unreachable,
// not authenticated, disk full. The pairs with 3 and 4 sit on either side of the limit, where an
// unknown write failure or a full quota turns from retry to park. An error from a domain the
// policy has no answer for parks at once.
INSTANTIATE_TEST_SUITE_P(
    Answers, FailurePolicyTable,
    ::testing::Values(
        PolicyCase{"NewFolderNameTaken", filenameCollisionError(), kNewFolder, FailureAction::mergeWithFolder},
        PolicyCase{"NewFileNameTaken", filenameCollisionError(), kNewFile, FailureAction::takeFreeName},
        PolicyCase{"NewFileFolderGone", noSuchItemError(), kNewFile, FailureAction::remakeFolder},
        PolicyCase{"NewFileRefused", noPermission(), kNewFile, FailureAction::park},
        PolicyCase{"EditOfGoneItem", noSuchItemError(), kEdit, FailureAction::forget},
        PolicyCase{"RenameNameTaken", filenameCollisionError(), kRename, FailureAction::renameBack},
        PolicyCase{"EditCopyNameTaken", filenameCollisionError(), kEdit, FailureAction::splitOff},
        PolicyCase{"FolderEditNameTaken", filenameCollisionError(), kFolderEdit, FailureAction::park},
        PolicyCase{"EditRefused", noPermission(), kEdit, FailureAction::revert},
        PolicyCase{"RenameRefused", noPermission(), kRename, FailureAction::revert},
        PolicyCase{"DeletionRejected", deletionRejectedError(), kDeletion, FailureAction::restore},
        PolicyCase{"DeletionRefused", noPermission(), kDeletion, FailureAction::restore},
        PolicyCase{"DeletionOfGoneItem", noSuchItemError(), kDeletion, FailureAction::settleDeletion},
        PolicyCase{"DeletionNameTaken", filenameCollisionError(), kDeletion, FailureAction::park},
        PolicyCase{"Unreachable", serverUnreachableError(), after(kEdit, 40), FailureAction::retry},
        PolicyCase{"NotAuthenticated", notAuthenticatedError(), after(kDeletion, 40), FailureAction::retry},
        PolicyCase{"DiskFull", fileWriteOutOfSpaceError(), after(kNewFile, 40), FailureAction::retry},
        PolicyCase{"WriteFailureFourth", fileWriteUnknownError(), after(kNewFile, 3), FailureAction::retry},
        PolicyCase{"WriteFailureFifth", fileWriteUnknownError(), after(kNewFile, 4), FailureAction::park},
        PolicyCase{"QuotaFourth", quota(), after(kEdit, 3), FailureAction::retry},
        PolicyCase{"QuotaFifth", quota(), after(kEdit, 4), FailureAction::park},
        PolicyCase{"CancelledFifth", userCancelledError(), after(kDeletion, 4), FailureAction::park},
        PolicyCase{"OtherRefusal", makeError("Elsewhere", 7), kEdit, FailureAction::park}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure of this side (the replica could not record an answer) is no refusal: it is sent
// again until the fifth failure parks it.
TEST(FailurePolicy, ALocalFailureIsTriedAgainUntilTheFifth) {
    // The last argument, false, marks the failure as one of this side. The collision then gets no
    // answer about names, such as taking a free one, and the change is simply sent again.
    EXPECT_EQ(afterFailure(filenameCollisionError(), 0, false), FailureAction::sendAgain);
    // Four failures came before, so this is the fifth.
    EXPECT_EQ(afterFailure(filenameCollisionError(), 4, false), FailureAction::park);
    // A write failure keeps its own answer, retry and not sendAgain, even on this side.
    EXPECT_EQ(afterFailure(fileWriteUnknownError(), 3, false), FailureAction::retry);
    // A full disk is exempt from the limit here as well: 40 earlier failures still give retry,
    // where the collision parked after 4.
    EXPECT_EQ(afterFailure(fileWriteOutOfSpaceError(), 40, false), FailureAction::retry);
}

}  // namespace
}  // namespace fp::host
