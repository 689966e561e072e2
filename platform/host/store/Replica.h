// The replica: a per-domain SQLite database of every item the provider reported, the sync
// anchor of the working set, which folders have been listed and when, and which contents are
// materialized in the content cache. Survives restarts; the schema carries a version
// (PRAGMA user_version) and is migrated forward on open.
//
// The replica joins two sides. The provider side is what the provider reports (listings, change
// pages, answers to queued changes); the local side is what is done in the mount (creations,
// writes, renames, removals). Items are rows keyed by local_id, which is also the inode number
// (never reused, so a stale kernel reference never reaches another item). `identifier` is the
// provider's; it is NULL for items that exist only on the local side. Rows whose local_state is
// not LocalState::clean hold local changes: a listing, a change page or a re-import neither
// forgets nor overwrites them; the change queue (one row per item in `changes`) settles them
// with what the provider answers.
//
// Thread-safety: every public call takes mutex_ for its whole length, and each change runs in
// one transaction and returns what the kernel must forget. The look-ups of items by local id,
// identifier or name (node, nodeByIdentifier, child, children, childrenAfter) and the queue's
// picks (nextChange, nextReadyAtMs) read through a second connection under readerMutex_
// instead: they see the last committed change, and the mount's path walks and stats no longer
// wait behind the queue's and the feed's writes. A look-up of one row (node, nodeByIdentifier,
// child) reads through the writer's connection when mutex_ is free at once (try_lock, never
// waiting): that connection's pages stay cached, while the reader's are all dropped at each
// commit. Lock order: ChangeQueue::mutex_ (and ContentCache::mutex_) before Replica::mutex_,
// which is innermost: nothing is called out of the replica while it is held (no provider
// call, no kernel notification, no other lock), except splitOff's `moveContents`, which only
// renames a file of the content cache; readerMutex_ is taken alone. Calls are bounded by the
// rows they touch; none waits on the network.
//
// Ownership: DomainHost owns the Replica; it owns its database connections (writer, reader),
// the checkpointer of its log and the space reserve beside it. Its parts live in Replica*.cpp
// (schema, rows, listings, contents, local edits, queue, answers, pins), their shared
// internals in ReplicaRows.h.
// The host's whole lock order: platform/host/README.md, "Threads and locks".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/framework/Enumerator.h"
#include "platform/framework/Expected.h"
#include "platform/framework/Item.h"
#include "platform/host/base/HostClock.h"
#include "platform/host/base/Mutex.h"
#include "platform/host/queue/rules/ChangeOrder.h"
#include "platform/host/store/SpaceReserve.h"
#include "platform/host/store/Sqlite.h"
#include "platform/host/store/WalCheckpointer.h"

namespace fp::host {

inline constexpr int64_t kRootLocalId = 1;
inline constexpr int kReplicaSchemaVersion = 6;
// The content version of contents written locally and not yet taken by the provider.
inline constexpr std::string_view kLocalContentPrefix = "local:";
// A row's `local_state`, stored as these integers.
enum class LocalState : int64_t {
    clean = 0,           // as the provider last reported it
    changed = 1,         // holds a local change the provider has not taken yet
    // A file open for writing that has no local change yet: like a changed row, nothing the
    // provider reports replaces it meanwhile.
    heldForWriting = 2,
};
// Space kept beside the database so that items can be removed on a full disk.
inline constexpr int64_t kSpaceReserveBytes = int64_t{1} << 20;

// One item as the replica keeps it. Times name their unit and count from the Unix epoch.
struct Node {
    int64_t localId = 0;
    std::optional<std::string> identifier;
    int64_t parentId = 0;  // 0 for the root
    std::string filename;     // the provider's name
    std::string displayName;  // the directory entry in the mount
    bool isFolder = false;
    std::optional<std::string> contentType;
    uint64_t capabilities = 0;
    ItemVersion version;
    std::optional<int64_t> size;
    std::optional<int64_t> createdAtNs;
    std::optional<int64_t> modifiedAtNs;
    std::optional<std::string> userInfo;     // JSON object of flags
    std::optional<int64_t> listedAtSeconds;  // folders: the last complete listing
    LocalState localState = LocalState::clean;
    // Kept locally only; the provider has no field for them. Permission bits chosen in the
    // mount (absent: they follow the capabilities). Times set in the mount, or kept from
    // contents written here, for the contents the row shows: the provider's next contents
    // replace them. The change time moves with every local change to the item or, for a
    // folder, to its entries.
    std::optional<int64_t> localMode;
    std::optional<int64_t> localMtimeNs;
    std::optional<int64_t> localAtimeNs;
    std::optional<int64_t> localCtimeNs;

