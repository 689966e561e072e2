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

namespace {

// Boils a row down to the flags ChangeOrder compares. Move and rename are not exclusive: fields =
// 6 (2 + 4) on an existing item sets both. Both stay false for a creation or deletion, and a
// deletion's fields must not be tested against kParentField or kFilenameField, which are defined
// only for other changes.
OrderedChange orderedChange(const PendingChange& c) {
    OrderedChange o;
    o.created = c.created;
    o.deleted = c.deleted;
    o.folderDeletion = c.deleted && (c.fields & kDeletedFolder);
    o.move = !c.created && !c.deleted && (c.fields & kParentField);
    o.rename = !c.created && !c.deleted && (c.fields & kFilenameField);
    return o;
}

}  // namespace

// Picks on the reader first and writes afterwards on the main connection. readerMutex_ is already
// released when mutex_ is taken, so the two are not held together here.
std::optional<PendingChange> Replica::nextChange(int64_t nowMs, const std::vector<int64_t>& busy,
                                                const std::vector<int64_t>& inFlight, const std::vector<int64_t>& renaming) {
    std::vector<int64_t> vanished;
    auto picked = pickChange(nowMs, busy, inFlight, renaming, vanished);
    if (vanished.empty()) return picked;
    // Changes whose item is gone: nothing left to send. Dropped on the writer's connection,
    // where a row made meanwhile would be seen (local ids are never used again).
    MutexLock lock(mutex_);
    // The item is looked up again because the pick may have read an older commit. A failed erase
    // withholds even a change that was picked, so the caller gets nothing this time.
    for (int64_t id : vanished)
        if (!nodeLocked(id) && !eraseChangeLocked(id)) return std::nullopt;
    return picked;
}

// Offers the unparked changes to ChangeOrder in seq order and returns the first one it lets go.
// Nothing is written here: ids whose item row is missing are collected in `vanished` for
// nextChange to erase.
std::optional<PendingChange> Replica::pickChange(int64_t nowMs, const std::vector<int64_t>& busy,
                                                 const std::vector<int64_t>& inFlight, const std::vector<int64_t>& renaming,
                                                 std::vector<int64_t>& vanished) {
    // On the reader, in one read transaction: the queue as one commit left it, while the mount
    // and the answers write beside it.
    MutexLock lock(readerMutex_);
    Database& db = reader_;
    db.cached("BEGIN").step();
    // Ends the read transaction on every return, the early one included. It is declared after the
    // lock and before the scan's statement, so COMMIT runs once that statement is destroyed and
    // while readerMutex_ is still held.
    struct EndRead {
        Database& db;
        ~EndRead() { db.cached("COMMIT").step(); }
    } endRead{db};
    const auto contains = [](const std::vector<int64_t>& ids, int64_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
    // The rule is ChangeOrder's; here are the rows it is told about.
    std::vector<std::optional<ChangeOut>> out;
    // An id whose change row is gone still adds an empty entry, so `out` has one entry for each id
    // in flight.
    for (int64_t id : inFlight) {
        const auto c = changeWithId(db, id);
        if (!c) out.emplace_back();
        else out.push_back(ChangeOut{orderedChange(*c), c->parked, contains(renaming, id)});
    }
    // No order means nothing may go beside what is in flight, and the queue is not read at all.
    auto order = ChangeOrder::beside(out);
    if (!order) return std::nullopt;
    // Row by row, ending at the first change that may go: a long queue (work done offline, a
    // large copy) costs a pick little.
    static const std::string sql = std::string("SELECT ") + kChangeColumns + " FROM changes WHERE parked = 0 ORDER BY seq";
    auto s = db.cached(sql.c_str());
    // A lambda, so that each of its returns passes through the reset below, which ends the cursor
    // before COMMIT.
    const auto scan = [&]() FP_REQUIRES(readerMutex_) -> std::optional<PendingChange> {
        while (s.step()) {
            const PendingChange c = readChange(s);
            // Changes held back are passed on rather than filtered out in the SQL, because
            // ChangeOrder is told about them too. A ready_at equal to nowMs counts as ready: 5000
            // > 5000 is false.
            const QueuedChange queued{orderedChange(c), contains(inFlight, c.localId), contains(busy, c.localId),
                                      c.readyAtMs > nowMs};
            auto verdict = order->consider(queued);
            // Finding the place takes several more lookups, so it is done only when the rule asks
            // for it.
            if (verdict == ChangeOrder::Verdict::askPlace) verdict = order->placed(queued, placeOf(db, c, vanished));
            if (verdict == ChangeOrder::Verdict::go) return c;
            if (verdict == ChangeOrder::Verdict::stop) return std::nullopt;
        }
        return std::nullopt;
    };
    auto picked = scan();
    s.reset();
    return picked;
}

// Tells how far the item's folder is from being usable. A parent that has no identifier, or no row
// at all, gives one of the two waiting answers; only a parent with an identifier gives ready.
ItemPlace Replica::placeOf(Database& db, const PendingChange& change, std::vector<int64_t>& vanished) {
    const auto node = nodeWithId(db, change.localId);
    if (!node) {
        vanished.push_back(change.localId);
        return ItemPlace::gone;
    }
    const auto parent = nodeWithId(db, node->parentId);
    if (parent && parent->identifier) return ItemPlace::ready;
    // Whether it may never go matters only to a move (it holds deletions back otherwise).
    const bool move = orderedChange(change).move;
    return move && stuckBelow(db, *node) ? ItemPlace::stuck : ItemPlace::folderFirst;
}

// Climbs through the parents that have no identifier yet; each must have an unparked change of its
// own, or nothing below it can follow. For an item in C, in B, in A, where only A has an
// identifier, C and B are checked and the walk ends at A with false. If B's change is parked, the
// answer is true.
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

// Runs its queries under one hold of mutex_, so the totals and lists describe the same queue.
// maxKeptBack limits each of the two lists separately, and 0 leaves both empty.
Replica::QueueStatus Replica::queueStatus(size_t maxKeptBack) {
    MutexLock lock(mutex_);
    QueueStatus status;
    // The CASE gives NULL for changes that never failed or are parked, and min skips NULL. With
    // (attempts 0, ready_at 900), (2, 500) and a parked (3, 100), the result is 3 pending, 1
    // parked and a retry at 500. The pending count includes the parked ones.
    auto s = db_.cached(
        "SELECT count(*), coalesce(sum(parked), 0), min(CASE WHEN attempts > 0 AND parked = 0 THEN ready_at END) "
        "FROM changes");
    if (s.step()) {
        status.pending = s.integer(0);
        status.parked = s.integer(1);
        if (!s.isNull(2)) status.retryAtMs = s.integer(2);
    }
    s.reset();
    // Counts whole files whose bytes must go: new ones, and those with the contents bit set.
    // Fields 3 (contents and name) counts, fields 2 (name only) does not. Items without a known
    // size add nothing.
    auto b = db_.cached(
        "SELECT coalesce(sum(i.size), 0) FROM changes c JOIN items i ON i.local_id = c.local_id "
        "WHERE c.parked = 0 AND c.deleted = 0 AND i.is_folder = 0 AND (c.created = 1 OR (c.fields & ?1) != 0)");
    b.bind(1, static_cast<int64_t>(kContentsField));
    if (b.step()) status.bytesToSend = b.integer(0);
    b.reset();
    // The error shown is that of the change with the highest seq, which need not be the one that
    // failed last.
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
        // Deletion is tested first, so a row marked both created and deleted is reported as a
        // deletion.
        waiting.change = w.integer(3) != 0 ? "deletion" : w.integer(2) != 0 ? "new" : "change";
        if (w.integer(3) == 0) waiting.path = pathLocked(w.integer(0));
        status.waiting.push_back(std::move(waiting));
    }
    w.reset();
    return status;
}

