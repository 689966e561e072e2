// The replica's local side: edits made in the mount. Each is one transaction that changes
// the rows and queues the change for the provider. See Replica.h.
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/base/NameMapping.h"
#include "platform/host/store/Replica.h"
#include "platform/host/store/ReplicaRows.h"

namespace fp::host {

using namespace replica_rows;

// Merges an edit into the one queued change the item may have, so several edits before a send
// become a single change. Three writes and a rename leave one row in the queue whose fields add
// up. The mutate callback sets what this edit touches; the rest is common to all edits. Callers
// hold the lock and have a transaction open, so the queue and the item's row change together or
// not at all.
Expected<void> Replica::queueLocked(int64_t localId, const Node* node,
                                    const std::function<void(PendingChange&)>& mutate) {
    PendingChange c;
    if (auto existing = changeLocked(localId)) {
        // A change already queued keeps its identifier and base. The base thus stays the version
        // shown before the first unsent edit, not the one the last edit produced.
        c = std::move(*existing);
    } else {
        c.localId = localId;
        // A null node leaves identifier, created and base for mutate to fill, as removeLocked
        // does.
        if (node) {
            c.identifier = node->identifier;
            c.created = !node->identifier;
            c.base = shownVersionLocked(*node);
        }
    }
    mutate(c);
    // Numbered after mutate runs, so each edit gives the whole change a fresh place in the
    // sequence, even if it had one before.
    c.seq = nextSeqLocked();
    ++c.generation;
    c.parked = false;  // a new local change is worth another try
    if (auto done = writeChangeLocked(c); !done) return done;
    // A deletion has no row left worth marking, since removeLocked erases it next.
    if (node && !c.deleted) {
        auto mark = db_.cached("UPDATE items SET local_state = ?2 WHERE local_id = ?1");
        mark.bind(1, localId).bind(2, LocalState::changed);
        if (auto done = finishLocked(mark, "mark a change"); !done) return done;
    }
    return {};
}

void Replica::useClock(std::shared_ptr<const HostClock> clock) {
    MutexLock lock(mutex_);
    clock_ = std::move(clock);
}

// Adding, removing or renaming an entry changes the folder's own times, as on any POSIX file
// system. Both columns take the same instant.
Expected<void> Replica::entriesChangedLocked(int64_t folderId, int64_t nowNs) {
    auto s = db_.cached("UPDATE items SET local_mtime = ?2, local_ctime = ?2 WHERE local_id = ?1");
    s.bind(1, folderId).bind(2, nowNs);
    return finishLocked(s, "date a folder's entries");
}

// Only a clean row becomes held. One that is already changed keeps that state, so a hold can't
// hide a queued edit; matching no row counts as success.
Expected<void> Replica::holdForWriting(int64_t localId) {
    MutexLock lock(mutex_);
    auto s = db_.cached("UPDATE items SET local_state = ?2 WHERE local_id = ?1 AND local_state = ?3");
    s.bind(1, localId).bind(2, LocalState::heldForWriting).bind(3, LocalState::clean);
    return finishLocked(s, "hold a file for writing");
}

Expected<bool> Replica::releaseHold(int64_t localId) {
    // Most writers held nothing (a new file, one written to at once): nothing to write. Only
    // a writer sets the hold, and the last one to go releases it.
    const auto current = node(localId);
    // This read is a shortcut made before the lock below is taken, so the state may move on in
    // between. The update therefore tests it again in its WHERE clause.
    if (!current || current->localState != LocalState::heldForWriting) return false;
    MutexLock lock(mutex_);
    auto s = db_.cached("UPDATE items SET local_state = ?2 WHERE local_id = ?1 AND local_state = ?3");
    s.bind(1, localId).bind(2, LocalState::clean).bind(3, LocalState::heldForWriting);
    if (auto done = finishLocked(s, "release a file held for writing"); !done) return std::move(done).takeError();
    // True only if this call turned held into clean. If an edit marked the row changed after the
    // first look, no row matches and the answer is false.
    return db_.changes() > 0;
}

// Makes the item's row, a contents row for a file, and a change marked as created, in one
// transaction. The checks come first and each gives the errno the kernel expects. The delta is
// filled only after the commit, so a failed creation announces nothing.
LocalResult Replica::createLocal(int64_t parentId, const std::string& displayName, bool folder, int64_t nowNs,
                                 int64_t readyAtMs, ReplicaDelta& delta, std::optional<int64_t> mode) {
    MutexLock lock(mutex_);
    const auto parent = nodeLocked(parentId);
    if (!parent) return failed(ENOENT);
    if (!parent->isFolder) return failed(ENOTDIR);
    if (!parent->can(ItemCapabilities::writing)) return failed(EACCES);
    if (childLocked(parentId, displayName)) return failed(EEXIST);
    Transaction t(db_);
    const std::string filename = providerNameFor(displayName);
    const auto capabilities = ItemCapabilities::reading | ItemCapabilities::writing | ItemCapabilities::renaming |
                              ItemCapabilities::reparenting | ItemCapabilities::deleting;
    // Generation 1 matches contentGeneration below. The first later write through contentsChanging
    // raises it to 2 and gets a new version, so the empty file and the written one are told apart.
    // A folder has no content version.
    const std::string version = folder ? std::string() : localContentVersion(1);
    auto s = db_.cached(
        "INSERT INTO items (identifier, parent_id, filename, display_name, is_folder, content_type, capabilities,"
        " content_version, metadata_version, size, created_at, modified_at, listed_at, local_state, local_mode)"
        " VALUES (NULL, ?1, ?2, ?3, ?4, ?5, ?6, ?7, '', ?8, ?9, ?9, ?10, ?11, ?12)");
    // A folder's size is NULL and a file's is 0. A new folder also gets listed_at, in whole
    // seconds (1700000000500000000 ns becomes 1700000000), because nothing at the provider is
    // waiting to be listed in it. A file leaves it NULL.
    s.bind(1, parentId).bind(2, filename).bind(3, displayName).bind(4, int64_t{folder})
        .bind(5, contentTypeForName(filename, folder)).bind(6, static_cast<int64_t>(capabilities.rawValue()))
        .bindBlob(7, version).bind(8, folder ? std::optional<int64_t>() : std::optional<int64_t>(0)).bind(9, nowNs)
        .bind(10, folder ? std::optional<int64_t>(nowNs / 1000000000) : std::nullopt).bind(11, LocalState::changed)
        .bind(12, mode);
    s.step();
    if (s.lastResult() != SQLITE_DONE) return failed(db_.failureErrno());
    const int64_t localId = db_.lastInsertRowId();
    if (!folder) {
        // One more than the highest last_used makes this the most recently used: with 7 as the
        // highest it gets 8, and in an empty table 1.
        auto c = db_.cached("INSERT INTO contents (local_id, content_version, size, last_used, pinned)"
                            " VALUES (?1, ?2, 0, (SELECT coalesce(max(last_used), 0) + 1 FROM contents), 1)");
        c.bind(1, localId).bindBlob(2, version);
        c.step();
        if (c.lastResult() != SQLITE_DONE) return failed(db_.failureErrno());
        if (!setShownLocked(localId, version)) return failed(db_.failureErrno());
    }
    // Read back inside the transaction, so the change's base and the returned node are what the
    // row now holds.
    auto node = nodeLocked(localId);
    if (!node) return failed(db_.failureErrno());
    // Local ids are never reused: no change is queued for this one yet, and its row says
    // changed already.
    PendingChange change;
    change.localId = localId;
    change.created = true;
    change.base = node->version;
    // Must agree with the version made above for a file; a folder has no contents to count.
    change.contentGeneration = folder ? 0 : 1;
    change.readyAtMs = readyAtMs;
    change.seq = nextSeqLocked();
    change.generation = 1;
    if (!writeChangeLocked(change)) return failed(db_.failureErrno());
    if (!entriesChangedLocked(parentId, nowNs) || !t.commit()) return failed(db_.failureErrno());
    delta.entries.emplace_back(parentId, displayName);
    delta.attributesChanged.push_back(parentId);
    LocalResult r;
    r.node = std::move(node);
    return r;
}

// Called when a file's contents are about to differ. It gives them a new local version and records
// it in the change, the shown version, the item and the contents row, all in one transaction. The
// new size is not known yet; contentsWritten records that later.
LocalResult Replica::contentsChanging(int64_t localId, int64_t nowNs, int64_t readyAtMs) {
    MutexLock lock(mutex_);
    const auto node = nodeLocked(localId);
    if (!node) return failed(ENOENT);
    if (node->isFolder) return failed(EISDIR);
    Transaction t(db_);
    int64_t generation = 0;
    if (!queueLocked(localId, &*node, [&](PendingChange& c) {
            c.fields |= kContentsField;
            // Counted up inside the queued change, so a second write before the first is sent
            // still gets a version of its own: 1 becomes 2, then 3. The value is copied out
            // because the version string is built from it.
            generation = ++c.contentGeneration;
            c.readyAtMs = readyAtMs;
        }))
        return failed(db_.failureErrno());
    const std::string version = localContentVersion(generation);
    if (!setShownLocked(localId, version)) return failed(db_.failureErrno());
    auto u = db_.cached("UPDATE items SET content_version = ?2, modified_at = ?3 WHERE local_id = ?1");
    u.bind(1, localId).bindBlob(2, version).bind(3, nowNs);
    if (!finishLocked(u, "change contents")) return failed(db_.failureErrno());
    // An existing row keeps its size and last_used and only takes the new version and the pin. A
    // missing one is added with the item's known size, or 0 if there is none.
    auto c = db_.cached("INSERT INTO contents (local_id, content_version, size, last_used, pinned)"
                        " VALUES (?1, ?2, ?3, (SELECT coalesce(max(last_used), 0) + 1 FROM contents), 1)"
                        " ON CONFLICT(local_id) DO UPDATE SET content_version = ?2, pinned = 1");
    c.bind(1, localId).bindBlob(2, version).bind(3, node->size.value_or(0));
    c.step();
    if (c.lastResult() != SQLITE_DONE || !t.commit()) return failed(db_.failureErrno());
    LocalResult r;
    r.node = nodeLocked(localId);
    return r;
}

// Records the size and time the contents ended up with, and moves the time at which the queued
// change is ready. It bumps no generation and makes no new version: contentsChanging did that
// before the write.
Expected<void> Replica::contentsWritten(int64_t localId, int64_t size, int64_t mtimeNs, int64_t readyAtMs) {
    MutexLock lock(mutex_);
    Transaction t(db_);
    auto u = db_.cached("UPDATE items SET size = ?2, modified_at = ?3 WHERE local_id = ?1");
    u.bind(1, localId).bind(2, size).bind(3, mtimeNs);
    // The row count tested next belongs to this update, so no other statement may run between the
    // two.
    if (auto done = finishLocked(u, "record written contents"); !done) return done;
    // Gone meanwhile (unlinked, replaced while open): what was written goes with it, and a
    // deletion queued for it is not held back.
    if (db_.changes() == 0) return {};
    auto c = db_.cached("UPDATE contents SET size = ?2 WHERE local_id = ?1");
    c.bind(1, localId).bind(2, size);
    if (auto done = finishLocked(c, "record written contents"); !done) return done;
    // Changes only a queued row that exists; with none, nothing is queued here.
    auto r = db_.cached("UPDATE changes SET ready_at = ?2 WHERE local_id = ?1");
    r.bind(1, localId).bind(2, readyAtMs);
    if (auto done = finishLocked(r, "record written contents"); !done) return done;
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return {};
}

// Erases an item's row and either queues a deletion or drops its change, depending on whether the
// provider knows it. Runs inside the caller's transaction. The caller checks beforehand that a
// folder is empty, and must discard the delta if the transaction fails.
Expected<void> Replica::removeLocked(const Node& node, ReplicaDelta& delta) {
    // Read before queueLocked writes, since afterwards there would always be a change and no
    // telling whether its base came from an earlier edit.
    const auto change = changeLocked(node.localId);
    const ItemVersion shown = shownVersionLocked(node);
    if (node.identifier) {
        if (auto done = queueLocked(node.localId, nullptr, [&](PendingChange& c) {
                c.identifier = node.identifier;
                c.created = false;
                c.deleted = true;
                // Assigned, not added: a pending rename or write no longer matters once the item
                // is to be deleted. Only the mark for a folder is left.
                c.fields = node.isFolder ? kDeletedFolder : 0;
                // With an earlier edit queued, its base is kept; otherwise the deletion is based
                // on the version shown now.
                if (!change) c.base = shown;
                // Zero drops any delay an earlier write had asked for.
                c.readyAtMs = 0;
            });
            !done)
            return done;
    } else {
        // Never reached the provider. A creation in flight is settled by deleting what it made.
        if (auto done = eraseChangeLocked(node.localId); !done) return std::move(done).takeError();
    }
    auto had = db_.cached("SELECT 1 FROM contents WHERE local_id = ?1");
    had.bind(1, node.localId);
    if (had.step()) delta.contentsForgotten.push_back(node.localId);
    auto erase = db_.cached("DELETE FROM items WHERE local_id = ?1");
    erase.bind(1, node.localId);
    erase.step();
    if (erase.lastResult() != SQLITE_DONE) return databaseError("remove", db_.lastError());
    // The parent is dated here, so removeLocal and a replacing rename need not do it for the
    // removed entry.
    if (auto done = entriesChangedLocked(node.parentId, nowNsLocked()); !done) return done;
    delta.entries.emplace_back(node.parentId, node.displayName);
    delta.attributesChanged.push_back(node.localId);
    delta.attributesChanged.push_back(node.parentId);
    return {};
}

void Replica::giveSpaceBack() {
    MutexLock lock(mutex_);
    // Listings stop while the disk has room for this copy: the reserve stays for removals.
    (void)db_.truncateLog();
}

// Removes one item, trying a second time if the disk is full. A folder with children is refused,
// so nothing is deleted recursively.
LocalResult Replica::removeLocal(int64_t localId, ReplicaDelta& delta) {
    MutexLock lock(mutex_);
    const auto node = nodeLocked(localId);
    if (!node) return failed(ENOENT);
    if (node->isFolder && hasChildrenLocked(localId)) return failed(ENOTEMPTY);
    const auto attempt = [&]() FP_REQUIRES(mutex_) {
        // Each try fills its own delta, and only a committed one is passed on. A first try that
        // fails halfway leaves no notices behind.
        ReplicaDelta made;
        Transaction t(db_);
        // The errno is taken right after the failure, before the retry can run other statements.
        if (!removeLocked(*node, made) || !t.commit()) return db_.failureErrno();
        delta.append(std::move(made));
        return 0;
    };
    int err = attempt();
    // Removing is how space is made: on a full disk it takes the space kept for it.
    if (err == ENOSPC && reserve_.release()) {
        err = attempt();
        reserve_.restore();  // what is left of it, for the next one
    }
    // Zero here means success; the result then carries no node, as there is none left.
    return failed(err);
}

// Runs the rename, and once more with the reserve released if the disk was full. The caller's
// delta stays untouched unless a try succeeds.
LocalResult Replica::renameLocal(int64_t localId, int64_t newParentId, const std::string& newDisplayName, bool noReplace,
                                 ReplicaDelta& delta) {
    MutexLock lock(mutex_);
    ReplicaDelta made;
    LocalResult r = renameOnceLocked(localId, newParentId, newDisplayName, noReplace, made);
    // On a full disk it takes the space kept for removals, as they do.
    if (r.error == ENOSPC && reserve_.release()) {
        // Whatever the failed try collected was never committed, so the second starts empty.
        made = ReplicaDelta{};
        r = renameOnceLocked(localId, newParentId, newDisplayName, noReplace, made);
        reserve_.restore();  // what is left of it, for the next one
    }
    if (r.error == 0) delta.append(std::move(made));
    return r;
}

// Handles three cases: a plain rename or move, one that replaces an existing item by removing it,
// and a new file saved over one the provider knows, which takes over its identity. Each ends in a
// single commit, after the row, the queue and the dates are written.
LocalResult Replica::renameOnceLocked(int64_t localId, int64_t newParentId, const std::string& newDisplayName,
                                      bool noReplace, ReplicaDelta& delta) {
    const auto node = nodeLocked(localId);
    if (!node) return failed(ENOENT);
    const auto parent = nodeLocked(newParentId);
    if (!parent) return failed(ENOENT);
    if (!parent->isFolder) return failed(ENOTDIR);
    // Not into itself or below itself.
    if (isAncestorLocked(localId, newParentId)) return failed(EINVAL);
    const auto target = childLocked(newParentId, newDisplayName);
    // The item already has this name in this folder. That succeeds without queuing anything or
    // returning a node, even with noReplace set.
    if (target && target->localId == localId) return {};
    Transaction t(db_);
    if (target) {
        if (noReplace) return failed(EEXIST);
        // A folder may replace only an empty folder, and a file only a file, as rename(2) demands.
        if (node->isFolder && !target->isFolder) return failed(ENOTDIR);
        if (!node->isFolder && target->isFolder) return failed(EISDIR);
        if (target->isFolder && hasChildrenLocked(target->localId)) return failed(ENOTEMPTY);
        const auto mine = changeLocked(localId);
        // Say a new file, local id 9, is renamed over a.txt, local id 5, which the provider knows
        // as X. Row 5 goes, and row 9 becomes X with new contents. The provider then sees one
        // update instead of a deletion and a creation, and the item keeps its identity there.
        // Folders, and files the provider already knows, take the ordinary path below.
        if (!node->isFolder && !node->identifier && target->identifier && mine && mine->created) {
            // Saved over by rename: the new file becomes the next version of the one it
            // replaces, on the inode the kernel now shows under that name.
            const auto theirs = changeLocked(target->localId);
            // The version the provider last agreed on for the target, not the new file's own. If
            // the target had unsent edits, that is the base they started from.
            const ItemVersion base = theirs ? theirs->base : shownVersionLocked(*target);
            // A rename or move of the target not yet sent must still go out, so those two bits are
            // carried over. Its unsent contents are dropped, being replaced.
            const uint64_t pendingFields = theirs ? (theirs->fields & (kFilenameField | kParentField)) : 0;
            if (!eraseChangeLocked(target->localId)) return failed(db_.failureErrno());
            auto had = db_.cached("SELECT 1 FROM contents WHERE local_id = ?1");
            had.bind(1, target->localId);
            if (had.step()) delta.contentsForgotten.push_back(target->localId);
            // Erased before the new file takes the identifier, so two rows never hold the same
            // one, even within the transaction.
            auto erase = db_.cached("DELETE FROM items WHERE local_id = ?1");
            erase.bind(1, target->localId);
            if (!finishLocked(erase, "replace " + target->filename)) return failed(db_.failureErrno());
            delta.attributesChanged.push_back(target->localId);
            // The filename, capabilities, metadata version and user info come from the target,
            // since they belong to the provider's item. The creation time does too, unless the
            // target has none. Size, content version and local state remain the new file's.
            auto take = db_.cached(
                "UPDATE items SET identifier = ?2, parent_id = ?3, filename = ?4, display_name = ?5, capabilities = ?6,"
                " metadata_version = ?7, created_at = coalesce(?8, created_at), user_info = ?9 WHERE local_id = ?1");
            take.bind(1, localId).bind(2, target->identifier).bind(3, newParentId).bind(4, target->filename)
                .bind(5, newDisplayName).bind(6, static_cast<int64_t>(target->capabilities))
                .bindBlob(7, target->version.metadataVersion).bind(8, target->createdAtNs).bind(9, target->userInfo);
            take.step();
            if (take.lastResult() != SQLITE_DONE) return failed(db_.failureErrno());
            // The file's creation is still queued, so this turns that change into an update of the
            // known item. Its content generation and ready time carry on.
            if (!queueLocked(localId, &*node, [&](PendingChange& c) {
                    c.created = false;
                    c.identifier = target->identifier;
                    c.base = base;
                    // The contents always differ here, so that bit is set whatever the change held
                    // before.
                    c.fields = kContentsField | pendingFields;
                }))
                return failed(db_.failureErrno());
            if (!renamedLocked(localId, node->parentId, newParentId, delta) || !t.commit()) return failed(db_.failureErrno());
            delta.entries.emplace_back(node->parentId, node->displayName);
            LocalResult r;
            r.node = nodeLocked(localId);
            return r;
        }
        // Within the same transaction as the rename: if a later step fails, the target is not
        // lost.
        if (!removeLocked(*target, delta)) return failed(db_.failureErrno());
    }
    const bool moved = newParentId != node->parentId;
    // Moved under the name it is shown by: the provider's name stays, even where the shown one
    // is shortened or set apart from a twin and does not map back to it.
    const std::string filename = newDisplayName == node->displayName ? node->filename : providerNameFor(newDisplayName);
    auto u = db_.cached("UPDATE items SET parent_id = ?2, filename = ?3, display_name = ?4 WHERE local_id = ?1");
    u.bind(1, localId).bind(2, newParentId).bind(3, filename).bind(4, newDisplayName);
    u.step();
    if (u.lastResult() != SQLITE_DONE) return failed(db_.failureErrno());
    // A move that keeps the shown name leaves the kept copy on record.
    if (newDisplayName != node->displayName) {
        // Renamed by the user: a kept copy is theirs now, no longer a conflict to look at.
        auto settled = db_.cached("DELETE FROM kept_copies WHERE local_id = ?1");
        settled.bind(1, localId);
        if (!finishLocked(settled, "rename " + node->filename)) return failed(db_.failureErrno());
    }
    // Only what differs from the provider's view is flagged. Moving notes.txt to another folder
    // under the same name sets the parent bit alone, and bits from earlier edits stay set.
    if (!queueLocked(localId, &*node, [&](PendingChange& c) {
            if (moved) c.fields |= kParentField;
            if (filename != node->filename) c.fields |= kFilenameField;
        }))
        return failed(db_.failureErrno());
    // Dates and commit come last; the two names are reported only once the rename holds.
    if (!renamedLocked(localId, node->parentId, newParentId, delta) || !t.commit()) return failed(db_.failureErrno());
    delta.entries.emplace_back(node->parentId, node->displayName);
    delta.entries.emplace_back(newParentId, newDisplayName);
    LocalResult r;
    r.node = nodeLocked(localId);
    return r;
}

// A rename alters the item's ctime but not its mtime, and both times of the folders it leaves and
// enters. One reading of the clock serves all of them.
Expected<void> Replica::renamedLocked(int64_t localId, int64_t fromFolderId, int64_t toFolderId, ReplicaDelta& delta) {
    const int64_t now = nowNsLocked();
    auto s = db_.cached("UPDATE items SET local_ctime = ?2 WHERE local_id = ?1");
    s.bind(1, localId).bind(2, now);
    if (auto done = finishLocked(s, "date a rename"); !done) return done;
    if (auto done = entriesChangedLocked(fromFolderId, now); !done) return done;
    // Within one folder a single update is enough. The folder's id then appears twice in the
    // delta.
    if (toFolderId != fromFolderId)
        if (auto done = entriesChangedLocked(toFolderId, now); !done) return done;
    delta.attributesChanged.insert(delta.attributesChanged.end(), {localId, fromFolderId, toFolderId});
    return {};
}

// Sets only the attributes given: an absent one binds NULL, and coalesce keeps the old value. The
// ctime is always updated. No change is queued, so these values stay local.
LocalResult Replica::setLocalAttributes(int64_t localId, const LocalAttributes& set) {
    MutexLock lock(mutex_);
    const auto node = nodeLocked(localId);
    if (!node) return failed(ENOENT);
    // Contents written here carry their own time until the provider has them (see settle).
    const bool written = !node->isFolder && holdsLocalContents(*node);
    auto s = db_.cached(
        "UPDATE items SET local_mode = coalesce(?2, local_mode), local_mtime = coalesce(?3, local_mtime),"
        " modified_at = coalesce(?4, modified_at), local_atime = coalesce(?5, local_atime), local_ctime = ?6"
        " WHERE local_id = ?1");
    // A given mtime goes to exactly one column: modified_at for contents written here, local_mtime
    // otherwise. The other binds NULL and keeps what it had.
    s.bind(1, localId).bind(2, set.mode).bind(3, written ? std::nullopt : set.mtimeNs)
        .bind(4, written ? set.mtimeNs : std::nullopt).bind(5, set.atimeNs).bind(6, nowNsLocked());
    if (!finishLocked(s, "set attributes")) return failed(db_.failureErrno());
    LocalResult r;
    r.node = nodeLocked(localId);
    return r;
}

// Finds the files at or below an item whose contents exist as local edits. The walk starts with
// the item itself, so a file can be asked about directly, and UNION drops ids already seen, which
// ends the walk even if parents formed a loop.
std::vector<Node> Replica::localEditsBelow(int64_t localId) {
    MutexLock lock(mutex_);
    static const std::string sql =
        std::string("WITH RECURSIVE below(id) AS (SELECT ?1 UNION SELECT i.local_id FROM items i JOIN below ON i.parent_id = below.id)"
                    " SELECT ") + kNodeColumns +
        " FROM items WHERE local_id IN below AND is_folder = 0 AND " + kHoldsLocalContents;
    auto s = db_.cached(sql.c_str());
    s.bind(1, localId);
    std::vector<Node> out;
    while (s.step()) out.push_back(readNode(s));
    return out;
}

// The same test as in localEditsBelow, over the whole contents table and without regard to place
// in the tree.
std::vector<int64_t> Replica::locallyWrittenContents() {
    MutexLock lock(mutex_);
    auto s = db_.prepare(std::string("SELECT local_id FROM contents WHERE ") + kHoldsLocalContents);
    std::vector<int64_t> out;
    while (s.step()) out.push_back(s.integer(0));
    return out;
}

}  // namespace fp::host