    bool can(ItemCapabilities c) const { return (capabilities & c.rawValue()) == c.rawValue(); }
};

// A local change waiting for the provider: one per item, whatever happened to it since the
// provider last agreed (created, deleted, which fields changed, and from which version).
// `PendingChange::fields` of a deletion: the item was a folder.
inline constexpr uint64_t kDeletedFolder = uint64_t{1} << 62;

struct PendingChange {
    int64_t localId = 0;
    int64_t seq = 0;                        // queue order; moves to the back on every new change
    std::optional<std::string> identifier;  // deletions: the item row is gone already
    bool created = false;                   // the provider has no item for it yet
    bool deleted = false;
    uint64_t fields = 0;                    // ItemFields changed since `base`
    ItemVersion base;                       // the provider's version the change was made on
    int64_t generation = 0;                 // bumped by every local change
    int64_t contentGeneration = 0;          // bumped by every local write
    int attempts = 0;
    int64_t readyAtMs = 0;                  // not before (a file still being written)
    bool parked = false;                    // refused for good until the item changes locally again
    std::optional<std::string> lastError;
};

// Outcome of a local change made through the mount: 0 or an errno, what the kernel must
// forget, and the item as it is now.
struct [[nodiscard]] LocalResult {
    int error = 0;
    std::optional<Node> node;
};

// What a change did, for the kernel and the content cache.
struct ReplicaDelta {
    std::vector<int64_t> attributesChanged;                 // inodes whose attributes changed
    std::vector<int64_t> contentsChanged;                   // inodes whose data changed
    std::vector<std::pair<int64_t, std::string>> entries;   // (parent inode, name) added, removed or renamed
    std::vector<int64_t> contentsForgotten;                 // cache files to remove
    std::vector<std::string> refused;                       // what the provider reported and was not taken, and why
    void append(ReplicaDelta&& other);
    bool empty() const {
        return attributesChanged.empty() && contentsChanged.empty() && entries.empty() && contentsForgotten.empty() &&
               refused.empty();
    }
};

// What setattr changes locally: only the fields present.
struct LocalAttributes {
    std::optional<int64_t> mode;  // permission bits
    std::optional<int64_t> mtimeNs;
    std::optional<int64_t> atimeNs;
};

// A materialized content.
struct ContentRecord {
    int64_t localId = 0;
    std::string contentVersion;
    int64_t size = 0;
    int64_t lastUsed = 0;  // the content clock (a counter, not a time): higher is more recent
};

class Replica {
public:
    // Opens or creates the database; `rootName` is the root's display name (the domain's).
    static Expected<std::unique_ptr<Replica>> open(const std::string& path, const std::string& rootName);
    // The clock that dates local changes (the system's until set; set before the first change).
    void useClock(std::shared_ptr<const HostClock> clock);
    Replica(const Replica&) = delete;
    Replica& operator=(const Replica&) = delete;
    // The writer's lock, for the locks above that come before it to say so
    // (FP_ACQUIRED_BEFORE(replica_->writerLock())); const: nobody outside takes it.
    const Mutex& writerLock() const FP_RETURN_CAPABILITY(mutex_) { return mutex_; }

