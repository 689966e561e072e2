// The replica's change queue bookkeeping: which change goes next, holding changes back,
// failures and parking, and the queue's status. See Replica.h.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/host/store/Replica.h"
#include "platform/host/store/ReplicaRows.h"

namespace fp::host {

using namespace replica_rows;

std::optional<PendingChange> Replica::nextChange(int64_t nowMs, const std::vector<int64_t>& busy,
                                                const std::vector<int64_t>& inFlight, const std::vector<int64_t>& renaming) {
    std::vector<int64_t> vanished;
    auto picked = pickChange(nowMs, busy, inFlight, renaming, vanished);
    if (vanished.empty()) return picked;
    // Changes whose item is gone: nothing left to send. Dropped on the writer's connection,
    // where a row made meanwhile would be seen (local ids are never used again).
    MutexLock lock(mutex_);
    for (int64_t id : vanished)
        if (!nodeLocked(id) && !eraseChangeLocked(id)) return std::nullopt;
    return picked;
}

std::optional<PendingChange> Replica::pickChange(int64_t nowMs, const std::vector<int64_t>& busy,
                                                 const std::vector<int64_t>& inFlight, const std::vector<int64_t>& renaming,
                                                 std::vector<int64_t>& vanished) {
    // On the reader, in one read transaction: the queue as one commit left it, while the mount
    // and the answers write beside it.
    MutexLock lock(readerMutex_);
    Database& db = reader_;
    db.cached("BEGIN").step();
    struct EndRead {
        Database& db;
        ~EndRead() { db.cached("COMMIT").step(); }
    } endRead{db};
    const auto changeOf = [&](int64_t id) FP_REQUIRES(readerMutex_) { return changeWithId(db, id); };
    const auto nodeOf = [&](int64_t id) FP_REQUIRES(readerMutex_) { return nodeWithId(db, id); };
    const auto contains = [](const std::vector<int64_t>& ids, int64_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    // Changes of one folder's entries go out together: the provider takes a new entry made on
    // a view without its siblings' latest changes, since only a name could clash, and a taken
    // name is refused as such whatever the view.
    // What is out constrains every change that would go beside it, wherever that one stands
    // in the queue: one passed over (its file open, its backoff) may be ready while a change
    // queued after it is out, and the two must not meet at the provider.
    bool deletionOut = false;  // a deletion frees a name, and only once it lands
    bool renameOut = false;    // a rename or move frees its old name, and only once it lands
    // An item being given a name (made, renamed, moved) may be refused because an item
    // whose deletion is queued still holds that name; the answer to that refusal looks the
    // name up, and a deletion landing meanwhile would make it look free and the change be
    // undone. So no deletion goes beside a change that names an item.
    bool namingOut = false;
    for (int64_t id : inFlight) {
        const auto c = changeOf(id);
        // Saved over or taken over while out: another item now carries its provider item, and
        // what that one sends must be based on this answer. Nothing starts until it lands.
        if (!c) return std::nullopt;
        if (c->parked) continue;
        // What is out is what was sent: a rename removed here meanwhile is a rename still.
        const bool sentRenaming = contains(renaming, id);
        const bool named = sentRenaming || c->created || (!c->deleted && (c->fields & (kFilenameField | kParentField)));
        if (c->deleted && (c->fields & kDeletedFolder)) return std::nullopt;  // it goes alone
        deletionOut = deletionOut || (c->deleted && !sentRenaming);
        renameOut = renameOut || (named && !c->created);
        namingOut = namingOut || named;
    }
    // A move that cannot go yet may be taking its item out of a folder deleted after it: the
    // provider would delete the item with that folder, so deletions wait for such moves.
    // Not for one stuck below a folder whose creation was refused: that may never go.
    bool moveWaiting = false;
    // The other way round, an item given a name (made, renamed, moved) may take the name of
    // one deleted before it, which the provider holds until that deletion goes: such changes
    // wait for deletions queued before them that wait for their backoff. Not for one whose
    // file is still open: it waits for the writer, however long that takes.
    bool deletionWaiting = false;
    // Row by row, ending at the first change that may go: a long queue (work done offline, a
    // large copy) costs a pick little, and the mount waits on the same lock.
    static const std::string sql = std::string("SELECT ") + kChangeColumns + " FROM changes WHERE parked = 0 ORDER BY seq";
    auto s = db.cached(sql.c_str());
    const auto scan = [&]() FP_REQUIRES(readerMutex_) -> std::optional<PendingChange> {
        while (s.step()) {
            const PendingChange c = readChange(s);
            const bool move = !c.created && !c.deleted && (c.fields & kParentField);
            const bool named = c.created || (!c.deleted && (c.fields & (kFilenameField | kParentField)));
            const bool folderDeletion = c.deleted && (c.fields & kDeletedFolder);
            if (contains(inFlight, c.localId)) continue;
            const bool writing = contains(busy, c.localId);
            if (c.readyAtMs > nowMs || writing) {
                moveWaiting = moveWaiting || move;
                deletionWaiting = deletionWaiting || (c.deleted && !writing);
                continue;
            }
            if (c.deleted) {
                if (namingOut) {
                    deletionWaiting = true;
                    continue;
                }
                if (moveWaiting) continue;
                // A folder's deletion goes once everything before it has landed (what was inside
                // it went first) and alone; nothing queued after it overtakes it meanwhile.
                if (folderDeletion && !inFlight.empty()) return std::nullopt;
                return c;
            }
            if (named && (deletionWaiting || deletionOut || renameOut)) {
                moveWaiting = moveWaiting || move;
                continue;
            }
            const auto node = nodeOf(c.localId);
            if (!node) {
                vanished.push_back(c.localId);
                continue;
            }
            const auto parent = nodeOf(node->parentId);
            if (!parent || !parent->identifier) {  // its folder goes first (made again, say)
                moveWaiting = moveWaiting || (move && !stuckBelow(db, *node));
                continue;
            }
            return c;
        }
        return std::nullopt;
    };
    auto picked = scan();
    s.reset();
    return picked;
}

bool Replica::stuckBelow(Database& db, const Node& node) {
    std::unordered_set<int64_t> seen;
    for (auto parent = nodeWithId(db, node.parentId); parent && !parent->identifier; parent = nodeWithId(db, parent->parentId)) {
        if (!seen.insert(parent->localId).second) return true;  // folders inside each other: none can be made
        const auto creation = changeWithId(db, parent->localId);
        if (!creation || creation->parked) return true;
    }
    return false;
}

std::optional<PendingChange> Replica::pendingChange(int64_t localId) {
    MutexLock lock(mutex_);
    return changeLocked(localId);
}

Replica::QueueStatus Replica::queueStatus(size_t maxKeptBack) {
    MutexLock lock(mutex_);
    QueueStatus status;
    auto s = db_.cached(
        "SELECT count(*), coalesce(sum(parked), 0), min(CASE WHEN attempts > 0 AND parked = 0 THEN ready_at END) "
        "FROM changes");
    if (s.step()) {
        status.pending = s.integer(0);
        status.parked = s.integer(1);
        if (!s.isNull(2)) status.retryAtMs = s.integer(2);
    }
    s.reset();
    auto b = db_.cached(
        "SELECT coalesce(sum(i.size), 0) FROM changes c JOIN items i ON i.local_id = c.local_id "
        "WHERE c.parked = 0 AND c.deleted = 0 AND i.is_folder = 0 AND (c.created = 1 OR (c.fields & ?1) != 0)");
    b.bind(1, static_cast<int64_t>(kContentsField));
    if (b.step()) status.bytesToSend = b.integer(0);
    b.reset();
    auto e = db_.cached("SELECT last_error FROM changes WHERE last_error IS NOT NULL ORDER BY seq DESC LIMIT 1");
    if (e.step()) status.lastError = e.text(0);
    e.reset();
    if (maxKeptBack == 0) return status;
    auto k = db_.cached("SELECT local_id, identifier, last_error FROM changes WHERE parked = 1 ORDER BY seq LIMIT ?1");
    k.bind(1, static_cast<int64_t>(maxKeptBack));
    while (k.step()) {
        KeptBack kept;
        kept.identifier = k.optionalText(1);
        kept.reason = k.optionalText(2).value_or("");
        kept.path = pathLocked(k.integer(0));
        status.keptBack.push_back(std::move(kept));
    }
    k.reset();
    auto w = db_.cached(
        "SELECT local_id, identifier, created, deleted FROM changes WHERE parked = 0 ORDER BY seq LIMIT ?1");
    w.bind(1, static_cast<int64_t>(maxKeptBack));
    while (w.step()) {
        Waiting waiting;
        waiting.identifier = w.optionalText(1);
        waiting.change = w.integer(3) != 0 ? "deletion" : w.integer(2) != 0 ? "new" : "change";
        if (w.integer(3) == 0) waiting.path = pathLocked(w.integer(0));
        status.waiting.push_back(std::move(waiting));
    }
    w.reset();
    return status;
}

std::optional<std::string> Replica::pathLocked(int64_t localId) {
    // Bounded: a path deeper than this is not shown in full anyway.
    constexpr int kMaxDepth = 1024;
    std::string path;
    auto node = nodeLocked(localId);
    for (int depth = 0; node && node->localId != kRootLocalId; ++depth) {
        if (depth == kMaxDepth) return std::nullopt;
        path = path.empty() ? node->displayName : node->displayName + "/" + path;
        node = nodeLocked(node->parentId);
    }
    if (!node) return std::nullopt;
    return path;
}

Expected<void> Replica::makeAllReady() {
    MutexLock lock(mutex_);
    if (auto done = db_.exec("UPDATE changes SET ready_at = 0 WHERE ready_at != 0"); !done) return std::move(done).takeError();
    return {};
}

std::optional<int64_t> Replica::nextReadyAtMs(int64_t nowMs) {
    MutexLock lock(readerMutex_);
    auto s = reader_.cached("SELECT min(ready_at) FROM changes WHERE parked = 0 AND ready_at > ?1");
    s.bind(1, nowMs);
    if (!s.step() || s.isNull(0)) return std::nullopt;
    return s.integer(0);
}

Expected<void> Replica::settleDeletion(int64_t localId) {
    MutexLock lock(mutex_);
    const auto change = changeLocked(localId);
    if (auto done = eraseChangeLocked(localId); !done) return done;
    if (change && change->identifier) settledLocked(*change->identifier, true);
    return {};
}

bool Replica::deletionQueued(const ItemIdentifier& identifier) {
    MutexLock lock(mutex_);
    auto s = db_.cached("SELECT 1 FROM changes WHERE deleted = 1 AND parked = 0 AND identifier = ?1");
    s.bind(1, identifier);
    return s.step();
}

Expected<void> Replica::holdBack(int64_t localId, int64_t readyAtMs) {
    MutexLock lock(mutex_);
    auto s = db_.cached("UPDATE changes SET ready_at = ?2 WHERE local_id = ?1");
    s.bind(1, localId).bind(2, readyAtMs);
    return finishLocked(s, "hold back a change");
}

Expected<void> Replica::readyNow(int64_t localId) {
    MutexLock lock(mutex_);
    auto s = db_.cached(
        "UPDATE changes SET ready_at = 0 WHERE local_id = ?1 AND attempts = 0 AND ready_at > 0 AND ready_at < ?2");
    s.bind(1, localId).bind(2, std::numeric_limits<int64_t>::max());
    return finishLocked(s, "let a change go");
}

Expected<void> Replica::recordFailure(int64_t localId, const std::string& error, bool park) {
    MutexLock lock(mutex_);
    auto s = db_.cached("UPDATE changes SET attempts = attempts + 1, last_error = ?2, parked = ?3 WHERE local_id = ?1");
    s.bind(1, localId).bind(2, error).bind(3, int64_t{park});
    return finishLocked(s, "record a failed change");
}

}  // namespace fp::host
