/*
 * Chooses what happens to a local change after the provider call for it failed. actionFor() first
 * looks for an answer particular to the kind of change and the error; what has none falls to
 * afterFailure(), which weighs the error against the attempts so far. Nothing is remembered
 * between calls, so the caller supplies the attempt count.
 */
#include "platform/host/queue/rules/FailurePolicy.h"

namespace fp::host {

namespace {

// Failures other than an unreachable provider or account or a full disk are tried this often,
// then parked.
constexpr int kAttemptsBeforeParking = 5;

// Failures worth another attempt: the provider, the network, the account or the local disk is
// not ready right now, or the attempt was cut short.
bool worthRetrying(const Error& error) {
    return providerAway(error) || outOfSpace(error) ||
           error.is(kFileProviderErrorDomain, FileProviderErrorCode::insufficientQuota) ||
           error.is(kCocoaErrorDomain, CocoaErrorCode::fileWriteUnknown) ||
           error.is(kCocoaErrorDomain, CocoaErrorCode::userCancelled);
}

bool is(const Error& error, int64_t code) { return error.is(kFileProviderErrorDomain, code); }

}  // namespace

bool providerAway(const Error& error) {
    return is(error, FileProviderErrorCode::serverUnreachable) || is(error, FileProviderErrorCode::notAuthenticated);
}

bool outOfSpace(const Error& error) { return error.is(kCocoaErrorDomain, CocoaErrorCode::fileWriteOutOfSpace); }

FailureAction afterFailure(const Error& error, int attempts, bool refusalParks) {
    const bool retrying = worthRetrying(error);
    if (refusalParks && !retrying) return FailureAction::park;
    // The count excludes the current failure, hence the one added: with 4 before it this is the
    // fifth and the change parks, with 3 it goes on.
    if (!providerAway(error) && !outOfSpace(error) && attempts + 1 >= kAttemptsBeforeParking)
        return FailureAction::park;
    return retrying ? FailureAction::retry : FailureAction::sendAgain;
}

FailureAction actionFor(const Error& error, const FailedChange& change) {
    const bool collision = is(error, FileProviderErrorCode::filenameCollision);
    const bool gone = is(error, FileProviderErrorCode::noSuchItem);
    const bool noPermission = error.is(kCocoaErrorDomain, CocoaErrorCode::fileWriteNoPermission);
    switch (change.kind) {
    case ChangeKind::deletion:
        if (is(error, FileProviderErrorCode::deletionRejected) || noPermission) return FailureAction::restore;
        if (gone) return FailureAction::settleDeletion;
        break;
    case ChangeKind::creation:
        // Missing write permission has no case for a creation, so it reaches afterFailure() and
        // parks.
        if (collision) return change.folder ? FailureAction::mergeWithFolder : FailureAction::takeFreeName;
        if (gone) return FailureAction::remakeFolder;
        break;
    case ChangeKind::modification:
        if (gone) return FailureAction::forget;
        // Must come before the next test: a file edit that also renames gets renameBack, not
        // splitOff. A folder's collision without a move or rename matches neither and parks below.
        if (collision && change.movesOrRenames) return FailureAction::renameBack;
        if (collision && !change.folder) return FailureAction::splitOff;
        if (noPermission) return FailureAction::revert;
        break;
    }
    // With refusals parking at once, sendAgain does not come out of this path.
    return afterFailure(error, change.attempts, true);
}

}  // namespace fp::host