    // Lookups never fail: a database that cannot be read answers nothing. Every write returns
    // its failure.
    std::optional<Node> node(int64_t localId);
    std::optional<Node> nodeByIdentifier(const std::string& identifier);
    std::optional<Node> child(int64_t parentId, const std::string& displayName);
    std::vector<Node> children(int64_t parentId);
    // At most `limit` children whose local id is above `afterLocalId`, in local id order.
    std::vector<Node> childrenAfter(int64_t parentId, int64_t afterLocalId, size_t limit);
    // Every listed folder, the root first.
    std::vector<int64_t> listedFolders();
    // Files at or below `localId` whose contents were written locally and not taken yet.
    std::vector<Node> localEditsBelow(int64_t localId);

    // No item is ever its own ancestor: a listing or change page that would make it so keeps
    // the item where it is (reported in ReplicaDelta::refused), and takes everything else.
    // A removal made here is final for the mount at once: neither shows an item whose
    // deletion is queued, nor anything below it, and a listing begun before the queue changed
    // an item on the provider's side neither brings back what it deleted nor undoes or
    // forgets what it made, moved or renamed.
    // A listing of `folderId`, batch by batch as the provider reports it, so that nothing held
    // in memory grows with the folder: upserts the items as its children; each batch is stored at once (its own transaction) and marked seen by
    // the listing; the finish forgets the children the listing did not see and records when
    // it was made. A listing that fails is dropped: what it stored stays, nothing is forgotten.
    int64_t beginListing();
    Expected<ReplicaDelta> storeListingBatch(int64_t folderId, int64_t listing, const std::vector<ItemPtr>& items);
    Expected<ReplicaDelta> finishListing(int64_t folderId, int64_t listing, int64_t nowSeconds);
    Expected<void> dropListing(int64_t listing);
    // One change page: updates, deletions and the anchor to continue from, all or nothing.
    // `includeHeld`: also update files held for writing (the fetch of their bytes).
    Expected<ReplicaDelta> applyChanges(const std::vector<ItemPtr>& updated, const std::vector<ItemIdentifier>& deleted,
                                        const std::optional<SyncAnchor>& anchor, bool includeHeld = false);
    // The provider's record of the root: only what it can do is taken (whether the top level
    // takes new items); its name stays the domain's.
    Expected<ReplicaDelta> takeRootRecord(const Item& root);
    // The anchor of the working set; absent before the first one is known.
    std::optional<SyncAnchor> anchor();
    // Re-import: forgets the anchor and marks every listing as outdated (the listings stay
    // visible until their refresh replaces them). Returns the folders to list again.
    Expected<std::vector<int64_t>> forgetForReimport();

    std::optional<ContentRecord> content(int64_t localId);
    Expected<void> recordContent(const ContentRecord& record);
    Expected<void> touchContent(int64_t localId, int64_t clock);
    Expected<void> removeContent(int64_t localId);
    int64_t totalContentSize();
    // What eviction may drop, least recently used first: neither contents not yet sent nor
    // contents kept on this device (at or below a pinned item).
    std::vector<ContentRecord> contentsByAge();
    int64_t contentClock();