// Builds the path from the item upwards: "c.txt", then "b/c.txt", then "a/b/c.txt". The root
// itself gives an empty path, while a chain that breaks before the root gives none.
std::optional<std::string> Replica::pathLocked(int64_t localId) {
    // Bounded: a path deeper than this is not shown in full anyway.
    constexpr int kMaxDepth = 1024;
    std::string path;
    auto node = nodeLocked(localId);
    for (int depth = 0; node && node->localId != kRootLocalId; ++depth) {
        // This also ends the walk when folders are each other's parents.
        if (depth == kMaxDepth) return std::nullopt;
        path = path.empty() ? node->displayName : node->displayName + "/" + path;
        node = nodeLocked(node->parentId);
    }
    if (!node) return std::nullopt;
    return path;
}

// Clears every wait, whatever set it. Parked changes lose their wait too but stay parked, so they
// still do not go.
Expected<void> Replica::makeAllReady() {
    MutexLock lock(mutex_);
    if (auto done = db_.exec("UPDATE changes SET ready_at = 0 WHERE ready_at != 0"); !done) return std::move(done).takeError();
    return {};
}

// Uses the same strict comparison as pickChange, so a change ready at nowMs is not reported as
// waiting: with 0, 500 and 900 at time 500 the answer is 900. An aggregate returns a row even when
// nothing matches, hence the NULL test.
std::optional<int64_t> Replica::nextReadyAtMs(int64_t nowMs) {
    MutexLock lock(readerMutex_);
    auto s = reader_.cached("SELECT min(ready_at) FROM changes WHERE parked = 0 AND ready_at > ?1");
    s.bind(1, nowMs);
    if (!s.step() || s.isNull(0)) return std::nullopt;
    return s.integer(0);
}

// The change is read before it is erased, because its identifier is needed afterwards.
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

// Lifts a hold only from a change that has never failed, so a retry wait stays. With ready_at
// 7000, attempts 0 becomes ready and attempts 1 keeps waiting. The largest int64 is left alone as
// well: such a hold does not end here.
Expected<void> Replica::readyNow(int64_t localId) {
    MutexLock lock(mutex_);
    auto s = db_.cached(
        "UPDATE changes SET ready_at = 0 WHERE local_id = ?1 AND attempts = 0 AND ready_at > 0 AND ready_at < ?2");
    s.bind(1, localId).bind(2, std::numeric_limits<int64_t>::max());
    return finishLocked(s, "let a change go");
}

// Sets parked to the given value either way, so passing false also unparks. ready_at is left as it
// was; the wait before a retry is set through holdBack.
Expected<void> Replica::recordFailure(int64_t localId, const std::string& error, bool park) {
    MutexLock lock(mutex_);
    auto s = db_.cached("UPDATE changes SET attempts = attempts + 1, last_error = ?2, parked = ?3 WHERE local_id = ?1");
    s.bind(1, localId).bind(2, error).bind(3, int64_t{park});
    return finishLocked(s, "record a failed change");
}

}  // namespace fp::host
