// ChangeOrder: which queued change may go to the provider next, beside the ones out now. The
// queue is read in order, one change after another, and each is told to wait, to go, or that
// nothing goes now; the rules, as the host's README words them ("The write side"):
//  - changes of one folder's entries go together, but no change naming an item (made, renamed,
//    moved) goes while a deletion, rename or move is out, nor while a deletion queued before it
//    waits for its backoff (the name it takes may be the one that deletion frees);
//  - no deletion goes beside a change that names an item, nor while a move queued before it
//    cannot go yet (it may be taking its item out of the folder deleted);
//  - a folder's deletion goes alone, once everything before it has landed;
//  - an item goes after its folder has been made (a move stuck below a folder that was refused
//    holds no deletion back: it may never go);
//  - a file open for writing waits for its writer, and a change for its backoff.
// Plain values in, a verdict out; no I/O. One object per pick, used by one thread.
#pragma once

#include <optional>
#include <vector>

namespace fp::host {

// A change as the order sees it.
struct OrderedChange {
    bool created = false;
    bool deleted = false;
    bool folderDeletion = false;  // the deletion of a folder (and all inside)
    bool move = false;            // a modification that changes the parent
    bool rename = false;          // a modification that changes the name
    bool named() const { return created || (!deleted && (move || rename)); }
};

// A change out now, as it was sent.
struct ChangeOut {
    OrderedChange change;
    bool parked = false;   // refused meanwhile: it constrains nothing
    bool renaming = false; // sent as a rename or move, whatever became of it locally since
};

// A queued change, with what the queue knows of it now.
struct QueuedChange {
    OrderedChange change;
    bool out = false;      // being sent now
    bool writing = false;  // its file is open for writing
    bool waiting = false;  // held back (its backoff, the quiet period after a write)
};

// Where a change's item stands, once the order asks.
enum class ItemPlace {
    ready,        // the item and its folder are known to the provider
    gone,         // no item row any more: the change has nothing to send
    folderFirst,  // its folder is not made yet
    stuck,        // its folder is not made yet and never will be (refused, or a loop)
};

class ChangeOrder {
public:
    enum class Verdict {
        pass,     // this one waits; look at the next
        go,       // this one goes
        stop,     // nothing goes now
        askPlace, // tell placed() where its item stands
    };

    // The order beside what is out; nothing at all when nothing may start (a folder's deletion
    // is out, or a change out was saved or taken over meanwhile: `out` holds no value for it).
    static std::optional<ChangeOrder> beside(const std::vector<std::optional<ChangeOut>>& out);

    Verdict consider(const QueuedChange& queued);
    // After askPlace: pass or go.
    Verdict placed(const QueuedChange& queued, ItemPlace place);

private:
    bool anyOut_ = false;
    bool deletionOut_ = false;
    bool renameOut_ = false;
    bool namingOut_ = false;
    bool moveWaiting_ = false;
    bool deletionWaiting_ = false;
};

}  // namespace fp::host