    // ---- Kept on this device (ReplicaPins.cpp). A pin covers the item and everything below
    // it, also what arrives there later; it survives restarts and goes with its item.
    Expected<void> pin(int64_t localId);
    // Removes the pins at or below `localId`; returns how many there were.
    Expected<int64_t> unpin(int64_t localId);
    // Whether `localId` is kept on this device: pinned itself or below a pinned folder.
    bool isPinned(int64_t localId) { return pinnedAncestor(localId).has_value(); }
    // The nearest pinned item at or above `localId`.
    std::optional<int64_t> pinnedAncestor(int64_t localId);
    // Every pinned item.
    std::vector<int64_t> pins();
    // What keeping the pinned items on this device still takes: folders below a pin never
    // listed, and files below a pin the provider has whose contents are not cached at their
    // current version (files with local changes are left to the change queue).
    struct PinnedWork {
        std::vector<int64_t> unlistedFolders;
        std::vector<int64_t> missingFiles;
        bool empty() const { return unlistedFolders.empty() && missingFiles.empty(); }
    };
    PinnedWork pinnedWork();
    // Contents cached at or below `localId`, each with whether it holds a change not sent yet
    // (written locally, or the item has a local change pending).
    struct CachedBelow {
        ContentRecord record;
        bool unsent = false;
    };
    std::vector<CachedBelow> contentsBelow(int64_t localId);
    // The path of an item below the root, by its names in the mount (absent when it is not
    // in the tree), and the item a path names (absent when there is none).
    std::optional<std::string> path(int64_t localId);
    std::optional<Node> nodeAtPath(const std::string& relativePath);

    // ---- Local changes (the mount). Each is one transaction that also queues the change.
    // A file opened for writing: it keeps the version its bytes came from until the writer is
    // done. releaseHold is true when nothing was written (the provider's record is due).
    Expected<void> holdForWriting(int64_t localId);
    Expected<bool> releaseHold(int64_t localId);
    // A new empty file or folder in a folder that may be written to (else EACCES); `readyAtMs`
    // holds a file back while it is written. `mode`: the permission bits asked for (absent:
    // those the capabilities give).
    LocalResult createLocal(int64_t parentId, const std::string& displayName, bool folder, int64_t nowNs,
                            int64_t readyAtMs, ReplicaDelta& delta, std::optional<int64_t> mode = std::nullopt);
    // The contents of a file are being changed (first write, truncation): from now on the
    // cached file is the truth and is kept out of eviction.
    LocalResult contentsChanging(int64_t localId, int64_t nowNs, int64_t readyAtMs);
    // The writer is done for now: the change may go out after `readyAtMs`.
    // Fails when the replica cannot be written (a full disk): the caller records it again later.
    // Nothing is recorded for an item that is gone.
    Expected<void> contentsWritten(int64_t localId, int64_t size, int64_t mtimeNs, int64_t readyAtMs);
    // Makes again the space a removal took on a full disk, once there is room (see removeLocal).
    void keepSpaceReserve() { reserve_.hold(); }
    // After a write the disk had no room for (a listing too large for it): the log, which the
    // failed write left as long as the disk let it grow, is copied into the database and
    // truncated, so the file system has that space again.
    void giveSpaceBack();
    // rename(2): replaces a file or an empty folder at the target (unless `noReplace`). A
    // local-only file renamed over a file the provider has (how editors save) becomes a new
    // version of that file, keeping its identifier. Like a removal, it needs hardly more room
    // than it had: on a full disk it uses the space kept for removals.
    LocalResult renameLocal(int64_t localId, int64_t newParentId, const std::string& newDisplayName, bool noReplace,
                            ReplicaDelta& delta);
    // unlink(2) and rmdir(2); on a full disk they use the space kept for them.
    LocalResult removeLocal(int64_t localId, ReplicaDelta& delta);
    // chmod(2) and utimensat(2): kept on the row, never queued for the provider. A file whose
    // contents were written here takes the times on those contents (`modifiedAtNs`); the
    // caller sets them on the cached file too, where later writes move them on.
    LocalResult setLocalAttributes(int64_t localId, const LocalAttributes& set);

