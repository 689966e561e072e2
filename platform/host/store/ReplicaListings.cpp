// The replica's provider side: listings stored batch by batch, change pages, the sync anchor
// and re-imports. Rows holding local changes are never forgotten or overwritten by them. See Replica.h.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/host/base/NameMapping.h"
#include "platform/host/store/Replica.h"
#include "platform/host/store/ReplicaRows.h"

namespace fp::host {

using namespace replica_rows;

namespace {

// In the upsert below: the row keeps its local times (the stored contents, against ?8). A
// folder's times follow its entries, which no version of the provider's describes.
const std::string kSameLocalTimes = std::string("(content_version = ?8 OR is_folder = 1 OR ") + kHoldsLocalContents + ")";

}  // namespace

// Removes a node the provider no longer reports and notes in the delta what the caller has to pass
// on. It opens no transaction of its own: finishListing, applyChanges and upsertLocked call it
// inside theirs. A branch that is kept counts as success and leaves the delta untouched, so
// callers can't tell the two apart by the result.
Expected<void> Replica::forgetLocked(const Node& node, ReplicaDelta& delta) {
    // Local changes below keep the whole branch; the write side settles them first.
    auto dirty = db_.cached(
        "WITH RECURSIVE below(id) AS (SELECT ?1 UNION SELECT i.local_id FROM items i JOIN below ON i.parent_id = below.id)"
        " SELECT count(*) FROM items WHERE local_id IN below AND local_state != ?2");
    // The walk starts with the node itself, so its own local state counts as well as those below
    // it.
    dirty.bind(1, node.localId).bind(2, LocalState::clean);
    if (dirty.step() && dirty.integer(0) > 0) return {};
    // Gathered before the delete, while the rows the walk follows by parent_id are all still
    // there.
    auto cached = db_.cached(
        "WITH RECURSIVE below(id) AS (SELECT ?1 UNION SELECT i.local_id FROM items i JOIN below ON i.parent_id = below.id)"
        " SELECT local_id FROM contents WHERE local_id IN below");
    cached.bind(1, node.localId);
    while (cached.step()) delta.contentsForgotten.push_back(cached.integer(0));
    auto erase = db_.cached("DELETE FROM items WHERE local_id = ?1");
    erase.bind(1, node.localId);
    if (auto done = finishLocked(erase, "forget " + node.filename); !done) return done;
    delta.entries.emplace_back(node.parentId, node.displayName);
    delta.attributesChanged.push_back(node.localId);
    return {};
}

// Tells whether the queue still has a deletion of this identifier to send. Listings and change
// pages skip such items, as storing the provider's record would bring back what was deleted here.
bool Replica::deletionQueuedLocked(const std::string& identifier) {
    auto s = db_.cached("SELECT 1 FROM changes WHERE deleted = 1 AND identifier = ?1");
    s.bind(1, identifier);
    return s.step();
}

// Remembers that the queue settled an item while listings were open, stamped with the newest
// listing number. With listings 3 and 4 open the stamp is 4: both may have read the provider
// before the change, so both treat the record as newer than their report, while listing 5 goes by
// its own. Settling the item again replaces the record.
void Replica::settledLocked(const std::string& identifier, bool gone) {
    // A listing begun later reads the provider's side with the change made.
    if (openListings_.empty()) return;
    settledDuringListings_[identifier] = Settled{listings_, gone};
}

// Gives the record only if the listing had already begun when the item settled, that is, if its
// number is not above the stamp.
std::optional<Replica::Settled> Replica::settledSinceLocked(const std::string& identifier, int64_t listing) {
    const auto it = settledDuringListings_.find(identifier);
    if (it == settledDuringListings_.end() || it->second.lastListing < listing) return std::nullopt;
    return it->second;
}

void Replica::listingEndedLocked(int64_t listing) {
    openListings_.erase(listing);
    if (openListings_.empty()) {
        settledDuringListings_.clear();
        return;
    }
    // A record matters only while a listing numbered at or below its stamp is open. With 3 and 5
    // open, ending 3 makes 5 the oldest, and a record stamped 4 can go since no open listing would
    // match it.
    const int64_t oldest = *openListings_.begin();
    std::erase_if(settledDuringListings_, [&](const auto& e) { return e.second.lastListing < oldest; });
}

// Stores the provider's record of one item and adds to the delta what changed. The result has
// three outcomes: a local id, also for a row kept because of local changes; an empty optional when
// the item was not placed (reserved, parent unknown, or inside itself); or an error. Callers must
// run it in a transaction, since it can write several tables.
Expected<std::optional<int64_t>> Replica::upsertLocked(const Item& item, std::optional<int64_t> parentOverride,
                                                       ReplicaDelta& delta, bool includeHeld) {
    const ItemIdentifier identifier = item.itemIdentifier();
    if (isReserved(identifier)) return std::optional<int64_t>();
    const auto existing = nodeByIdentifierLocked(identifier);
    // Local changes win until the provider has taken them; its answer then brings its record.
    // A file open for writing keeps the version its bytes came from, except for the fetch
    // that brings those bytes.
    if (existing && existing->localState != LocalState::clean &&
        !(existing->localState == LocalState::heldForWriting && includeHeld))
        return std::optional<int64_t>(existing->localId);

    // A listing passes the folder it is listing, which wins over the parent the item names. Change
    // pages pass none, so there the item's own parent decides.
    std::optional<int64_t> parentId = parentOverride;
    if (!parentId) {
        const ItemIdentifier parentIdentifier = item.parentItemIdentifier();
        if (parentIdentifier == kRootContainerItemIdentifier) {
            parentId = kRootLocalId;
        } else if (auto parent = nodeByIdentifierLocked(parentIdentifier)) {
            parentId = parent->localId;
        }
    }
    // forgetLocked still keeps the branch if something in it has local changes, so the old row can
    // outlive this step.
    if (!parentId) {
        // Moved below a folder this replica does not know: out of sight until that folder is listed.
        if (existing)
            if (auto done = forgetLocked(*existing, delta); !done) return std::move(done).takeError();
        return std::optional<int64_t>();
    }
    // Checked only when the parent changes. If folder 7 holds folder 9 and the provider reports 7
    // inside 9, the move is refused and noted in the delta, and the rest of the batch or page goes
    // on.
    if (existing && existing->parentId != *parentId && isAncestorLocked(existing->localId, *parentId)) {
        // Inside itself: every walk up or down through it would go round for ever.
        const auto parent = nodeLocked(*parentId);
        const std::string where = *parentId == existing->localId ? std::string("itself")
                                  : parent && parent->identifier ? *parent->identifier + ", which is inside it"
                                                                 : std::string("a folder inside it");
        delta.refused.push_back(identifier + " (" + item.filename() + "): reported inside " + where + "; kept where it was");
        return std::optional<int64_t>();
    }

    const std::string filename = item.filename();
    const ItemVersion version = item.itemVersion();
    const auto type = item.contentType();
    std::string displayName;
    // The display name is chosen again only after a move or rename. One that had to differ from
    // the filename to be free thus stays the same from report to report.
    if (existing && existing->parentId == *parentId && existing->filename == filename) {
        displayName = existing->displayName;
    } else {
        displayName = freeNameLocked(*parentId, displayNameFor(filename), existing ? existing->localId : 0);
    }

    // Times kept locally belong to the contents they were set on: other contents from the
    // provider bring its times back. Contents written here are the ones it now reports (a
    // settled upload), so they keep theirs; the settle decides for them.
    static const std::string sql = std::string(
        "INSERT INTO items (identifier, parent_id, filename, display_name, is_folder, content_type, capabilities,"
        " content_version, metadata_version, size, created_at, modified_at, user_info)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"
        " ON CONFLICT(identifier) DO UPDATE SET parent_id = ?2, filename = ?3, display_name = ?4, is_folder = ?5,"
        " content_type = ?6, capabilities = ?7, content_version = ?8, metadata_version = ?9, size = ?10,"
        " created_at = ?11, modified_at = ?12, user_info = ?13,"
        " local_mtime = CASE WHEN ") + kSameLocalTimes + " THEN local_mtime END,"
        " local_atime = CASE WHEN " + kSameLocalTimes + " THEN local_atime END,"
        " local_ctime = CASE WHEN " + kSameLocalTimes + " THEN local_ctime END";
    // In the update part, plain column names mean the row as it was before, so kSameLocalTimes
    // compares the old content_version with the new one in ?8. A CASE without ELSE gives NULL,
    // which is how the local times are cleared.
    auto s = db_.cached(sql.c_str());
    s.bind(1, identifier).bind(2, *parentId).bind(3, filename).bind(4, displayName)
        .bind(5, int64_t{isFolderItem(item) ? 1 : 0})
        .bind(6, type ? std::optional<std::string>(type->identifier()) : std::nullopt)
        .bind(7, static_cast<int64_t>(item.capabilities().rawValue()))
        .bindBlob(8, version.contentVersion).bindBlob(9, version.metadataVersion)
        .bind(10, item.documentSize()).bind(11, nanoseconds(item.creationDate()))
        .bind(12, nanoseconds(item.contentModificationDate())).bind(13, userInfoText(item.userInfo()));
    s.step();
    if (s.lastResult() != SQLITE_DONE) return databaseError("store " + identifier, db_.lastError());

    if (!existing) {
        // Read only for a new row, and before any other insert: when the upsert takes its update
        // path, SQLite leaves the last insert id at that of some earlier row.
        const int64_t localId = db_.lastInsertRowId();
        delta.entries.emplace_back(*parentId, displayName);
        return std::optional<int64_t>(localId);
    }
    // existing was read before the upsert and still has the old place. Renaming a to b in folder 5
    // reports (5, a) and (5, b), so both the name that went and the one that came are looked up
    // afresh.
    if (existing->parentId != *parentId || existing->displayName != displayName) {
        delta.entries.emplace_back(existing->parentId, existing->displayName);
        delta.entries.emplace_back(*parentId, displayName);
    }
    // The cache keeps its own version, which need not be the item's old one. Contents already
    // recorded under the version now reported still match and are left alone.
    if (existing->version.contentVersion != version.contentVersion) {
        delta.contentsChanged.push_back(existing->localId);
        auto c = db_.cached("SELECT content_version FROM contents WHERE local_id = ?1");
        c.bind(1, existing->localId);
        if (c.step() && c.text(0) != version.contentVersion) {
            auto drop = db_.cached("DELETE FROM contents WHERE local_id = ?1 AND pinned = 0");
            drop.bind(1, existing->localId);
            if (auto done = finishLocked(drop, "forget contents of " + identifier); !done) return std::move(done).takeError();
            delta.contentsForgotten.push_back(existing->localId);
        }
    }
    if (existing->version != version || existing->capabilities != item.capabilities().rawValue() ||
        existing->size != item.documentSize())
        delta.attributesChanged.push_back(existing->localId);
    return std::optional<int64_t>(existing->localId);
}

// Numbers only grow, and settledLocked and settledSinceLocked compare them to tell which came
// first. A listing begun here has to end in finishListing or dropListing; until then it stays open
// and the records of settled items pile up.
int64_t Replica::beginListing() {
    MutexLock lock(mutex_);
    openListings_.insert(++listings_);
    return listings_;
}

// True when the item names another parent that the replica knows, in which case the listing leaves
// it to that folder. An item that names no parent, or one not known here, is taken to be in the
// folder being listed.
bool Replica::placedElsewhereLocked(const Item& item, const Node& folder) {
    const ItemIdentifier parent = item.parentItemIdentifier();
    if (parent.empty() || (folder.identifier && parent == *folder.identifier)) return false;
    return parent == kRootContainerItemIdentifier || nodeByIdentifierLocked(parent).has_value();
}

// Asks for twice the reserve plus the size of the write-ahead log, because a checkpoint copies the
// log's pages into the database file, which may grow by them. A log that can't be read counts as
// 0.
bool Replica::roomForProviderRowsLocked() const {
    struct statvfs fs {};
    if (::statvfs(path_.c_str(), &fs) != 0) return true;  // nothing known: the write itself will tell
    struct stat log {};
    const int64_t logBytes = ::stat((path_ + "-wal").c_str(), &log) == 0 ? int64_t{log.st_size} : 0;
    // Both factors are widened before the multiplication, as block counts can be 32-bit and the
    // product would overflow on a large disk.
    const int64_t freeBytes = int64_t(fs.f_bavail) * int64_t(fs.f_frsize);
    return freeBytes >= logBytes + 2 * kSpaceReserveBytes;
}

// Stores one batch of a listing in one transaction; the delta is handed out only after the commit,
// so it never tells of rows that were not stored. Nothing is removed here, since an item missing
// from this batch may come in a later one. finishListing decides that from the ids noted as seen.
Expected<ReplicaDelta> Replica::storeListingBatch(int64_t folderId, int64_t listing, const std::vector<ItemPtr>& items) {
    MutexLock lock(mutex_);
    if (!roomForProviderRowsLocked())
        return cocoaError(CocoaErrorCode::fileWriteOutOfSpace,
                          "replica: store a listing of " + std::to_string(folderId) + ": the disk is almost full");
    Transaction t(db_);
    ReplicaDelta delta;
    // The ids outlast the batch, so that finishListing can compare the folder with all batches
    // together. OR IGNORE lets an item reported twice count once.
    auto seen = db_.cached("INSERT OR IGNORE INTO temp.listing_seen (listing, local_id) VALUES (?1, ?2)");
    const auto folder = nodeLocked(folderId);
    for (const auto& item : items) {
        if (!item) continue;
        const ItemIdentifier identifier = item->itemIdentifier();
        if (deletionQueuedLocked(identifier)) continue;
        if (folder && placedElsewhereLocked(*item, *folder)) continue;
        std::optional<int64_t> id;
        if (const auto settled = settledSinceLocked(identifier, listing)) {
            // The queue's answer is newer than this report: kept as it is (and seen), or still gone.
            if (settled->gone) continue;
            const auto existing = nodeByIdentifierLocked(identifier);
            if (!existing) continue;
            id = existing->localId;
        } else {
            auto placed = upsertLocked(*item, folderId, delta);
            if (!placed) return std::move(placed).takeError();
            id = *placed;
        }
        // Only items that were not placed stop here. A row kept for its local changes does have an
        // id and is marked as seen, so the listing does not take it for missing.
        if (!id) continue;
        // SQLite refuses new bindings on a statement that has been stepped until it is reset, and
        // this one serves the whole loop.
        seen.reset();
        seen.bind(1, listing).bind(2, *id);
        seen.step();
        if (seen.lastResult() != SQLITE_DONE) return databaseError("store a listing of " + std::to_string(folderId), db_.lastError());
    }
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    // A folder never listed has no names in the kernel to forget: every look-up in it waited
    // for this listing. Only its cached entries go, not each new name (a million names held
    // for the kernel's sake were a hundred megabytes the host kept for seconds).
    if (folder && !folder->listedAtSeconds) {
        // listed_at is set only when a listing finishes, so this holds for every batch of a first
        // listing. An outdated listing has 0 there, not NULL, and still reports its names one by
        // one. Entries of other folders, such as the old place of an item moved here, stay in the
        // delta.
        std::erase_if(delta.entries, [&](const auto& entry) { return entry.first == folderId; });
        delta.contentsChanged.push_back(folderId);
    }
    return delta;
}

// Call it once the last batch is stored: what the folder holds but the listing did not report is
// forgotten. With 11, 12 and 13 in the folder and 11 and 13 seen, 12 goes. Calling it after a
// listing that broke off would drop items that were merely not reached; dropListing is for those.
Expected<ReplicaDelta> Replica::finishListing(int64_t folderId, int64_t listing, int64_t nowSeconds) {
    MutexLock lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    // Collected first and forgotten after the loop, because forgetLocked deletes from the very
    // table this query is reading.
    std::vector<Node> gone;
    {
        // Rows without an identifier are left out: the provider has not named them, so their
        // absence from its listing says nothing.
        static const std::string sql = std::string("SELECT ") + kNodeColumns +
                                       " FROM items WHERE parent_id = ?1 AND identifier IS NOT NULL AND local_id NOT IN"
                                       " (SELECT local_id FROM temp.listing_seen WHERE listing = ?2)";
        auto s = db_.cached(sql.c_str());
        s.bind(1, folderId).bind(2, listing);
        while (s.step()) {
            Node n = readNode(s);
            // Made or moved here by the queue after the listing began: not something it lost.
            if (!settledSinceLocked(*n.identifier, listing)) gone.push_back(std::move(n));
        }
    }
    // Has to come after the loop above, as it may discard the settled records the loop asks for.
    listingEndedLocked(listing);
    for (const auto& n : gone)
        if (auto done = forgetLocked(n, delta); !done) return std::move(done).takeError();
    auto forgetSeen = db_.cached("DELETE FROM temp.listing_seen WHERE listing = ?1");
    forgetSeen.bind(1, listing);
    if (auto done = finishLocked(forgetSeen, "store a listing of " + std::to_string(folderId)); !done)
        return std::move(done).takeError();
    // Marked in the same transaction as the removals, so a folder never counts as freshly listed
    // while it still has rows the listing should have dropped.
    auto mark = db_.cached("UPDATE items SET listed_at = ?2 WHERE local_id = ?1");
    mark.bind(1, folderId).bind(2, nowSeconds);
    if (auto done = finishLocked(mark, "store a listing of " + std::to_string(folderId)); !done)
        return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

// Ends a listing without drawing conclusions from it: no row is forgotten and listed_at stays as
// it was. Rows from batches already committed remain.
Expected<void> Replica::dropListing(int64_t listing) {
    MutexLock lock(mutex_);
    listingEndedLocked(listing);
    auto forgetSeen = db_.cached("DELETE FROM temp.listing_seen WHERE listing = ?1");
    forgetSeen.bind(1, listing);
    return finishLocked(forgetSeen, "drop a listing");
}

// There is a single anchor, kept under the working set's identifier; a new one replaces it.
Expected<void> Replica::setAnchorLocked(const SyncAnchor& anchor) {
    auto s = db_.cached("INSERT INTO anchors (container, anchor) VALUES (?1, ?2)"
                        " ON CONFLICT(container) DO UPDATE SET anchor = ?2");
    s.bind(1, std::string_view(kWorkingSetContainerItemIdentifier)).bindBlob(2, anchor);
    s.step();
    if (s.lastResult() != SQLITE_DONE) return databaseError("store the anchor", db_.lastError());
    return {};
}

// Applies one page of changes and its anchor in one transaction. If any step fails, commit is not
// reached and the anchor does not move past changes that were not stored.
Expected<ReplicaDelta> Replica::applyChanges(const std::vector<ItemPtr>& updated,
                                             const std::vector<ItemIdentifier>& deleted,
                                             const std::optional<SyncAnchor>& anchor, bool includeHeld) {
    MutexLock lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    for (const auto& item : updated) {
        if (!item || deletionQueuedLocked(item->itemIdentifier())) continue;
        // Without a parent override the item's own parent decides. An empty id is no failure here:
        // the item was left out and the page goes on.
        auto id = upsertLocked(*item, std::nullopt, delta, includeHeld);
        if (!id) return std::move(id).takeError();
    }
    // Deletions come after the updates. A file that the same page moves out of a deleted folder is
    // by then under its new parent, so forgetLocked no longer finds it in the folder's branch.
    for (const auto& identifier : deleted) {
        if (isReserved(identifier)) continue;
        if (auto n = nodeByIdentifierLocked(identifier))
            if (auto done = forgetLocked(*n, delta); !done) return std::move(done).takeError();
    }
    // A page without an anchor leaves the stored one in place.
    if (anchor)
        if (auto done = setAnchorLocked(*anchor); !done) return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

// nullopt means no anchor is stored, as is the case after forgetForReimport.
std::optional<SyncAnchor> Replica::anchor() {
    MutexLock lock(mutex_);
    auto s = db_.cached("SELECT anchor FROM anchors WHERE container = ?1");
    s.bind(1, std::string_view(kWorkingSetContainerItemIdentifier));
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

// Makes the replica read the provider afresh without losing what it holds: the anchors go and
// listed folders become outdated, but the item rows stay. Returns the folders to list again; those
// never listed keep NULL and are not among them.
Expected<std::vector<int64_t>> Replica::forgetForReimport() {
    MutexLock lock(mutex_);
    Transaction t(db_);
    std::vector<int64_t> folders;
    {
        auto s = db_.prepare("SELECT local_id FROM items WHERE is_folder = 1 AND listed_at IS NOT NULL ORDER BY local_id");
        while (s.step()) folders.push_back(s.integer(0));
    }
    if (auto done = db_.exec("DELETE FROM anchors; UPDATE items SET listed_at = 0 WHERE listed_at IS NOT NULL"); !done)
        return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return folders;
}

// Writes 0 and not NULL, so the folder still counts as listed for listedFolders and
// storeListingBatch while its listing time is as old as can be.
Expected<void> Replica::markListingOutdated(int64_t folderId) {
    MutexLock lock(mutex_);
    auto s = db_.cached("UPDATE items SET listed_at = 0 WHERE local_id = ?1 AND is_folder = 1");
    s.bind(1, folderId);
    return finishLocked(s, "mark a listing outdated");
}

// Includes folders whose listing is outdated, since 0 is not NULL.
std::vector<int64_t> Replica::listedFolders() {
    MutexLock lock(mutex_);
    auto s = db_.prepare("SELECT local_id FROM items WHERE is_folder = 1 AND listed_at IS NOT NULL ORDER BY local_id");
    std::vector<int64_t> out;
    while (s.step()) out.push_back(s.integer(0));
    return out;
}

// Takes only the capabilities from the provider's root; its other columns are left alone.
Expected<ReplicaDelta> Replica::takeRootRecord(const Item& root) {
    MutexLock lock(mutex_);
    // The comparison in the WHERE keeps an unchanged root from being written, so changes() below
    // is 0 and no attribute change is reported.
    auto s = db_.cached("UPDATE items SET capabilities = ?2 WHERE local_id = ?1 AND capabilities != ?2");
    s.bind(1, kRootLocalId).bind(2, static_cast<int64_t>(root.capabilities().rawValue()));
    if (auto done = finishLocked(s, "store the root's record"); !done) return std::move(done).takeError();
    ReplicaDelta delta;
    if (db_.changes() > 0) delta.attributesChanged.push_back(kRootLocalId);
    return delta;
}

}  // namespace fp::host
