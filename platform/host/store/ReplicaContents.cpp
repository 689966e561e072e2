// The replica's records of materialized contents, for the content cache: which version of
// an item's bytes is cached, its size, and when it was last used (the content clock). See Replica.h.
#include <optional>
#include <string>
#include <vector>

#include "platform/host/store/Replica.h"
#include "platform/host/store/ReplicaRows.h"

namespace fp::host {

using namespace replica_rows;

// Reading a record leaves last_used as it was; a use counts only once touchContent records it. No
// row means nothing is cached for the item.
std::optional<ContentRecord> Replica::content(int64_t localId) {
    MutexLock lock(mutex_);
    auto s = db_.cached("SELECT local_id, content_version, size, last_used FROM contents WHERE local_id = ?1");
    s.bind(1, localId);
    if (!s.step()) return std::nullopt;
    return ContentRecord{s.integer(0), s.text(1), s.integer(2), s.integer(3)};
}

// Inserts the record or overwrites the one already there, so an item has one cached version at a
// time. The version shown for the item is set in the same transaction, and commit is reached only
// when both writes succeeded.
Expected<void> Replica::recordContent(const ContentRecord& r) {
    MutexLock lock(mutex_);
    auto s = db_.cached("INSERT INTO contents (local_id, content_version, size, last_used) VALUES (?1, ?2, ?3, ?4)"
                        " ON CONFLICT(local_id) DO UPDATE SET content_version = ?2, size = ?3, last_used = ?4");
    s.bind(1, r.localId).bindBlob(2, r.contentVersion).bind(3, r.size).bind(4, r.lastUsed);
    Transaction t(db_);
    if (auto done = finishLocked(s, "record contents"); !done) return done;
    if (auto done = setShownLocked(r.localId, r.contentVersion); !done) return done;
    return t.commit();
}

// A plain update: an item without cached contents matches no row, and none is made for it.
Expected<void> Replica::touchContent(int64_t localId, int64_t clock) {
    MutexLock lock(mutex_);
    auto s = db_.cached("UPDATE contents SET last_used = ?2 WHERE local_id = ?1");
    s.bind(1, localId).bind(2, clock);
    return finishLocked(s, "record the use of contents");
}

Expected<void> Replica::removeContent(int64_t localId) {
    MutexLock lock(mutex_);
    auto s = db_.cached("DELETE FROM contents WHERE local_id = ?1");
    s.bind(1, localId);
    return finishLocked(s, "forget contents");
}

int64_t Replica::totalContentSize() {
    MutexLock lock(mutex_);
    auto s = db_.cached("SELECT size FROM content_total");
    return s.step() ? s.integer(0) : 0;
}

// Lists the cached contents that may be dropped, least recently used first. The walk starts at the
// pins and goes down by parent_id: with folder 5 pinned, file 7 in it is kept too. UNION drops
// repeats, so a pin inside a pinned folder is walked once.
std::vector<ContentRecord> Replica::contentsByAge() {
    MutexLock lock(mutex_);
    // Kept on this device: everything at or below a pin, and what is not sent yet.
    static const std::string sql =
        std::string("WITH RECURSIVE kept(id) AS (SELECT local_id FROM pins UNION SELECT i.local_id FROM items i JOIN kept ON i.parent_id = kept.id)"
                    " SELECT c.local_id, c.content_version, c.size, c.last_used FROM contents c JOIN items i ON i.local_id = c.local_id"
                    " WHERE NOT ") +
        kUnsentContents + " AND c.local_id NOT IN kept ORDER BY c.last_used";
    auto s = db_.cached(sql.c_str());
    std::vector<ContentRecord> out;
    while (s.step()) out.push_back(ContentRecord{s.integer(0), s.text(1), s.integer(2), s.integer(3)});
    return out;
}

// Taken from the rows present, so it can go down: with uses 4 and 9 recorded, removing the second
// leaves 4. max over no rows is NULL, which coalesce turns into 0.
int64_t Replica::contentClock() {
    MutexLock lock(mutex_);
    auto s = db_.cached("SELECT coalesce(max(last_used), 0) FROM contents");
    return s.step() ? s.integer(0) : 0;
}


}  // namespace fp::host