    // ---- The change queue.
    // The first change in queue order that may go out now: not parked, ready, not in `busy`,
    // and with a parent the provider knows (a child waits for its folder's creation). A
    // deletion never overtakes a move queued before it, and a creation, rename or move never
    // overtakes a deletion queued before it that waits for its backoff (it may take its name).
    // `inFlight` are the changes out with the provider now, wherever they stand in the queue: a
    // change goes beside them only when unrelated (nothing named while a deletion, rename or
    // move is out, no deletion while an item is being named); entries of one folder go
    // together; a folder's deletion goes alone, after them. `renaming`: those of `inFlight`
    // that went out as a rename or move, whatever is queued for them since (a deletion).
    std::optional<PendingChange> nextChange(int64_t nowMs, const std::vector<int64_t>& busy,
                                            const std::vector<int64_t>& inFlight = {},
                                            const std::vector<int64_t>& renaming = {});
    std::optional<PendingChange> pendingChange(int64_t localId);
    // An item whose change is parked: where it is in the mount (absent for a deletion) and why.
    struct KeptBack {
        std::optional<std::string> path;  // relative to the mount's root
        std::optional<std::string> identifier;
        std::string reason;
    };
    // A change not yet taken by the provider (not parked).
    struct Waiting {
        std::optional<std::string> path;  // relative to the mount's root; absent for a deletion
        std::optional<std::string> identifier;
        std::string change;  // "new", "deletion" or "change"
    };
    struct QueueStatus {
        int64_t pending = 0;
        int64_t parked = 0;
        // The contents still to go of the changes that are not parked (new files, edits).
        int64_t bytesToSend = 0;
        std::optional<std::string> lastError;
        std::optional<int64_t> retryAtMs;  // the earliest change waiting for its backoff
        std::vector<KeptBack> keptBack;  // queue order, at most `maxKeptBack`
        std::vector<Waiting> waiting;    // queue order, at most `maxKeptBack`
    };
    QueueStatus queueStatus(size_t maxKeptBack = 0);
    // Every change may go now (the host starts: no file is open for writing).
    Expected<void> makeAllReady();
    // Earliest readyAtMs after `nowMs` among changes waiting for their quiet period.
    std::optional<int64_t> nextReadyAtMs(int64_t nowMs);
    // The provider took the change `sent`: `item` is its record now. Local changes made
    // since stay queued on top of it. `refetch`: the provider asks for its contents again
    // (the sent edit went to a copy); with `writing`, a writer has the file open and its
    // bytes stay, to go out again on the version the sent edit was made on.
    // Another row with that identifier holding contents written locally keeps them: it becomes
    // a new file to be created (a collision never costs a local edit).
    Expected<ReplicaDelta> settle(const PendingChange& sent, const Item& item, bool refetch, bool writing = false);
    // The deletion went through (or the item was already gone).
    Expected<void> settleDeletion(int64_t localId);
    // Withdraws the queued deletion of `identifier`, if there is one (true then).
    Expected<bool> cancelDeletion(const ItemIdentifier& identifier);
    // Whether a deletion of `identifier` waits to go (not refused for good).
    bool deletionQueued(const ItemIdentifier& identifier);
    // The change of `localId` does not go before `readyAtMs`.
    Expected<void> holdBack(int64_t localId, int64_t readyAtMs);
    // A change held back after its writer closed (not one still written, nor one waiting out
    // a retry's backoff) may go at once.
    Expected<void> readyNow(int64_t localId);
    // The folder is gone from the provider: it becomes a folder made locally, to be created
    // again with its name and place, and what is queued below it goes out after it.
    Expected<bool> remakeFolder(int64_t localId);
    // The provider no longer has the item: forget it and its queued change.
    Expected<ReplicaDelta> dropItem(int64_t localId);
    // The change was refused: take back the name and place the provider still has
    // (`current`), or the local-only item altogether when `current` is absent. Contents
    // waiting to go out stay queued unless `parkContents`.
    Expected<ReplicaDelta> revert(const PendingChange& sent, const ItemPtr& current, bool parkContents,
                                  const std::string& error);
    // Local contents the provider could not take under the item's name (its conflicted-copy
    // name is taken too) become a new local file beside it, under a free name; the item itself
    // goes back to the provider's version. `moveContents(newLocalId)` moves the cached file and
    // runs inside the transaction, so no other row can take that id meanwhile.
    Expected<ReplicaDelta> splitOff(int64_t localId, const std::function<bool(int64_t)>& moveContents,
                                    std::string& newName);
    // Whether the item is such a copy, made here: the desktop shows it as a conflict until the
    // user renames it, as it does the provider's own conflicted copies.
    bool isKeptCopy(int64_t localId);
    // The folder's listing is refreshed on its next visit (it may hold more than is known).
    Expected<void> markListingOutdated(int64_t folderId);
    // A failed attempt: counted and shown; `park` keeps it back until the item changes again.
    Expected<void> recordFailure(int64_t localId, const std::string& error, bool park);
    // Contents of locally changed files whose writer died with the host: their size is
    // whatever reached the cached file.
    std::vector<int64_t> locallyWrittenContents();

