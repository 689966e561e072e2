// FailurePolicy: what becomes of a local change the provider did not take, decided from the
// error and the change alone (no I/O, no state), as the host's README lists it under
// "Answers". The change queue carries the action out; where it cannot (the folder to merge
// with is gone, no free name is left), it parks or retries as afterFailure says.
// Pure functions: thread-safe.
#pragma once

#include "platform/framework/Error.h"

namespace fp::host {

enum class ChangeKind { creation, modification, deletion };

// What the policy needs to know of the change that failed.
struct FailedChange {
    ChangeKind kind = ChangeKind::modification;
    bool folder = false;
    bool movesOrRenames = false;  // a modification whose fields include the name or the parent
    int attempts = 0;             // failed attempts before this one
};

enum class FailureAction {
    retry,           // held back for its backoff, then sent again
    sendAgain,       // the failure is recorded; the change goes again without a backoff
    park,            // kept locally, shown in the status, until the item changes locally again
    settleDeletion,  // a deletion of an item the provider no longer has: done
    restore,         // a refused deletion: the item is shown again
    mergeWithFolder, // a new folder whose name is taken: it becomes the provider's folder
    takeFreeName,    // a new file whose name is taken: it goes out under `name (2).ext`
    remakeFolder,    // a new item whose folder the provider no longer has: the folder is made again
    forget,          // an edit of an item the provider no longer has: its local edits are kept aside
    renameBack,      // a refused rename or move: the item takes back the provider's name and place
    splitOff,        // an edit whose conflicted-copy name is taken too: it becomes a new file
    revert,          // a refused modification: the item shows the provider's version again
};

// The provider, the network or the account is not there right now: nothing is wrong with
// the change itself.
bool providerAway(const Error& error);
// The local disk is full: the change goes once there is room, however long that takes.
bool outOfSpace(const Error& error);

// The answer to a change the provider refused with `error`.
[[nodiscard]] FailureAction actionFor(const Error& error, const FailedChange& change);

// A failure with no answer of its own: retried with a backoff (the provider away, a full disk:
// for as long as it takes; a generic write failure, quota or cancellation: until the change
// failed five times), else parked. `refusalParks`: a refusal (any other error) parks at once;
// otherwise it is sent again until the fifth failure parks it.
[[nodiscard]] FailureAction afterFailure(const Error& error, int attempts, bool refusalParks);

}  // namespace fp::host