    // The item a node stands for, as the provider would describe it (for calls into it).
    static ItemPtr itemOf(const Node& node, const ItemIdentifier& parentIdentifier);

private:
    Replica(std::unique_ptr<WalCheckpointer> checkpointer, Database db, Database reader, const std::string& path)
        : checkpointer_(std::move(checkpointer)), db_(std::move(db)), reader_(std::move(reader)),
          path_(path), reserve_(path + ".reserve", kSpaceReserveBytes) {
        checkpointer_->attach(db_);
    }
    // Whether the disk has room for more of what the provider reports: the log's size (what
    // copying it into the database may take) and the reserve's, so that a listing larger than
    // the disk stops while the log can still be truncated and local changes still fit.
    bool roomForProviderRowsLocked() const;

    // Every *Locked member expects mutex_ held; those that write expect a transaction open.

    // ReplicaSchema.cpp
    Expected<void> migrate(const std::string& rootName);

    // ReplicaRows.cpp: lookups and row writes every part shares.
    std::optional<Node> nodeLocked(int64_t localId) FP_REQUIRES(mutex_);
    std::optional<Node> nodeByIdentifierLocked(const std::string& identifier) FP_REQUIRES(mutex_);
    std::optional<Node> childLocked(int64_t parentId, const std::string& displayName) FP_REQUIRES(mutex_);
    bool hasChildrenLocked(int64_t folderId) FP_REQUIRES(mutex_);
    bool hasContentsLocked(int64_t localId) FP_REQUIRES(mutex_);
    // The version of the file's contents last shown here (read, written or uploaded), else
    // the one the row shows: what a local change rests on. A listing or change page that
    // brings a newer version does not move it, so that a change made on what the user saw
    // is refused rather than taking an edit made elsewhere that was never shown here.
    ItemVersion shownVersionLocked(const Node& node) FP_REQUIRES(mutex_);
    Expected<void> setShownLocked(int64_t localId, const std::string& contentVersion) FP_REQUIRES(mutex_);
    // Whether `ancestor` is `localId` or a folder above it. Ends on a loop an older replica may hold.
    bool isAncestorLocked(int64_t ancestor, int64_t localId) FP_REQUIRES(mutex_);
    // `base`, or the first of its duplicate-suffixed names that no row but `self` shows in the folder.
    std::string freeNameLocked(int64_t parentId, const std::string& base, int64_t self) FP_REQUIRES(mutex_);
    std::optional<PendingChange> changeLocked(int64_t localId) FP_REQUIRES(mutex_);
    int64_t nextSeqLocked() FP_REQUIRES(mutex_);
    Expected<void> writeChangeLocked(const PendingChange& change) FP_REQUIRES(mutex_);
    Expected<void> eraseChangeLocked(int64_t localId) FP_REQUIRES(mutex_);
    // Runs a write to its end; its failure as an error about `what`.
    Expected<void> finishLocked(Statement& write, const std::string& what) FP_REQUIRES(mutex_);

    // ReplicaListings.cpp: the provider side.
    Expected<std::optional<int64_t>> upsertLocked(const Item& item, std::optional<int64_t> parentOverride,
                                                  ReplicaDelta& delta, bool includeHeld = false) FP_REQUIRES(mutex_);
    Expected<void> forgetLocked(const Node& node, ReplicaDelta& delta) FP_REQUIRES(mutex_);
    // The item names as its parent another known folder than the one being listed: the listing
    // was made before the item went there (or the folder shows another's contents), and
    // taking it would pull the item out of its place.
    bool placedElsewhereLocked(const Item& item, const Node& folder) FP_REQUIRES(mutex_);
    Expected<void> setAnchorLocked(const SyncAnchor& anchor) FP_REQUIRES(mutex_);
    // Removed here, its deletion queued (or refused for good): what the provider still
    // reports of it is not shown, nor what is below it, whose folder is not shown either.
    bool deletionQueuedLocked(const std::string& identifier) FP_REQUIRES(mutex_);
    // A listing reads the provider's side as it was when it began: what the queue changed
    // there since (`identifier` settled, or gone when `gone`) is newer than what it reports.
    void settledLocked(const std::string& identifier, bool gone) FP_REQUIRES(mutex_);
    // What the queue settled after `listing` began, if anything.
    struct Settled {
        int64_t lastListing = 0;  // the last listing number handed out when it settled
        bool gone = false;
    };
    std::optional<Settled> settledSinceLocked(const std::string& identifier, int64_t listing) FP_REQUIRES(mutex_);
    void listingEndedLocked(int64_t listing) FP_REQUIRES(mutex_);

    // ReplicaLocalEdits.cpp: the local side.
    // The folder's entries changed at `nowNs`: its modification and change times move on.
    Expected<void> entriesChangedLocked(int64_t folderId, int64_t nowNs) FP_REQUIRES(mutex_);
    // The item moved or was renamed from `fromFolderId` to `toFolderId`: its change time and
    // both folders' times move on.
    Expected<void> renamedLocked(int64_t localId, int64_t fromFolderId, int64_t toFolderId, ReplicaDelta& delta) FP_REQUIRES(mutex_);
    // One attempt of renameLocal, all or nothing: `delta` is filled only when it succeeds.
    LocalResult renameOnceLocked(int64_t localId, int64_t newParentId, const std::string& newDisplayName, bool noReplace,
                                 ReplicaDelta& delta) FP_REQUIRES(mutex_);
    int64_t nowNsLocked() const FP_REQUIRES(mutex_) { return nanosecondsSinceEpoch(clock_->wallNow()); }
    // Queues (or updates) the change of `localId`; `mutate` edits the pending record.
    Expected<void> queueLocked(int64_t localId, const Node* node, const std::function<void(PendingChange&)>& mutate) FP_REQUIRES(mutex_);
    // Removes a row locally (with its contents), queueing a deletion when the provider has it.
    Expected<void> removeLocked(const Node& node, ReplicaDelta& delta) FP_REQUIRES(mutex_);

    // ReplicaQueue.cpp
    // Whether a folder above `node` waits to be created and never will be (its creation refused).
    static bool stuckBelow(Database& db, const Node& node);
    // Where the item of a queued change stands, for ChangeOrder (a vanished one is noted).
    static ItemPlace placeOf(Database& db, const PendingChange& change, std::vector<int64_t>& vanished);
    // nextChange's scan, on the reader; `vanished` gets changes whose item is gone.
    std::optional<PendingChange> pickChange(int64_t nowMs, const std::vector<int64_t>& busy,
                                            const std::vector<int64_t>& inFlight, const std::vector<int64_t>& renaming,
                                            std::vector<int64_t>& vanished);
    // The item's path below the root, by display names (absent when it is not in the tree).
    std::optional<std::string> pathLocked(int64_t localId) FP_REQUIRES(mutex_);

    // ReplicaAnswers.cpp: settle, step by step (in its transaction).
    Expected<void> settleLocked(const PendingChange& sent, const Item& item, bool refetch, bool writing, ReplicaDelta& delta)
        FP_REQUIRES(mutex_);
    // The local item went away, or became another, while the provider created this one: its
    // deletion goes first in the queue.
    Expected<void> queueOrphanDeletionLocked(const std::string& identifier, const ItemVersion& version, bool folder)
        FP_REQUIRES(mutex_);
    // An edit settled after its item was saved over: the file now holding that identifier
    // builds on the version the provider took.
    Expected<void> rebaseHeirLocked(const PendingChange& sent, const std::string& identifier, const ItemVersion& version,
                                    bool refetch) FP_REQUIRES(mutex_);
    // Another row already has the answered identifier: merged into `node`, or detached when it
    // holds local contents.
    Expected<void> takeOverTwinLocked(const Node& node, const std::string& identifier, ReplicaDelta& delta) FP_REQUIRES(mutex_);
    // The fields changed locally while `sent` was out (none when nothing changed since).
    uint64_t fieldsChangedMeanwhileLocked(const PendingChange& sent, const PendingChange& current, const Node& node,
                                          const Item& item) FP_REQUIRES(mutex_);
    // Local changes remain: the row takes the answer's identity, the change stays queued on it.
    Expected<void> keepRemainingLocked(const PendingChange& sent, PendingChange& current, const Node& node,
                                       const Item& item, uint64_t remaining, bool refetch, ReplicaDelta& delta) FP_REQUIRES(mutex_);
    // Nothing remains: the change is gone and the row is the provider's record.
    Expected<void> adoptAnswerLocked(const PendingChange& sent, const Node& node, const Item& item, bool refetch,
                                     ReplicaDelta& delta) FP_REQUIRES(mutex_);
    // The provider gave the identifier of `node` to another item: its local contents go out
    // as a new item under its name and place.
    Expected<void> detachLocked(const Node& node, ReplicaDelta& delta) FP_REQUIRES(mutex_);
    // Children shown under a stand-in name whose own name is free again get it back.
    Expected<void> restoreDisplayNamesLocked(int64_t folderId, ReplicaDelta& delta) FP_REQUIRES(mutex_);
    // A read of one row: through db_ when mutex_ is free, else through reader_.
    template <class Read>
    auto readOneRow(Read&& read) {
        if (mutex_.try_lock()) {
            MutexLock writer(mutex_, std::adopt_lock);
            return read(db_);
        }
        MutexLock lock(readerMutex_);
        return read(reader_);
    }

    // Before db_, so that it stops only once db_ is closed (db_'s commits call it).
    const std::unique_ptr<WalCheckpointer> checkpointer_;
    Database db_ FP_GUARDED_BY(mutex_);  // (the connection and its cached statements)
    Mutex mutex_;
    // Read only, beside db_ (WAL lets readers go while one writer writes).
    Database reader_ FP_GUARDED_BY(readerMutex_);
    Mutex readerMutex_;
    // Beside the database: the space a removal takes when the disk is full. Thread-safe by
    // itself; taken under mutex_ by removeLocal, made again without it (keepSpaceReserve).
    const std::string path_;
    SpaceReserve reserve_;
    int64_t listings_ FP_GUARDED_BY(mutex_) = 0;  // the last listing number handed out
    std::set<int64_t> openListings_ FP_GUARDED_BY(mutex_);  // begun, neither finished nor dropped
    // False once pins() found none, true again at the next pin (both under mutex_): the pin
    // worker looks again at every arrival, and without pins it then asks the database nothing.
    std::atomic<bool> mayHavePins_{true};
    // Guarded by mutex_: what the queue settled while listings were open, by identifier;
    // forgotten once every listing open then has ended.
    std::unordered_map<std::string, Settled> settledDuringListings_ FP_GUARDED_BY(mutex_);
    std::shared_ptr<const HostClock> clock_ FP_GUARDED_BY(mutex_) = HostClock::system();
};

}  // namespace fp::host
