/*
 * Keeps a local copy of the provider's item tree in SQLite, with the records of cached contents
 * and a queue of local edits, one row per item. Provider reports pass through upsertLocked and
 * forgetLocked, which leave rows with unsent edits alone; local operations change the items and
 * call queueLocked in the same transaction. The sender takes work from nextChange and hands the
 * outcome to settle, revert, recordFailure or settleDeletion. The mutex is taken at the entry
 * points, and helpers ending in Locked expect it held. What changed for the mount is gathered in a
 * ReplicaDelta.
 */
#include "platform/host/Replica.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/framework/ItemTemplate.h"
#include "platform/host/NameMapping.h"

namespace fp::host {

namespace {

// Schema versions (PRAGMA user_version): each adds its tables to the one before; a replica
// of an older version gets the steps it lacks on open.
constexpr int kItemsSchemaVersion = 1;
constexpr int kChangesSchemaVersion = 2;
// migrate stamps the database with kReplicaSchemaVersion whatever steps it ran. Raising that
// number without a step would mark old replicas as current while they lack the new tables.
static_assert(kReplicaSchemaVersion == kChangesSchemaVersion, "a new schema version needs its migration step");

// Version 1: items, the anchor and materialized contents.
constexpr const char* kItemsSchema = R"sql(
CREATE TABLE items (
  local_id INTEGER PRIMARY KEY AUTOINCREMENT,
  identifier TEXT UNIQUE,
  parent_id INTEGER REFERENCES items(local_id) ON DELETE CASCADE,
  filename TEXT NOT NULL,
  display_name TEXT NOT NULL,
  is_folder INTEGER NOT NULL,
  content_type TEXT,
  capabilities INTEGER NOT NULL,
  content_version BLOB NOT NULL,
  metadata_version BLOB NOT NULL,
  size INTEGER,
  created_at INTEGER,
  modified_at INTEGER,
  user_info TEXT,
  listed_at INTEGER,
  local_state INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX items_by_name ON items(parent_id, display_name);
CREATE TABLE anchors (
  container TEXT PRIMARY KEY,
  anchor BLOB NOT NULL
);
CREATE TABLE contents (
  local_id INTEGER PRIMARY KEY REFERENCES items(local_id) ON DELETE CASCADE,
  content_version BLOB NOT NULL,
  size INTEGER NOT NULL,
  last_used INTEGER NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX contents_by_age ON contents(last_used);
)sql";

// Version 2: the queue of local changes, one row per item. Deletions outlive their item row;
// a deletion of an item nobody shows locally any more has a negative local_id.
constexpr const char* kChangesSchema = R"sql(
CREATE TABLE changes (
  local_id INTEGER PRIMARY KEY,
  seq INTEGER NOT NULL,
  identifier TEXT,
  created INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  fields INTEGER NOT NULL DEFAULT 0,
  base_content BLOB NOT NULL DEFAULT '',
  base_metadata BLOB NOT NULL DEFAULT '',
  generation INTEGER NOT NULL DEFAULT 0,
  content_generation INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  ready_at INTEGER NOT NULL DEFAULT 0,
  parked INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
CREATE INDEX changes_by_seq ON changes(seq);
)sql";

// Rows whose contents were written here. Versions are stored as blobs and a blob never equals
// text, so the prefix is compared as text.
constexpr const char* kHoldsLocalContents = "substr(CAST(content_version AS TEXT), 1, 6) = 'local:'";
// The SQL above spells the prefix out and compares exactly six characters, so another prefix needs
// both the literal and the length changed there.
static_assert(kLocalContentPrefix == "local:");

// readChange reads by position: 0 is local_id and 13 is last_error. A column added, removed or
// moved here must be matched there, or values land in the wrong members without an error.
constexpr const char* kChangeColumns =
    "local_id, seq, identifier, created, deleted, fields, base_content, base_metadata, generation, "
    "content_generation, attempts, ready_at, parked, last_error";

PendingChange readChange(const Statement& s) {
    PendingChange c;
    c.localId = s.integer(0);
    c.seq = s.integer(1);
    c.identifier = s.optionalText(2);
    c.created = s.integer(3) != 0;
    c.deleted = s.integer(4) != 0;
    c.fields = static_cast<uint64_t>(s.integer(5));
    c.base.contentVersion = s.text(6);
    c.base.metadataVersion = s.text(7);
    c.generation = s.integer(8);
    c.contentGeneration = s.integer(9);
    c.attempts = static_cast<int>(s.integer(10));
    c.readyAtMs = s.integer(11);
    c.parked = s.integer(12) != 0;
    c.lastError = s.optionalText(13);
    return c;
}

// Same contract as kChangeColumns: readNode takes positions 0 to 15 in exactly this order, so
// statements that feed it have to select this list and nothing before it.
constexpr const char* kNodeColumns =
    "local_id, identifier, parent_id, filename, display_name, is_folder, content_type, capabilities, "
    "content_version, metadata_version, size, created_at, modified_at, user_info, listed_at, local_state";

Node readNode(const Statement& s) {
    Node n;
    n.localId = s.integer(0);
    n.identifier = s.optionalText(1);
    // The root is the one row stored without a parent; its NULL reads as 0 here.
    n.parentId = s.optionalInteger(2).value_or(0);
    n.filename = s.text(3);
    n.displayName = s.text(4);
    n.isFolder = s.integer(5) != 0;
    n.contentType = s.optionalText(6);
    n.capabilities = static_cast<uint64_t>(s.integer(7));
    n.version.contentVersion = s.text(8);
    n.version.metadataVersion = s.text(9);
    n.size = s.optionalInteger(10);
    n.createdAtNs = s.optionalInteger(11);
    n.modifiedAtNs = s.optionalInteger(12);
    n.userInfo = s.optionalText(13);
    n.listedAtSeconds = s.optionalInteger(14);
    n.localState = static_cast<LocalState>(s.integer(15));
    return n;
}

std::optional<int64_t> nanoseconds(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(date->time_since_epoch()).count();
}

// Converts to the tick of Date's own clock. Where that tick is coarser than a nanosecond, the
// finer digits are cut off.
std::optional<Date> dateOf(const std::optional<int64_t>& ns) {
    if (!ns) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(*ns)));
}

// No user info stays NULL while an empty map becomes "{}", so itemOf can tell the two apart. Bytes
// that are not valid UTF-8 are replaced in the text; without that handler dump would throw.
std::optional<std::string> userInfoText(const std::optional<UserInfo>& info) {
    if (!info) return std::nullopt;
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : *info) j[key] = value;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An item that reports no content type counts as a file.
bool isFolderItem(const Item& item) {
    const auto type = item.contentType();
    return type && type->conforms(UTType::folder());
}

// These identifiers name containers, not items a report may store or remove. The root has its row
// from migrate, and the working set's identifier serves as the key of the stored anchor.
bool isReserved(const ItemIdentifier& identifier) {
    return identifier == kRootContainerItemIdentifier || identifier == kWorkingSetContainerItemIdentifier;
}

// Undoes a transaction unless committed.
class Transaction {
public:
    // IMMEDIATE takes the write lock at the start, so a conflict with another writer shows here
    // and not halfway through the statements. A constructor cannot return the error, so it is
    // remembered and handed out by commit().
    explicit Transaction(Database& db) : db_(db) { failed_ = !db_.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        // Nothing to do about a failed rollback: SQLite rolls back what it could not finish.
        if (!done_ && !failed_) (void)db_.exec("ROLLBACK");
    }
    Expected<void> commit() {
        if (failed_) return databaseError("begin", db_.lastError());
        done_ = true;
        return db_.exec("COMMIT");
    }

private:
    Database& db_;
    bool failed_ = false;
    bool done_ = false;
};

}  // namespace

// Adds the other lists behind the ones already here, so the reports keep the order in which the
// steps ran. The elements are moved out, so `other` has nothing useful left in it afterwards.
void ReplicaDelta::append(ReplicaDelta&& other) {
    auto move = [](auto& to, auto& from) { to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end())); };
    move(attributesChanged, other.attributesChanged);
    move(contentsChanged, other.contentsChanged);
    move(entries, other.entries);
    move(contentsForgotten, other.contentsForgotten);
    move(refused, other.refused);
}

// Brings the schema up to date first, then adds what the version number does not cover: an index
// made where it is missing, and a temporary table that SQLite drops with the connection. Clearing
// up after an earlier process comes last, since it needs the tables.
Expected<std::unique_ptr<Replica>> Replica::open(const std::string& path, const std::string& rootName) {
    auto db = Database::open(path);
    if (!db) return std::move(db).takeError();
    std::unique_ptr<Replica> replica(new Replica(std::move(*db), path));
    replica->keepSpaceReserve();  // no room for it yet: made later, when there is
    if (auto done = replica->migrate(rootName); !done) return std::move(done).takeError();
    // Children in local id order (readdir's pages), without sorting a large folder each time.
    if (auto done = replica->db_.exec("CREATE INDEX IF NOT EXISTS items_by_parent ON items(parent_id)"); !done) return std::move(done).takeError();
    // What the listings in flight have seen so far; it means nothing to the next process.
    if (auto done = replica->db_.exec("CREATE TEMP TABLE listing_seen (listing INTEGER NOT NULL, local_id INTEGER NOT NULL,"
                                      " PRIMARY KEY (listing, local_id)) WITHOUT ROWID");
        !done)
        return std::move(done).takeError();
    // Files a host that died had open for writing, unwritten: what the provider reported
    // meanwhile was held back, so their folders are listed again on the next visit.
    std::lock_guard lock(replica->mutex_);
    // This has to run before the release below: it finds the folders through children still held
    // for writing, and the release wipes out that mark. A listed_at of 0 means listed but
    // outdated, while NULL means not listed, which is why folders with NULL are passed over.
    auto relist = replica->db_.prepare(
        "UPDATE items SET listed_at = 0 WHERE listed_at IS NOT NULL AND local_id IN"
        " (SELECT parent_id FROM items WHERE local_state = ?1)");
    relist.bind(1, LocalState::heldForWriting);
    if (auto done = replica->finishLocked(relist, "open"); !done) return std::move(done).takeError();
    auto release = replica->db_.prepare("UPDATE items SET local_state = ?1 WHERE local_state = ?2");
    release.bind(1, LocalState::clean).bind(2, LocalState::heldForWriting);
    if (auto done = replica->finishLocked(release, "open"); !done) return std::move(done).takeError();
    return replica;
}

// Runs the missing steps and writes the new version number in one transaction, so a failure leaves
// the old number and the steps run again on the next open. A new database reports 0 and gets both
// schemas, one at version 1 gets the change queue alone, and one at version 2 returns early.
Expected<void> Replica::migrate(const std::string& rootName) {
    std::lock_guard lock(mutex_);
    auto version = db_.prepare("PRAGMA user_version");
    const int64_t current = version.step() ? version.integer(0) : 0;
    // Refused before anything is written: a newer schema may hold rows whose meaning this code
    // does not know.
    if (current > kReplicaSchemaVersion)
        return databaseError("open", "the replica was written by a newer host (schema " + std::to_string(current) + ")");
    if (current == kReplicaSchemaVersion) return {};
    Transaction t(db_);
    if (current < kItemsSchemaVersion) {
        if (auto done = db_.exec(kItemsSchema); !done) return done;
        // The root row is made here because upsertLocked skips its identifier. Its listed_at stays
        // NULL until finishListing marks the folder, so a new replica has no folder that counts as
        // listed.
        auto root = db_.prepare(
            "INSERT INTO items (local_id, identifier, parent_id, filename, display_name, is_folder, content_type,"
            " capabilities, content_version, metadata_version) VALUES (?1, ?2, NULL, ?3, '', 1, ?4, ?5, '', '')");
        root.bind(1, kRootLocalId).bind(2, std::string_view(kRootContainerItemIdentifier)).bind(3, rootName)
            .bind(4, UTType::folder().identifier())
            .bind(5, static_cast<int64_t>((ItemCapabilities::reading | ItemCapabilities::writing).rawValue()));
        root.step();
        if (root.lastResult() != SQLITE_DONE) return databaseError("create", db_.lastError());
    }
    if (current < kChangesSchemaVersion)
        if (auto done = db_.exec(kChangesSchema); !done) return done;
    if (auto done = db_.exec("PRAGMA user_version = " + std::to_string(kReplicaSchemaVersion)); !done) return done;
    return t.commit();
}

std::optional<Node> Replica::nodeByIdentifierLocked(const std::string& identifier) {
    // Static, so the text is put together once and the pointer given to cached() stays valid
    // between calls. The column is UNIQUE, so one step is enough.
    static const std::string sql = std::string("SELECT ") + kNodeColumns + " FROM items WHERE identifier = ?1";
    auto s = db_.cached(sql.c_str());
    s.bind(1, identifier);
    if (!s.step()) return std::nullopt;
    return readNode(s);
}

std::optional<Node> Replica::node(int64_t localId) {
    std::lock_guard lock(mutex_);
    return nodeLocked(localId);
}

std::optional<Node> Replica::nodeLocked(int64_t localId) {
    static const std::string sql = std::string("SELECT ") + kNodeColumns + " FROM items WHERE local_id = ?1";
    auto s = db_.cached(sql.c_str());
    s.bind(1, localId);
    if (!s.step()) return std::nullopt;
    return readNode(s);
}

std::optional<Node> Replica::nodeByIdentifier(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    return nodeByIdentifierLocked(identifier);
}

std::optional<Node> Replica::child(int64_t parentId, const std::string& displayName) {
    std::lock_guard lock(mutex_);
    return childLocked(parentId, displayName);
}

// The unique index on parent and display name allows one row at most. The comparison is exact, so
// names that differ in case are different children.
std::optional<Node> Replica::childLocked(int64_t parentId, const std::string& displayName) {
    static const std::string sql =
        std::string("SELECT ") + kNodeColumns + " FROM items WHERE parent_id = ?1 AND display_name = ?2";
    auto s = db_.cached(sql.c_str());
    s.bind(1, parentId).bind(2, displayName);
    if (!s.step()) return std::nullopt;
    return readNode(s);
}

std::vector<Node> Replica::children(int64_t parentId) {
    std::lock_guard lock(mutex_);
    static const std::string sql =
        std::string("SELECT ") + kNodeColumns + " FROM items WHERE parent_id = ?1 ORDER BY display_name";
    auto s = db_.cached(sql.c_str());
    s.bind(1, parentId);
    std::vector<Node> out;
    while (s.step()) out.push_back(readNode(s));
    return out;
}

// Pages by the last id seen and not by an offset, so rows added or removed between two calls do
// not shift the page. With children 5, 8 and 9 and a limit of 2, starting after 0 gives 5 and 8,
// and starting after 8 gives 9.
std::vector<Node> Replica::childrenAfter(int64_t parentId, int64_t afterLocalId, size_t limit) {
    std::lock_guard lock(mutex_);
    static const std::string sql = std::string("SELECT ") + kNodeColumns +
                                   " FROM items WHERE parent_id = ?1 AND local_id > ?2 ORDER BY local_id LIMIT ?3";
    auto s = db_.cached(sql.c_str());
    s.bind(1, parentId).bind(2, afterLocalId).bind(3, static_cast<int64_t>(limit));
    std::vector<Node> out;
    while (s.step()) out.push_back(readNode(s));
    return out;
}

std::vector<int64_t> Replica::listedFolders() {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT local_id FROM items WHERE is_folder = 1 AND listed_at IS NOT NULL ORDER BY local_id");
    std::vector<int64_t> out;
    while (s.step()) out.push_back(s.integer(0));
    return out;
}

// Tries the plain name, then the name with suffix 2, 3 and so on, until no sibling has it. A row
// that is `self` does not count as taken, so an item can keep the name it holds; callers pass 0
// for an item that has no row yet.
std::string Replica::freeNameLocked(int64_t parentId, const std::string& base, int64_t self) {
    auto taken = db_.cached("SELECT local_id FROM items WHERE parent_id = ?1 AND display_name = ?2");
    std::string candidate = base;
    for (int n = 2;; ++n) {
        // The statement is used again in every round, and SQLite refuses new bindings on a
        // statement that was stepped and not reset.
        taken.reset();
        taken.bind(1, parentId).bind(2, candidate);
        if (!taken.step() || taken.integer(0) == self) return candidate;
        candidate = withDuplicateSuffix(base, n);
    }
}

// Walks below an item use UNION, not UNION ALL: each row is visited once, so a loop an older
// replica may hold ends the walk instead of feeding it forever.

std::vector<Node> Replica::localEditsBelow(int64_t localId) {
    std::lock_guard lock(mutex_);
    // The walk starts with the item itself, so a file passed in is returned when it was edited. It
    // goes by the contents version: a file that was just renamed or moved is not listed.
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

// An item counts as its own ancestor, because the walk starts at localId. renameLocal and
// upsertLocked rely on that to refuse a move into itself. With 9 inside 4 inside 1, asking for 4
// above 9 visits 9, 4 and 1 and finds it; asking for 9 above 4 visits 4 and 1 and does not.
bool Replica::isAncestorLocked(int64_t ancestor, int64_t localId) {
    auto s = db_.cached(
        "WITH RECURSIVE up(id) AS (SELECT ?1 UNION SELECT i.parent_id FROM items i JOIN up ON i.local_id = up.id"
        " WHERE i.parent_id IS NOT NULL) SELECT 1 FROM up WHERE id = ?2");
    s.bind(1, localId).bind(2, ancestor);
    const bool found = s.step();
    s.reset();
    return found;
}

// Success does not mean the row is gone: when the item or something below it is changed or held
// for writing, nothing is touched and nothing is added to the delta.
Expected<void> Replica::forgetLocked(const Node& node, ReplicaDelta& delta) {
    // Local changes below keep the whole branch; the write side settles them first.
    auto dirty = db_.cached(
        "WITH RECURSIVE below(id) AS (SELECT ?1 UNION SELECT i.local_id FROM items i JOIN below ON i.parent_id = below.id)"
        " SELECT count(*) FROM items WHERE local_id IN below AND local_state != ?2");
    dirty.bind(1, node.localId).bind(2, LocalState::clean);
    if (dirty.step() && dirty.integer(0) > 0) return {};
    // The contents rows go with their items through the schema's cascade, so their ids must be
    // gathered before the delete. The same cascade takes the whole branch when its top row is
    // deleted, and the delta then names the top entry alone.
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

// Stores one item as the provider reports it. The result holds the local id when the row was
// written or was left alone because of local changes. It is empty when the item is reserved, has
// no known parent or would sit inside itself. Errors are kept for database failures. It runs in
// the caller's transaction.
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

    // In a listing the folder listed decides the place, whatever parent the item itself names.
    // Changes that come without a folder fall back to the item's own parent identifier, which must
    // already have a row.
    std::optional<int64_t> parentId = parentOverride;
    if (!parentId) {
        const ItemIdentifier parentIdentifier = item.parentItemIdentifier();
        if (parentIdentifier == kRootContainerItemIdentifier) {
            parentId = kRootLocalId;
        } else if (auto parent = nodeByIdentifierLocked(parentIdentifier)) {
            parentId = parent->localId;
        }
    }
    if (!parentId) {
        // Moved below a folder this replica does not know: out of sight until that folder is listed.
        if (existing)
            if (auto done = forgetLocked(*existing, delta); !done) return std::move(done).takeError();
        return std::optional<int64_t>();
    }
    if (existing && existing->parentId != *parentId && isAncestorLocked(existing->localId, *parentId)) {
        // Inside itself: every walk up or down from there would go round for ever.
        const auto parent = nodeLocked(*parentId);
        // Chooses the wording for the report: the item named as its own parent, a folder with an
        // identifier to quote, or a folder the provider does not know yet.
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
    // An unchanged name in the same folder keeps the name it is shown by. Otherwise the second of
    // two equal names could lose its suffix on a routine report once the first has gone;
    // restoreDisplayNamesLocked is the step that does that, and it reports the rename.
    if (existing && existing->parentId == *parentId && existing->filename == filename) {
        displayName = existing->displayName;
    } else {
        displayName = freeNameLocked(*parentId, displayNameFor(filename), existing ? existing->localId : 0);
    }

    // A known identifier is updated in place, which keeps the local id and with it the children,
    // contents and queue row that refer to it; a replace would delete the row first. listed_at and
    // local_state are left out, so a report changes neither whether a folder counts as listed nor
    // a hold.
    auto s = db_.cached(
        "INSERT INTO items (identifier, parent_id, filename, display_name, is_folder, content_type, capabilities,"
        " content_version, metadata_version, size, created_at, modified_at, user_info)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"
        " ON CONFLICT(identifier) DO UPDATE SET parent_id = ?2, filename = ?3, display_name = ?4, is_folder = ?5,"
        " content_type = ?6, capabilities = ?7, content_version = ?8, metadata_version = ?9, size = ?10,"
        " created_at = ?11, modified_at = ?12, user_info = ?13");
    s.bind(1, identifier).bind(2, *parentId).bind(3, filename).bind(4, displayName)
        .bind(5, int64_t{isFolderItem(item) ? 1 : 0})
        .bind(6, type ? std::optional<std::string>(type->identifier()) : std::nullopt)
        .bind(7, static_cast<int64_t>(item.capabilities().rawValue()))
        .bindBlob(8, version.contentVersion).bindBlob(9, version.metadataVersion)
        .bind(10, item.documentSize()).bind(11, nanoseconds(item.creationDate()))
        .bind(12, nanoseconds(item.contentModificationDate())).bind(13, userInfoText(item.userInfo()));
    s.step();
    if (s.lastResult() != SQLITE_DONE) return databaseError("store " + identifier, db_.lastError());

    // The row id of the last insert means something just for a new row; after an update the id
    // comes from `existing`.
    if (!existing) {
        const int64_t localId = db_.lastInsertRowId();
        delta.entries.emplace_back(*parentId, displayName);
        return std::optional<int64_t>(localId);
    }
    // A move or rename is reported as two entries, the place left and the place taken, since both
    // names now give another answer.
    if (existing->parentId != *parentId || existing->displayName != displayName) {
        delta.entries.emplace_back(existing->parentId, existing->displayName);
        delta.entries.emplace_back(*parentId, displayName);
    }
    // The report of changed contents and the loss of the cached ones are separate. When the item
    // goes from v1 to v2, a contents row at v1 is dropped, while a row already at v2 stays, as
    // after settle has adopted the new version.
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
    // Names are covered by the entries above. Dates are not compared, so a new date counts here
    // when the version, the capabilities or the size changed with it.
    if (existing->version != version || existing->capabilities != item.capabilities().rawValue() ||
        existing->size != item.documentSize())
        delta.attributesChanged.push_back(existing->localId);
    return std::optional<int64_t>(existing->localId);
}

// Stores a complete listing in one go: one number, one batch, one finish. Batch and finish are
// separate transactions, so when the finish fails the stored items stay, but no child is removed
// and the folder is not marked as listed.
Expected<ReplicaDelta> Replica::replaceChildren(int64_t folderId, const std::vector<ItemPtr>& items, int64_t nowSeconds) {
    const int64_t listing = beginListing();
    // A listing number is never handed out again: what a failed drop leaves is never read.
    auto delta = storeListingBatch(folderId, listing, items);
    if (!delta) {
        (void)dropListing(listing);
        return delta;
    }
    auto end = finishListing(folderId, listing, nowSeconds);
    if (!end) {
        (void)dropListing(listing);
        return end;
    }
    // The batch comes first in the result, then the removals, which is the order in which the rows
    // changed.
    delta->append(std::move(*end));
    return delta;
}

// The number keeps listings apart that run at the same time, even of the same folder. It starts
// afresh with the process, as the temporary table it is used in does.
int64_t Replica::beginListing() {
    std::lock_guard lock(mutex_);
    return ++listings_;
}

// Stores one page of a listing. The lock is released between pages, so other work can run in
// between. The rows in listing_seen belong to the same transaction as the items: a page that fails
// leaves neither, and its delta is not returned.
Expected<ReplicaDelta> Replica::storeListingBatch(int64_t folderId, int64_t listing, const std::vector<ItemPtr>& items) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    // An item that turns up on two pages is noted once; the second insert is ignored and not an
    // error.
    auto seen = db_.cached("INSERT OR IGNORE INTO temp.listing_seen (listing, local_id) VALUES (?1, ?2)");
    for (const auto& item : items) {
        if (!item) continue;
        // Passing the folder makes it the parent of what is listed. An item with local changes is
        // not rewritten but still returns its id, so it counts as seen.
        auto id = upsertLocked(*item, folderId, delta);
        if (!id) return std::move(id).takeError();
        if (!*id) continue;
        seen.reset();
        seen.bind(1, listing).bind(2, **id);
        seen.step();
        if (seen.lastResult() != SQLITE_DONE) return databaseError("store a listing of " + std::to_string(folderId), db_.lastError());
    }
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

Expected<ReplicaDelta> Replica::finishListing(int64_t folderId, int64_t listing, int64_t nowSeconds) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    // Known children that no page showed are gone from the provider. With children 5, 6 and 7,
    // where 7 has no identifier yet and the pages showed 5, just 6 is collected: an item made here
    // cannot be missing from a listing. They are read in full first, so no select is open on the
    // table while forgetLocked deletes from it.
    std::vector<Node> gone;
    {
        static const std::string sql = std::string("SELECT ") + kNodeColumns +
                                       " FROM items WHERE parent_id = ?1 AND identifier IS NOT NULL AND local_id NOT IN"
                                       " (SELECT local_id FROM temp.listing_seen WHERE listing = ?2)";
        auto s = db_.cached(sql.c_str());
        s.bind(1, folderId).bind(2, listing);
        while (s.step()) gone.push_back(readNode(s));
    }
    for (const auto& n : gone)
        if (auto done = forgetLocked(n, delta); !done) return std::move(done).takeError();
    auto forgetSeen = db_.cached("DELETE FROM temp.listing_seen WHERE listing = ?1");
    forgetSeen.bind(1, listing);
    if (auto done = finishLocked(forgetSeen, "store a listing of " + std::to_string(folderId)); !done)
        return std::move(done).takeError();
    // Marked in the same transaction as the removals, so a folder does not count as freshly listed
    // while children the provider no longer has are still waiting to be removed.
    auto mark = db_.cached("UPDATE items SET listed_at = ?2 WHERE local_id = ?1");
    mark.bind(1, folderId).bind(2, nowSeconds);
    if (auto done = finishLocked(mark, "store a listing of " + std::to_string(folderId)); !done)
        return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

// Ends a listing that will not be finished. Items its pages stored stay as they are; what goes is
// the note of which ones were seen, so nothing is removed on the strength of half a listing.
Expected<void> Replica::dropListing(int64_t listing) {
    std::lock_guard lock(mutex_);
    auto forgetSeen = db_.cached("DELETE FROM temp.listing_seen WHERE listing = ?1");
    forgetSeen.bind(1, listing);
    return finishLocked(forgetSeen, "drop a listing");
}

Expected<void> Replica::setAnchorLocked(const SyncAnchor& anchor) {
    auto s = db_.cached("INSERT INTO anchors (container, anchor) VALUES (?1, ?2)"
                        " ON CONFLICT(container) DO UPDATE SET anchor = ?2");
    s.bind(1, std::string_view(kWorkingSetContainerItemIdentifier)).bindBlob(2, anchor);
    s.step();
    if (s.lastResult() != SQLITE_DONE) return databaseError("store the anchor", db_.lastError());
    return {};
}

// Applies one step of the change feed as a whole. The anchor is stored in the same transaction, so
// after a failure the old anchor still stands and the same changes can be asked for again. An
// anchor stored ahead of its changes would lose them.
Expected<ReplicaDelta> Replica::applyChanges(const std::vector<ItemPtr>& updated,
                                             const std::vector<ItemIdentifier>& deleted,
                                             const std::optional<SyncAnchor>& anchor, bool includeHeld) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    // Updates go before deletions: an item moved out of a folder that is deleted in the same step
    // gets its new parent first, and the folder's cascade no longer reaches it.
    for (const auto& item : updated) {
        if (!item) continue;
        auto id = upsertLocked(*item, std::nullopt, delta, includeHeld);
        if (!id) return std::move(id).takeError();
    }
    for (const auto& identifier : deleted) {
        if (isReserved(identifier)) continue;
        if (auto n = nodeByIdentifierLocked(identifier))
            if (auto done = forgetLocked(*n, delta); !done) return std::move(done).takeError();
    }
    if (anchor)
        if (auto done = setAnchorLocked(*anchor); !done) return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

std::optional<SyncAnchor> Replica::anchor() {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("SELECT anchor FROM anchors WHERE container = ?1");
    s.bind(1, std::string_view(kWorkingSetContainerItemIdentifier));
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

// Drops the anchor and marks the listed folders outdated, but keeps the items and their contents,
// so there is still something to show while the folders are read again. The returned folders are
// the ones to list.
Expected<std::vector<int64_t>> Replica::forgetForReimport() {
    std::lock_guard lock(mutex_);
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

std::optional<ContentRecord> Replica::content(int64_t localId) {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("SELECT local_id, content_version, size, last_used FROM contents WHERE local_id = ?1");
    s.bind(1, localId);
    if (!s.step()) return std::nullopt;
    return ContentRecord{s.integer(0), s.text(1), s.integer(2), s.integer(3)};
}

// A row that exists keeps its pinned flag, since the update does not name it; a new row starts
// unpinned and may be evicted.
Expected<void> Replica::recordContent(const ContentRecord& r) {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("INSERT INTO contents (local_id, content_version, size, last_used) VALUES (?1, ?2, ?3, ?4)"
                        " ON CONFLICT(local_id) DO UPDATE SET content_version = ?2, size = ?3, last_used = ?4");
    s.bind(1, r.localId).bindBlob(2, r.contentVersion).bind(3, r.size).bind(4, r.lastUsed);
    return finishLocked(s, "record contents");
}

// last_used is a counter and not a time: local writes take the highest value plus one. An id
// without a contents row matches nothing and is still a success.
Expected<void> Replica::touchContent(int64_t localId, int64_t clock) {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("UPDATE contents SET last_used = ?2 WHERE local_id = ?1");
    s.bind(1, localId).bind(2, clock);
    return finishLocked(s, "record the use of contents");
}

Expected<void> Replica::removeContent(int64_t localId) {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("DELETE FROM contents WHERE local_id = ?1");
    s.bind(1, localId);
    return finishLocked(s, "forget contents");
}

// Pinned contents count here but are left out of contentsByAge, so the total can stay above a
// limit even after everything listed there was evicted.
int64_t Replica::totalContentSize() {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("SELECT coalesce(sum(size), 0) FROM contents");
    return s.step() ? s.integer(0) : 0;
}

std::vector<ContentRecord> Replica::contentsByAge() {
    std::lock_guard lock(mutex_);
    // Least recently used first. Pinned rows are left out because their bytes may exist nowhere
    // but in the cache until the provider has taken them.
    auto s = db_.cached("SELECT local_id, content_version, size, last_used FROM contents WHERE pinned = 0 ORDER BY last_used");
    std::vector<ContentRecord> out;
    while (s.step()) out.push_back(ContentRecord{s.integer(0), s.text(1), s.integer(2), s.integer(3)});
    return out;
}

// The highest counter in use, so that counting can go on from there after a restart; 0 when
// nothing is cached.
int64_t Replica::contentClock() {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("SELECT coalesce(max(last_used), 0) FROM contents");
    return s.step() ? s.integer(0) : 0;
}


// ---- Local changes ----

namespace {

// Generation 3 gives "local:3". The number makes two successive local edits differ in version,
// just as two provider versions would.
std::string localContentVersion(int64_t generation) { return std::string(kLocalContentPrefix) + std::to_string(generation); }

// The type comes from what follows the last dot: "a.tar.gz" gives "gz". A name whose only dot
// comes first, such as ".profile", has no extension. Where no type is found, the generic data type
// is used, so a file still gets one.
std::optional<std::string> contentTypeForName(const std::string& name, bool folder) {
    if (folder) return UTType::folder().identifier();
    const size_t dot = name.rfind('.');
    const std::string_view extension = dot == std::string::npos || dot == 0 ? std::string_view() : std::string_view(name).substr(dot + 1);
    if (auto type = UTType::fromFilenameExtension(extension, UTType::data())) return type->identifier();
    return UTType::data().identifier();
}

// Bits of the `fields` column, which is stored, so their values cannot change without a migration.
// A contents edit with a move is 1 + 4 = 5. On a deletion row the column holds kDeletedFolder or 0
// instead.
constexpr uint64_t kContentsField = 1;
constexpr uint64_t kFilenameField = 2;
constexpr uint64_t kParentField = 4;

// An error of 0 gives a success without a node, which removeLocal uses as its normal result.
LocalResult failed(int error) {
    LocalResult r;
    r.error = error;
    return r;
}

}  // namespace

bool Replica::hasContentsLocked(int64_t localId) {
    auto s = db_.cached("SELECT 1 FROM contents WHERE local_id = ?1");
    s.bind(1, localId);
    const bool found = s.step();
    s.reset();
    return found;
}

bool Replica::hasChildrenLocked(int64_t folderId) {
    auto s = db_.cached("SELECT 1 FROM items WHERE parent_id = ?1 LIMIT 1");
    s.bind(1, folderId);
    return s.step();
}

std::optional<PendingChange> Replica::changeLocked(int64_t localId) {
    static const std::string sql = std::string("SELECT ") + kChangeColumns + " FROM changes WHERE local_id = ?1";
    auto s = db_.cached(sql.c_str());
    s.bind(1, localId);
    if (!s.step()) return std::nullopt;
    return readChange(s);
}

// The new change goes behind those queued: rows at 3 and 7 give 8, an empty queue gives 1. Numbers
// can come back after rows are erased; that does no harm, as they order the rows queued at one
// time.
int64_t Replica::nextSeqLocked() {
    auto s = db_.cached("SELECT coalesce(max(seq), 0) + 1 FROM changes");
    return s.step() ? s.integer(0) : 1;
}

// Replaces the whole row, so the caller must pass a complete record and not just what changed. The
// table has no reference to items, which lets a deletion stay queued after its item row is gone.
Expected<void> Replica::writeChangeLocked(const PendingChange& c) {
    auto s = db_.cached(
        "INSERT OR REPLACE INTO changes (local_id, seq, identifier, created, deleted, fields, base_content, base_metadata,"
        " generation, content_generation, attempts, ready_at, parked, last_error)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    s.bind(1, c.localId).bind(2, c.seq).bind(3, c.identifier).bind(4, int64_t{c.created}).bind(5, int64_t{c.deleted})
        .bind(6, static_cast<int64_t>(c.fields)).bindBlob(7, c.base.contentVersion).bindBlob(8, c.base.metadataVersion)
        .bind(9, c.generation).bind(10, c.contentGeneration).bind(11, int64_t{c.attempts}).bind(12, c.readyAtMs)
        .bind(13, int64_t{c.parked}).bind(14, c.lastError);
    s.step();
    if (s.lastResult() != SQLITE_DONE) return databaseError("queue a change", db_.lastError());
    return {};
}

Expected<void> Replica::eraseChangeLocked(int64_t localId) {
    auto s = db_.cached("DELETE FROM changes WHERE local_id = ?1");
    s.bind(1, localId);
    return finishLocked(s, "settle a change");
}

// Runs a write that returns no rows. A false from step() can mean finished or failed, so the last
// result is what decides. An update that matches no row also ends in SQLITE_DONE and counts as a
// success.
Expected<void> Replica::finishLocked(Statement& write, const std::string& what) {
    write.step();
    if (write.lastResult() != SQLITE_DONE) return databaseError(what, db_.lastError());
    return {};
}

// Merges one more local edit into the item's single queue row, inside the caller's transaction.
// `base` is taken at the first edit and then kept: it is the provider version the edits build on,
// so two renames before sending leave one row with its first base. removeLocked passes no node,
// fills in the identifier itself and leaves the item row unmarked because it is about to be
// deleted.
Expected<void> Replica::queueLocked(int64_t localId, const Node* node,
                                    const std::function<void(PendingChange&)>& mutate) {
    PendingChange c;
    if (auto existing = changeLocked(localId)) {
        c = std::move(*existing);
    } else {
        c.localId = localId;
        if (node) {
            c.identifier = node->identifier;
            // An item without an identifier is not known to the provider, so its change has to be
            // a creation.
            c.created = !node->identifier;
            c.base = node->version;
        }
    }
    mutate(c);
    // A fresh number moves the change to the back. A file edited at 1 and then moved into a folder
    // created at 2 gets 3, and so comes after that folder's creation.
    c.seq = nextSeqLocked();
    // settle compares this count with the one in the copy that was sent; a difference means the
    // item was edited while the request was out.
    ++c.generation;
    c.parked = false;  // a new local change is worth another try
    if (auto done = writeChangeLocked(c); !done) return done;
    // The mark makes upsertLocked and forgetLocked leave the row alone, so a provider report
    // cannot overwrite the edit before it is sent.
    if (node && !c.deleted) {
        auto mark = db_.cached("UPDATE items SET local_state = ?2 WHERE local_id = ?1");
        mark.bind(1, localId).bind(2, LocalState::changed);
        if (auto done = finishLocked(mark, "mark a change"); !done) return done;
    }
    return {};
}

// Makes the item row, for a file also an empty contents row, and the queued creation in one
// transaction, so an item cannot appear without the change that sends it. The identifier stays
// NULL until settle fills it in. The delta is written after the commit, so a failure reports
// nothing.
LocalResult Replica::createLocal(int64_t parentId, const std::string& displayName, bool folder, int64_t nowNs,
                                 int64_t readyAtMs, ReplicaDelta& delta) {
    std::lock_guard lock(mutex_);
    const auto parent = nodeLocked(parentId);
    if (!parent) return failed(ENOENT);
    if (!parent->isFolder) return failed(ENOTDIR);
    if (childLocked(parentId, displayName)) return failed(EEXIST);
    Transaction t(db_);
    const std::string filename = providerNameFor(displayName);
    const auto capabilities = ItemCapabilities::reading | ItemCapabilities::writing | ItemCapabilities::renaming |
                              ItemCapabilities::reparenting | ItemCapabilities::deleting;
    // A new file starts at "local:1", which matches the content generation of 1 queued below; the
    // first contentsChanging then makes it "local:2". Folders have no contents and keep an empty
    // version.
    const std::string version = folder ? std::string() : localContentVersion(1);
    auto s = db_.cached(
        "INSERT INTO items (identifier, parent_id, filename, display_name, is_folder, content_type, capabilities,"
        " content_version, metadata_version, size, created_at, modified_at, listed_at, local_state)"
        " VALUES (NULL, ?1, ?2, ?3, ?4, ?5, ?6, ?7, '', ?8, ?9, ?9, ?10, ?11)");
    // A new folder counts as listed from the start, since the provider has nothing in it to ask
    // for. nowNs is cut to whole seconds for listed_at: 5,900,000,000 ns gives 5.
    s.bind(1, parentId).bind(2, filename).bind(3, displayName).bind(4, int64_t{folder})
        .bind(5, contentTypeForName(filename, folder)).bind(6, static_cast<int64_t>(capabilities.rawValue()))
        .bindBlob(7, version).bind(8, folder ? std::optional<int64_t>() : std::optional<int64_t>(0)).bind(9, nowNs)
        .bind(10, folder ? std::optional<int64_t>(nowNs / 1000000000) : std::nullopt).bind(11, LocalState::changed);
    s.step();
    if (s.lastResult() != SQLITE_DONE) return failed(db_.failureErrno());
    const int64_t localId = db_.lastInsertRowId();
    if (!folder) {
        // Pinned from the start, because the cached file is the one place these bytes exist. The
        // counter goes above the present maximum, which makes the file the most recently used.
        auto c = db_.cached("INSERT INTO contents (local_id, content_version, size, last_used, pinned)"
                            " VALUES (?1, ?2, 0, (SELECT coalesce(max(last_used), 0) + 1 FROM contents), 1)");
        c.bind(1, localId).bindBlob(2, version);
        c.step();
        if (c.lastResult() != SQLITE_DONE) return failed(db_.failureErrno());
    }
    auto node = nodeLocked(localId);
    if (!node) return failed(db_.failureErrno());
    if (!queueLocked(localId, &*node, [&](PendingChange& c) {
            c.created = true;
            c.contentGeneration = folder ? 0 : 1;
            c.readyAtMs = readyAtMs;
        }))
        return failed(db_.failureErrno());
    if (!t.commit()) return failed(db_.failureErrno());
    delta.entries.emplace_back(parentId, displayName);
    LocalResult r;
    r.node = std::move(node);
    return r;
}

// Announces an edit of a file's bytes. It raises the content generation, gives the item and its
// contents row a new local version and pins the contents. An existing contents row keeps its size,
// and contentsWritten brings the final one.
LocalResult Replica::contentsChanging(int64_t localId, int64_t nowNs, int64_t readyAtMs) {
    std::lock_guard lock(mutex_);
    const auto node = nodeLocked(localId);
    if (!node) return failed(ENOENT);
    if (node->isFolder) return failed(EISDIR);
    Transaction t(db_);
    int64_t generation = 0;
    if (!queueLocked(localId, &*node, [&](PendingChange& c) {
            c.fields |= kContentsField;
            // The number is taken out of the callback because queueLocked alone knows whether a
            // row was queued already. A file just created stands at 1, so this gives 2 and the
            // version "local:2".
            generation = ++c.contentGeneration;
            c.readyAtMs = readyAtMs;
        }))
        return failed(db_.failureErrno());
    const std::string version = localContentVersion(generation);
    auto u = db_.cached("UPDATE items SET content_version = ?2, modified_at = ?3 WHERE local_id = ?1");
    u.bind(1, localId).bindBlob(2, version).bind(3, nowNs);
    if (!finishLocked(u, "change contents")) return failed(db_.failureErrno());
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

// Records the size and time once the bytes are there and moves the time of sending. It does not
// raise a generation: contentsChanging did that when the edit began. If the queue row has been
// settled meanwhile, the last update matches nothing.
Expected<void> Replica::contentsWritten(int64_t localId, int64_t size, int64_t mtimeNs, int64_t readyAtMs) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    auto u = db_.cached("UPDATE items SET size = ?2, modified_at = ?3 WHERE local_id = ?1");
    u.bind(1, localId).bind(2, size).bind(3, mtimeNs);
    if (auto done = finishLocked(u, "record written contents"); !done) return done;
    auto c = db_.cached("UPDATE contents SET size = ?2 WHERE local_id = ?1");
    c.bind(1, localId).bind(2, size);
    if (auto done = finishLocked(c, "record written contents"); !done) return done;
    auto r = db_.cached("UPDATE changes SET ready_at = ?2 WHERE local_id = ?1");
    r.bind(1, localId).bind(2, readyAtMs);
    if (auto done = finishLocked(r, "record written contents"); !done) return done;
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return {};
}

// Removes one row and, for an item the provider knows, queues its deletion. Callers check first
// that a folder is empty, because the cascade would take children along without queuing their
// deletions.
Expected<void> Replica::removeLocked(const Node& node, ReplicaDelta& delta) {
    const auto change = changeLocked(node.localId);
    if (node.identifier) {
        if (auto done = queueLocked(node.localId, nullptr, [&](PendingChange& c) {
                c.identifier = node.identifier;
                c.created = false;
                c.deleted = true;
                c.fields = node.isFolder ? kDeletedFolder : 0;
                // With an edit already queued, its base stays: the node's own version may be a
                // local one such as "local:2", which the provider could not compare with anything.
                if (!change) c.base = node.version;
                c.readyAtMs = 0;
            });
            !done)
            return done;
    } else {
        // Never reached the provider. A creation in flight is settled by deleting what it made.
        if (auto done = eraseChangeLocked(node.localId); !done) return std::move(done).takeError();
    }
    // Looked up before the delete, as the cascade takes the contents row with the item.
    auto had = db_.cached("SELECT 1 FROM contents WHERE local_id = ?1");
    had.bind(1, node.localId);
    if (had.step()) delta.contentsForgotten.push_back(node.localId);
    auto erase = db_.cached("DELETE FROM items WHERE local_id = ?1");
    erase.bind(1, node.localId);
    erase.step();
    if (erase.lastResult() != SQLITE_DONE) return databaseError("remove", db_.lastError());
    delta.entries.emplace_back(node.parentId, node.displayName);
    delta.attributesChanged.push_back(node.localId);
    return {};
}

LocalResult Replica::removeLocal(int64_t localId, ReplicaDelta& delta) {
    std::lock_guard lock(mutex_);
    const auto node = nodeLocked(localId);
    if (!node) return failed(ENOENT);
    if (node->isFolder && hasChildrenLocked(localId)) return failed(ENOTEMPTY);
    // A try collects its reports in a delta of its own, so a failed one leaves nothing behind in
    // the caller's. The error number is computed before the transaction goes out of scope, so the
    // rollback cannot replace it. Only a full disk leads to a second try, and just one.
    const auto attempt = [&] {
        ReplicaDelta made;
        Transaction t(db_);
        if (!removeLocked(*node, made) || !t.commit()) return db_.failureErrno();
        delta.append(std::move(made));
        return 0;
    };
    int err = attempt();
    // Removing is how space is made: on a full disk it takes the space kept for it.
    if (err == ENOSPC && reserve_.release()) err = attempt();
    return failed(err);
}

// Ends in one of three ways: nothing to do, a new file taking over the identity of the item it
// replaces, or a plain rename that first removes what stood under the new name. The checks on
// folders and files return the error numbers a rename system call gives.
LocalResult Replica::renameLocal(int64_t localId, int64_t newParentId, const std::string& newDisplayName, bool noReplace,
                                 ReplicaDelta& delta) {
    std::lock_guard lock(mutex_);
    const auto node = nodeLocked(localId);
    if (!node) return failed(ENOENT);
    const auto parent = nodeLocked(newParentId);
    if (!parent) return failed(ENOENT);
    if (!parent->isFolder) return failed(ENOTDIR);
    // Not into itself or below itself.
    if (isAncestorLocked(localId, newParentId)) return failed(EINVAL);
    const auto target = childLocked(newParentId, newDisplayName);
    // Tested before noReplace, so a rename onto the item's own name succeeds without queuing
    // anything.
    if (target && target->localId == localId) return {};
    Transaction t(db_);
    if (target) {
        if (noReplace) return failed(EEXIST);
        if (node->isFolder && !target->isFolder) return failed(ENOTDIR);
        if (!node->isFolder && target->isFolder) return failed(EISDIR);
        if (target->isFolder && hasChildrenLocked(target->localId)) return failed(ENOTEMPTY);
        const auto mine = changeLocked(localId);
        // True for a file created here and not yet settled, put over one the provider knows. Say
        // "a.tmp" is renamed over "a.txt", which has identifier X: the row of "a.tmp" takes over
        // X, and one contents edit of X is queued in place of a deletion and a creation.
        if (!node->isFolder && !node->identifier && target->identifier && mine && mine->created) {
            // Saved over by rename: the new file becomes the next version of the one it
            // replaces, on the inode the kernel now shows under that name.
            const auto theirs = changeLocked(target->localId);
            // The target's version may be a local one if it was edited, so the base of its queued
            // change is preferred. A rename or move of the target that was not sent yet is carried
            // over, or the provider would keep its old name or place.
            const ItemVersion base = theirs ? theirs->base : target->version;
            const uint64_t pendingFields = theirs ? (theirs->fields & (kFilenameField | kParentField)) : 0;
            if (!eraseChangeLocked(target->localId)) return failed(db_.failureErrno());
            auto had = db_.cached("SELECT 1 FROM contents WHERE local_id = ?1");
            had.bind(1, target->localId);
            if (had.step()) delta.contentsForgotten.push_back(target->localId);
            // Deleted before the update below, because identifier and the pair of parent and
            // display name are both unique: two rows cannot hold them even for a moment.
            auto erase = db_.cached("DELETE FROM items WHERE local_id = ?1");
            erase.bind(1, target->localId);
            if (!finishLocked(erase, "replace " + target->filename)) return failed(db_.failureErrno());
            delta.attributesChanged.push_back(target->localId);
            // The contents version, size and modification time are not in the list, as they
            // describe the new bytes. The provider's filename, capabilities and user info come
            // from the replaced item, and so does its creation date where it has one.
            auto take = db_.cached(
                "UPDATE items SET identifier = ?2, parent_id = ?3, filename = ?4, display_name = ?5, capabilities = ?6,"
                " metadata_version = ?7, created_at = coalesce(?8, created_at), user_info = ?9 WHERE local_id = ?1");
            take.bind(1, localId).bind(2, target->identifier).bind(3, newParentId).bind(4, target->filename)
                .bind(5, newDisplayName).bind(6, static_cast<int64_t>(target->capabilities))
                .bindBlob(7, target->version.metadataVersion).bind(8, target->createdAtNs).bind(9, target->userInfo);
            take.step();
            if (take.lastResult() != SQLITE_DONE) return failed(db_.failureErrno());
            // A change is queued for this file already, so `node` serves here just to mark the row
            // as changed. Clearing `created` also tells settle, should the creation be in flight,
            // that its answer belongs to another item.
            if (!queueLocked(localId, &*node, [&](PendingChange& c) {
                    c.created = false;
                    c.identifier = target->identifier;
                    c.base = base;
                    c.fields = kContentsField | pendingFields;
                }))
                return failed(db_.failureErrno());
            if (!t.commit()) return failed(db_.failureErrno());
            delta.entries.emplace_back(node->parentId, node->displayName);
            LocalResult r;
            r.node = nodeLocked(localId);
            return r;
        }
        // The name must be free before the update below, since a folder allows one row per display
        // name. The removal shares the transaction, so a failed rename leaves the replaced item in
        // the database.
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
    // Bits are added to what is queued: a contents edit (1) followed by a move (4) leaves 5. A
    // rename that maps to the same provider name adds no bit, though the change is still queued
    // again.
    if (!queueLocked(localId, &*node, [&](PendingChange& c) {
            if (moved) c.fields |= kParentField;
            if (filename != node->filename) c.fields |= kFilenameField;
        }))
        return failed(db_.failureErrno());
    if (!t.commit()) return failed(db_.failureErrno());
    delta.entries.emplace_back(node->parentId, node->displayName);
    delta.entries.emplace_back(newParentId, newDisplayName);
    LocalResult r;
    r.node = nodeLocked(localId);
    return r;
}

// ---- The change queue ----

std::optional<PendingChange> Replica::nextChange(int64_t nowMs, const std::vector<int64_t>& busy) {
    std::lock_guard lock(mutex_);
    // Returns the first change in queue order that can go now. The rows are read in full before
    // the loop, because the loop may delete from the same table.
    static const std::string sql = std::string("SELECT ") + kChangeColumns + " FROM changes WHERE parked = 0 ORDER BY seq";
    auto s = db_.cached(sql.c_str());
    std::vector<PendingChange> candidates;
    while (s.step()) candidates.push_back(readChange(s));
    s.reset();
    // A move that cannot go yet may be taking its item out of a folder deleted after it: the
    // provider would delete the item with that folder, so deletions wait for such moves.
    // Not for one stuck below a folder whose creation was refused: that may never go.
    bool moveWaiting = false;
    for (auto& c : candidates) {
        // A creation is left out even when its item was moved since: the provider does not have
        // the item yet, so deleting the old folder there cannot take it along.
        const bool move = !c.created && !c.deleted && (c.fields & kParentField);
        // Take a move queued first but not ready, then a folder deletion, then an edit of another
        // file whose folder is known. The move sets moveWaiting, the deletion is passed over, and
        // the edit is returned. The deletion goes once the move no longer waits.
        if (c.readyAtMs > nowMs || std::find(busy.begin(), busy.end(), c.localId) != busy.end()) {
            moveWaiting = moveWaiting || move;
            continue;
        }
        if (c.deleted) {
            if (moveWaiting) continue;
            return c;
        }
        const auto node = nodeLocked(c.localId);
        if (!node) {
            // If the useless row cannot be erased, the search stops here, and a later call tries
            // again.
            if (!eraseChangeLocked(c.localId)) return std::nullopt;  // nothing left to send
            continue;
        }
        {
            const auto parent = nodeLocked(node->parentId);
            if (!parent || !parent->identifier) {  // its folder goes first (made again, say)
                moveWaiting = moveWaiting || (move && !stuckBelowLocked(*node));
                continue;
            }
        }
        return c;
    }
    return std::nullopt;
}

// Walks up through the folders the provider does not know yet. A folder whose creation is parked,
// or has no queued change at all, will not get an identifier by itself, so the item is stuck. If
// the unknown folders above have changes that are not parked, the answer is false and waiting
// makes sense.
bool Replica::stuckBelowLocked(const Node& node) {
    std::unordered_set<int64_t> seen;
    for (auto parent = nodeLocked(node.parentId); parent && !parent->identifier; parent = nodeLocked(parent->parentId)) {
        if (!seen.insert(parent->localId).second) return true;  // folders inside each other: none can be made
        const auto creation = changeLocked(parent->localId);
        if (!creation || creation->parked) return true;
    }
    return false;
}

std::optional<PendingChange> Replica::pendingChange(int64_t localId) {
    std::lock_guard lock(mutex_);
    return changeLocked(localId);
}

Replica::QueueStatus Replica::queueStatus(size_t maxKeptBack) {
    std::lock_guard lock(mutex_);
    QueueStatus status;
    // One pass gives the three figures. Parked rows are part of `pending` too. The retry time
    // considers rows that failed at least once and are not parked; for the others CASE yields
    // NULL, which min ignores, so a new edit that just waits its turn is not shown as a retry.
    auto s = db_.cached(
        "SELECT count(*), coalesce(sum(parked), 0), min(CASE WHEN attempts > 0 AND parked = 0 THEN ready_at END) "
        "FROM changes");
    if (s.step()) {
        status.pending = s.integer(0);
        status.parked = s.integer(1);
        if (!s.isNull(2)) status.retryAtMs = s.integer(2);
    }
    s.reset();
    // The error of the change queued last, which need not be the one that failed last.
    auto e = db_.cached("SELECT last_error FROM changes WHERE last_error IS NOT NULL ORDER BY seq DESC LIMIT 1");
    if (e.step()) status.lastError = e.text(0);
    e.reset();
    if (maxKeptBack == 0) return status;
    auto k = db_.cached("SELECT local_id, identifier, last_error FROM changes WHERE parked = 1 ORDER BY seq LIMIT ?1");
    k.bind(1, static_cast<int64_t>(maxKeptBack));
    while (k.step()) {
        KeptBack kept;
        // A parked deletion has no item row, so its path comes out empty and the identifier is
        // what remains to name it by.
        kept.identifier = k.optionalText(1);
        kept.reason = k.optionalText(2).value_or("");
        kept.path = pathLocked(k.integer(0));
        status.keptBack.push_back(std::move(kept));
    }
    return status;
}

std::optional<std::string> Replica::pathLocked(int64_t localId) {
    // Bounded: a path deeper than this is not shown in full anyway.
    constexpr int kMaxDepth = 1024;
    std::string path;
    auto node = nodeLocked(localId);
    // Builds the path from the item upwards, without a leading slash: "b.txt" becomes "a/b.txt"
    // and so on. The root itself gives an empty string. The bound also ends a walk through folders
    // that lie inside each other, and a chain that breaks off before the root gives no path.
    for (int depth = 0; node && node->localId != kRootLocalId; ++depth) {
        if (depth == kMaxDepth) return std::nullopt;
        path = path.empty() ? node->displayName : node->displayName + "/" + path;
        node = nodeLocked(node->parentId);
    }
    if (!node) return std::nullopt;
    return path;
}

Expected<void> Replica::makeAllReady() {
    std::lock_guard lock(mutex_);
    // Lifts the waiting times and nothing else: parked changes stay parked, as nextChange does not
    // look at them.
    if (auto done = db_.exec("UPDATE changes SET ready_at = 0 WHERE ready_at != 0"); !done) return std::move(done).takeError();
    return {};
}

std::optional<int64_t> Replica::nextReadyAtMs(int64_t nowMs) {
    std::lock_guard lock(mutex_);
    // Looks just at the future, so a caller can sleep until then. With now at 100 and changes
    // ready at 50, 130 and 200, the answer is 130; the one at 50 can be taken already unless
    // something else holds it.
    auto s = db_.cached("SELECT min(ready_at) FROM changes WHERE parked = 0 AND ready_at > ?1");
    s.bind(1, nowMs);
    if (!s.step() || s.isNull(0)) return std::nullopt;
    return s.integer(0);
}

std::vector<int64_t> Replica::locallyWrittenContents() {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare(std::string("SELECT local_id FROM contents WHERE ") + kHoldsLocalContents);
    std::vector<int64_t> out;
    while (s.step()) out.push_back(s.integer(0));
    return out;
}

// Takes in the provider's answer to `sent`, the copy of the change made before sending, and
// compares it with what is queued now. The item may have been removed, replaced or edited again
// meanwhile. Removal and replacement are dealt with first, then a second row for the same
// identifier, then edits made since. `refetch` means the sent contents lost a conflict, so the
// provider's bytes are not the local ones.
Expected<ReplicaDelta> Replica::settle(const PendingChange& sent, const Item& item, bool refetch) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    const std::string identifier = item.itemIdentifier();
    const ItemVersion version = item.itemVersion();
    auto current = changeLocked(sent.localId);
    auto orphan = [&]() -> Expected<void> {
        // The local item went away (or became another) while the provider created this one.
        PendingChange gone;
        // Deletions without a local item get ids below zero, where they cannot meet an item's id.
        // With -1 and -2 queued this gives -3, and with none it gives -1.
        auto next = db_.cached("SELECT coalesce(min(local_id), 0) - 1 FROM changes WHERE local_id < 0");
        gone.localId = next.step() ? std::min<int64_t>(next.integer(0), -1) : -1;
        // First in the queue: a folder deletion queued earlier would otherwise take the
        // item with it unchecked, where this deletion is refused if it changed meanwhile.
        auto first = db_.cached("SELECT coalesce(min(seq), 1) - 1 FROM changes");
        // One below the lowest number queued: rows at 4 and 9 give 3, and an empty queue gives 0.
        gone.seq = first.step() ? first.integer(0) : 0;
        gone.identifier = identifier;
        gone.deleted = true;
        gone.base = version;
        return writeChangeLocked(gone);
    };
    if (!current) {
        if (sent.created) {
            if (auto done = orphan(); !done) return std::move(done).takeError();
        } else if (const auto heir = nodeByIdentifierLocked(identifier); heir && !refetch) {
            // Saved over while this edit was out: the file that took its place builds on what
            // the provider took, or its own save would conflict with this one. Not when this
            // edit lost a conflict: the other version was never seen here.
            if (auto next = changeLocked(heir->localId); next && !next->created && next->base == sent.base) {
                // Both edits began on v1 and the provider has now made v2 of the first. Moving the
                // second one's base to v2 lets it go through as the next version. A base that
                // differs from the sent one is left as it is.
                next->base = version;
                if (auto done = writeChangeLocked(*next); !done) return std::move(done).takeError();
            }
        }
        if (auto done = t.commit(); !done) return std::move(done).takeError();
        return delta;
    }
    if (current->deleted) {
        // Removed here while the answer was on its way: the deletion stays queued but has to name
        // the item and version the provider has now.
        current->identifier = identifier;
        current->created = false;
        // After a lost conflict the provider's version was never seen here: the deletion
        // stays on the version that was, so that it is refused rather than taking the other.
        if (!refetch) current->base = version;
        if (auto done = writeChangeLocked(*current); !done) return std::move(done).takeError();
        if (auto done = t.commit(); !done) return std::move(done).takeError();
        return delta;
    }
    // The new file was renamed over a known one while its creation was out, so its row now stands
    // for that other identifier. The item the provider just made belongs to nothing here and is
    // deleted again.
    if (sent.created && !current->created && current->identifier != identifier) {
        if (auto done = orphan(); !done) return std::move(done).takeError();
        if (auto done = t.commit(); !done) return std::move(done).takeError();
        return delta;
    }
    const auto node = nodeLocked(sent.localId);
    if (!node) {
        if (auto done = eraseChangeLocked(sent.localId); !done) return std::move(done).takeError();
        if (auto done = t.commit(); !done) return std::move(done).takeError();
        return delta;
    }
    // The change feed or a listing may have shown the new item already: one row is enough.
    // Not when the other row holds contents written here: the provider gave the identifier of
    // an item edited here to this one, and both are kept.
    auto twin = nodeByIdentifierLocked(identifier);
    // Merging would hang the folder's children, the item's own branch among them, below the item
    // and so close a loop. The error leaves the transaction uncommitted, and nothing is changed.
    if (twin && twin->localId != node->localId && isAncestorLocked(twin->localId, node->localId))
        return fileWriteUnknownError("The provider answered with the identifier of a folder the item is in.");
    if (twin && twin->localId != node->localId && !twin->isFolder && twin->localState != LocalState::clean && hasContentsLocked(twin->localId)) {
        // The twin becomes a new item of its own, without the identifier, and is queued for
        // creation. After that there is nothing to merge, hence the reset.
        if (auto done = detachLocked(*twin, delta); !done) return std::move(done).takeError();
        twin.reset();
    }
    if (twin && twin->localId != node->localId) {
        // What the twin already holds moves over rather than going with it.
        static const std::string below = std::string("SELECT ") + kNodeColumns + " FROM items WHERE parent_id = ?1";
        auto children = db_.cached(below.c_str());
        children.bind(1, twin->localId);
        std::vector<Node> moving;
        while (children.step()) moving.push_back(readNode(children));
        children.reset();
        // Children are moved before the twin is deleted, because the cascade would take them with
        // it. The folder that receives them may already hold the same names, so a free one is
        // sought for each child.
        for (const auto& child : moving) {
            const std::string name = freeNameLocked(node->localId, child.displayName, child.localId);
            auto move = db_.cached("UPDATE items SET parent_id = ?2, display_name = ?3 WHERE local_id = ?1");
            move.bind(1, child.localId).bind(2, node->localId).bind(3, name);
            if (auto done = finishLocked(move, "merge " + identifier); !done) return std::move(done).takeError();
            delta.entries.emplace_back(twin->localId, child.displayName);
        }
        // The twin must be gone before the identifier is written to the surviving row below, as
        // the column is unique.
        auto erase = db_.cached("DELETE FROM items WHERE local_id = ?1");
        erase.bind(1, twin->localId);
        if (auto done = finishLocked(erase, "merge " + identifier); !done) return std::move(done).takeError();
        if (auto done = eraseChangeLocked(twin->localId); !done) return std::move(done).takeError();
        delta.entries.emplace_back(twin->parentId, twin->displayName);
        delta.attributesChanged.push_back(twin->localId);
        delta.contentsForgotten.push_back(twin->localId);
    }
    if (sent.created) {
        // A deletion still queued for that identifier was made on another item; sent now, it
        // would take this one.
        auto withdraw = db_.cached("DELETE FROM changes WHERE deleted = 1 AND identifier = ?1 AND local_id != ?2");
        withdraw.bind(1, identifier).bind(2, node->localId);
        if (auto done = finishLocked(withdraw, "settle " + identifier); !done) return std::move(done).takeError();
    }

    // The bits still to be sent. When nothing was edited since, this stays 0, and a differing name
    // is taken as the provider's own choice. If the sent copy had generation 3 and a rename made
    // it 4 with the same content generation, the result is 2, the filename alone.
    uint64_t remaining = 0;
    if (current->generation != sent.generation) {
        if (current->contentGeneration != sent.contentGeneration) remaining |= kContentsField;
        if (node->filename != item.filename()) remaining |= kFilenameField;
        const auto parent = nodeLocked(node->parentId);
        const ItemIdentifier parentIdentifier =
            parent && parent->identifier ? *parent->identifier : ItemIdentifier(kRootContainerItemIdentifier);
        if (parentIdentifier != item.parentItemIdentifier()) remaining |= kParentField;
    }
    const bool localContents = node->version.contentVersion.rfind(kLocalContentPrefix, 0) == 0;
    if (remaining != 0) {
        // More is left to send, so the row keeps its changed state, name and place, and takes over
        // just what the next request needs: the identifier, the capabilities and the metadata
        // version.
        auto u = db_.cached("UPDATE items SET identifier = ?2, capabilities = ?3, metadata_version = ?4 WHERE local_id = ?1");
        u.bind(1, node->localId).bind(2, identifier).bind(3, static_cast<int64_t>(item.capabilities().rawValue()))
            .bindBlob(4, version.metadataVersion);
        if (auto done = finishLocked(u, "settle " + identifier); !done) return std::move(done).takeError();
        current->created = false;
        current->identifier = identifier;
        current->base = version;
        if (refetch && (remaining & kContentsField) != 0) {
            // The sent edit lost a conflict and went to a copy; what was written since builds on
            // it, not on the other version, so it must conflict too rather than overwrite it.
            current->base.contentVersion = sent.base.contentVersion;
        } else if (refetch && localContents) {
            // The local bytes are the ones kept as a copy: this file shows the provider's again.
            auto drop = db_.cached("DELETE FROM contents WHERE local_id = ?1");
            drop.bind(1, node->localId);
            if (auto done = finishLocked(drop, "settle " + identifier); !done) return std::move(done).takeError();
            auto shown = db_.cached("UPDATE items SET content_version = ?2, size = ?3 WHERE local_id = ?1");
            shown.bind(1, node->localId).bindBlob(2, version.contentVersion).bind(3, item.documentSize());
            if (auto done = finishLocked(shown, "settle " + identifier); !done) return std::move(done).takeError();
            delta.contentsForgotten.push_back(node->localId);
            delta.contentsChanged.push_back(node->localId);
        }
        current->fields = remaining;
        // The provider has answered, so earlier failures no longer count against what is left.
        current->attempts = 0;
        current->lastError.reset();
        if (auto done = writeChangeLocked(*current); !done) return std::move(done).takeError();
        if (auto done = t.commit(); !done) return std::move(done).takeError();
        return delta;
    }

    if (auto done = eraseChangeLocked(node->localId); !done) return std::move(done).takeError();
    // Both values are needed before upsertLocked below. It skips a row that is not clean, and it
    // finds the row by identifier; without one it would insert a second item.
    auto clean = db_.cached("UPDATE items SET identifier = ?2, local_state = ?3 WHERE local_id = ?1");
    clean.bind(1, node->localId).bind(2, identifier).bind(3, LocalState::clean);
    if (auto done = finishLocked(clean, "settle " + identifier); !done) return std::move(done).takeError();
    if (localContents) {
        if (refetch) {
            auto drop = db_.cached("DELETE FROM contents WHERE local_id = ?1");
            drop.bind(1, node->localId);
            if (auto done = finishLocked(drop, "settle " + identifier); !done) return std::move(done).takeError();
            delta.contentsForgotten.push_back(node->localId);
        } else {
            // The cached file holds exactly what the provider now has.
            auto adopt = db_.cached("UPDATE contents SET content_version = ?2, pinned = 0 WHERE local_id = ?1");
            // Must come before upsertLocked, which compares the version of the contents row with
            // the item's new one: if it still said "local:2" there, it would not match. Unpinning
            // makes the contents evictable again, now that the provider has them.
            adopt.bind(1, node->localId).bindBlob(2, version.contentVersion);
            if (auto done = finishLocked(adopt, "settle " + identifier); !done) return std::move(done).takeError();
        }
    }
    // Its name and place as the provider has them (it may have normalised the name); where
    // the provider reports a folder this replica does not know, it stays where it is.
    std::optional<int64_t> parentOverride;
    const ItemIdentifier parentIdentifier = item.parentItemIdentifier();
    if (parentIdentifier != kRootContainerItemIdentifier && !nodeByIdentifierLocked(parentIdentifier))
        parentOverride = node->parentId;
    auto placed = upsertLocked(item, parentOverride, delta);
    if (!placed) return std::move(placed).takeError();
    // Settling may have freed a name in this folder, by merging a twin or by taking the provider's
    // spelling.
    if (auto done = restoreDisplayNamesLocked(node->parentId, delta); !done) return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

// Turns an item that lost its identifier to another into a new local one: no identifier, a queued
// creation and pinned contents. It runs in the transaction of settle and must come before the
// identifier is given to the other row.
Expected<void> Replica::detachLocked(const Node& node, ReplicaDelta& delta) {
    const auto change = changeLocked(node.localId);
    // At least 1, as for a file made by createLocal. An item that was merely renamed still carries
    // a provider version, so its contents are relabelled, for example to "local:1"; a version that
    // is local already is kept.
    const int64_t generation = change ? std::max<int64_t>(change->contentGeneration, 1) : 1;
    const bool local = node.version.contentVersion.rfind(kLocalContentPrefix, 0) == 0;
    const std::string version = local ? node.version.contentVersion : localContentVersion(generation);
    auto detach = db_.cached("UPDATE items SET identifier = NULL, content_version = ?2 WHERE local_id = ?1");
    detach.bind(1, node.localId).bindBlob(2, version);
    if (auto done = finishLocked(detach, "keep a local edit"); !done) return std::move(done).takeError();
    // The cached file is the only copy of these bytes until the creation goes.
    auto pin = db_.cached("UPDATE contents SET content_version = ?2, pinned = 1 WHERE local_id = ?1");
    pin.bind(1, node.localId).bindBlob(2, version);
    if (auto done = finishLocked(pin, "keep a local edit"); !done) return std::move(done).takeError();
    Node detached = node;
    detached.identifier.reset();
    if (auto done = queueLocked(node.localId, &detached, [&](PendingChange& c) {
            c.identifier.reset();
            c.created = true;
            c.deleted = false;
            c.fields = 0;
            c.base = {};
            c.contentGeneration = generation;
            c.attempts = 0;
            c.lastError.reset();
        });
        !done)
        return done;
    delta.attributesChanged.push_back(node.localId);
    if (!local) delta.contentsChanged.push_back(node.localId);
    return {};
}

Expected<void> Replica::settleDeletion(int64_t localId) {
    std::lock_guard lock(mutex_);
    // The item row went when the deletion was queued, so just the queue row is left to erase. This
    // also serves the negative ids given out by settle.
    return eraseChangeLocked(localId);
}

bool Replica::deletionQueued(const ItemIdentifier& identifier) {
    std::lock_guard lock(mutex_);
    // A parked deletion does not count: it is not going to be sent.
    auto s = db_.cached("SELECT 1 FROM changes WHERE deleted = 1 AND parked = 0 AND identifier = ?1");
    s.bind(1, identifier);
    return s.step();
}

Expected<void> Replica::holdBack(int64_t localId, int64_t readyAtMs) {
    std::lock_guard lock(mutex_);
    // Moves the time and nothing else. The change keeps its place in the queue, and no failed
    // attempt is counted.
    auto s = db_.cached("UPDATE changes SET ready_at = ?2 WHERE local_id = ?1");
    s.bind(1, localId).bind(2, readyAtMs);
    return finishLocked(s, "hold back a change");
}

// Makes a known folder into one to be created again, under the same local id and with its children
// in place. False means there was nothing to do: no such item, a file, or a folder without an
// identifier. Until the new creation is settled, nextChange holds back the changes inside it,
// because their parent has no identifier.
Expected<bool> Replica::remakeFolder(int64_t localId) {
    std::lock_guard lock(mutex_);
    const auto node = nodeLocked(localId);
    if (!node || !node->isFolder || !node->identifier) return false;
    Transaction t(db_);
    auto forget = db_.cached("UPDATE items SET identifier = NULL WHERE local_id = ?1");
    forget.bind(1, localId);
    if (auto done = finishLocked(forget, "make " + node->filename + " again"); !done) return std::move(done).takeError();
    if (auto done = queueLocked(localId, &*node, [](PendingChange& c) {
            c.identifier.reset();
            c.created = true;
            c.deleted = false;
            c.fields = 0;
            c.base = {};
            c.attempts = 0;
            c.readyAtMs = 0;
            c.lastError.reset();
        });
        !done)
        return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return true;
}

// Withdraws parked deletions as well, which deletionQueued does not report. The count of changed
// rows belongs to the statement run last, so it is read right after the delete; true means that a
// deletion was there.
Expected<bool> Replica::cancelDeletion(const ItemIdentifier& identifier) {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("DELETE FROM changes WHERE deleted = 1 AND identifier = ?1");
    s.bind(1, identifier);
    if (auto done = finishLocked(s, "withdraw the deletion of " + identifier); !done) return std::move(done).takeError();
    return db_.changes() > 0;
}

// Forgets an item with everything below it, local changes included, where forgetLocked would keep
// such a branch. Edits worth keeping have to be saved before this call.
Expected<ReplicaDelta> Replica::dropItem(int64_t localId) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    if (const auto node = nodeLocked(localId)) {
        auto below = db_.cached(
            "WITH RECURSIVE below(id) AS (SELECT ?1 UNION SELECT i.local_id FROM items i JOIN below ON i.parent_id = below.id)"
            " SELECT id FROM below");
        below.bind(1, localId);
        std::vector<int64_t> ids;
        while (below.step()) ids.push_back(below.integer(0));
        below.reset();
        // The queue has no cascade from items, so the rows of the whole branch are erased one by
        // one. The ids are collected first, since the walk needs the item rows that go right after
        // this loop.
        for (int64_t id : ids) {
            if (auto done = eraseChangeLocked(id); !done) return std::move(done).takeError();
            delta.contentsForgotten.push_back(id);
            delta.attributesChanged.push_back(id);
        }
        auto erase = db_.cached("DELETE FROM items WHERE local_id = ?1");
        erase.bind(1, localId);
        if (auto done = finishLocked(erase, "forget " + node->filename); !done) return std::move(done).takeError();
        delta.entries.emplace_back(node->parentId, node->displayName);
        if (auto done = restoreDisplayNamesLocked(node->parentId, delta); !done) return std::move(done).takeError();
    }
    // Outside the block, so that a change whose item row is already gone is removed too.
    if (auto done = eraseChangeLocked(localId); !done) return std::move(done).takeError();
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

Expected<ReplicaDelta> Replica::revert(const PendingChange& sent, const ItemPtr& current, bool parkContents,
                                       const std::string& error) {
    // Without an item to go back to, the local one is dropped. dropItem takes the lock itself, so
    // it is called before this method does.
    if (!current) {
        auto dropped = dropItem(sent.localId);
        return dropped;
    }
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    const auto node = nodeLocked(sent.localId);
    auto change = changeLocked(sent.localId);
    // Nothing is left to take back: the item went away, its change was settled, or it is to be
    // deleted by now.
    if (!node || !change || change->deleted) {
        if (auto done = t.commit(); !done) return std::move(done).takeError();
        return delta;
    }
    // A rename or move is given up, an edit of the contents is not: fields of 7 become 1 and the
    // change stays queued, while 6 becomes 0 and the change is erased below.
    change->fields &= kContentsField;
    // Back to the provider's name and place; the row must be clean for that.
    auto unmark = db_.cached("UPDATE items SET local_state = ?2 WHERE local_id = ?1");
    unmark.bind(1, node->localId).bind(2, LocalState::clean);
    if (auto done = finishLocked(unmark, "take back " + node->filename); !done) return std::move(done).takeError();
    // Saved before upsertLocked overwrites both with the provider's values; they are written back
    // below if the contents edit stays.
    const std::string keepVersion = node->version.contentVersion;
    const auto keepSize = node->size;
    if (auto placed = upsertLocked(*current, std::nullopt, delta); !placed) return std::move(placed).takeError();
    // An item shown under a stand-in name because of this one gets its own name back.
    if (auto done = restoreDisplayNamesLocked(node->parentId, delta); !done) return std::move(done).takeError();
    if (change->fields != 0) {
        // upsertLocked saw a provider version in place of the local one and may have reported the
        // contents as changed and forgotten. They are put back here, so those reports must go, or
        // the bytes of the edit could be discarded.
        std::erase(delta.contentsForgotten, node->localId);
        std::erase(delta.contentsChanged, node->localId);
        // The local contents are still the truth for this file.
        auto keep = db_.cached("UPDATE items SET content_version = ?2, size = ?3, local_state = ?4 WHERE local_id = ?1");
        keep.bind(1, node->localId).bindBlob(2, keepVersion).bind(3, keepSize).bind(4, LocalState::changed);
        if (auto done = finishLocked(keep, "take back " + node->filename); !done) return std::move(done).takeError();
        // Parked, the change waits until another local edit queues it again; otherwise it can be
        // sent once more with its contents alone.
        change->parked = parkContents;
        change->lastError = error;
        ++change->attempts;
        if (auto done = writeChangeLocked(*change); !done) return std::move(done).takeError();
    } else if (auto done = eraseChangeLocked(node->localId); !done) {
        return std::move(done).takeError();
    }
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

// Gives items shown under a suffixed name their plain one back when it has become free. With two
// items called "a.txt", one is shown with a suffix; once the other is gone, the one left becomes
// "a.txt".
Expected<void> Replica::restoreDisplayNamesLocked(int64_t folderId, ReplicaDelta& delta) {
    static const std::string sql = std::string("SELECT ") + kNodeColumns + " FROM items WHERE parent_id = ?1";
    auto s = db_.cached(sql.c_str());
    s.bind(1, folderId);
    std::vector<Node> children;
    while (s.step()) children.push_back(readNode(s));
    s.reset();
    for (const auto& child : children) {
        const std::string wanted = displayNameFor(child.filename);
        // Looked up afresh for each child, so of two that want the same name the first gets it and
        // the second keeps its suffix.
        if (child.displayName == wanted || childLocked(folderId, wanted)) continue;
        auto rename = db_.cached("UPDATE items SET display_name = ?2 WHERE local_id = ?1");
        rename.bind(1, child.localId).bind(2, wanted);
        if (auto done = finishLocked(rename, "rename " + child.filename); !done) return done;
        delta.entries.emplace_back(folderId, child.displayName);
        delta.entries.emplace_back(folderId, wanted);
    }
    return {};
}

Expected<void> Replica::holdForWriting(int64_t localId) {
    std::lock_guard lock(mutex_);
    // Applies to a clean row alone: a file that is already changed must not fall back to a mere
    // hold, which releaseHold would then turn into clean and so drop the protection of its edit.
    auto s = db_.cached("UPDATE items SET local_state = ?2 WHERE local_id = ?1 AND local_state = ?3");
    s.bind(1, localId).bind(2, LocalState::heldForWriting).bind(3, LocalState::clean);
    return finishLocked(s, "hold a file for writing");
}

Expected<bool> Replica::releaseHold(int64_t localId) {
    std::lock_guard lock(mutex_);
    // Undoes a hold and nothing else. If the file was edited in between, its state is changed, no
    // row matches, and the result is false.
    auto s = db_.cached("UPDATE items SET local_state = ?2 WHERE local_id = ?1 AND local_state = ?3");
    s.bind(1, localId).bind(2, LocalState::clean).bind(3, LocalState::heldForWriting);
    if (auto done = finishLocked(s, "release a file held for writing"); !done) return std::move(done).takeError();
    return db_.changes() > 0;
}

// Moves a file's local edit to a new item beside it and lets the original go back to the
// provider's version. The new row comes first, since moveContents needs its id; then the contents
// record and the queue follow. A refusal by moveContents rolls the new row back.
Expected<ReplicaDelta> Replica::splitOff(int64_t localId, const std::function<bool(int64_t)>& moveContents,
                                         std::string& newName) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    const auto node = nodeLocked(localId);
    auto change = changeLocked(localId);
    if (!node || node->isFolder || !change) return databaseError("split", "nothing to split off");
    // Starts from the name with suffix 2, as the plain one belongs to the original, and looks for
    // another if that is taken too. The 0 stands for an item without a row.
    const std::string displayName = freeNameLocked(node->parentId, withDuplicateSuffix(node->displayName, 2), 0);
    const auto capabilities = ItemCapabilities::reading | ItemCapabilities::writing | ItemCapabilities::renaming |
                              ItemCapabilities::reparenting | ItemCapabilities::deleting;
    auto insert = db_.cached(
        "INSERT INTO items (identifier, parent_id, filename, display_name, is_folder, content_type, capabilities,"
        " content_version, metadata_version, size, created_at, modified_at, local_state)"
        " VALUES (NULL, ?2, ?3, ?4, 0, ?5, ?6, ?7, '', ?8, ?9, ?10, ?11)");
    insert.bind(2, node->parentId).bind(3, providerNameFor(displayName)).bind(4, displayName)
        .bind(5, node->contentType).bind(6, static_cast<int64_t>(capabilities.rawValue()))
        .bindBlob(7, node->version.contentVersion).bind(8, node->size).bind(9, node->createdAtNs).bind(10, node->modifiedAtNs)
        .bind(11, LocalState::changed);
    insert.step();
    if (insert.lastResult() != SQLITE_DONE) return databaseError("split", db_.lastError());
    const int64_t newLocalId = db_.lastInsertRowId();
    if (!moveContents(newLocalId)) return databaseError("split", "the local contents could not be moved");
    newName = displayName;
    // The record is moved and not written anew, so its version, size and pinned flag go with the
    // bytes.
    auto move = db_.cached("UPDATE contents SET local_id = ?2 WHERE local_id = ?1");
    move.bind(1, localId).bind(2, newLocalId);
    if (auto done = finishLocked(move, "split"); !done) return std::move(done).takeError();
    PendingChange created;
    created.localId = newLocalId;
    created.seq = nextSeqLocked();
    created.created = true;
    created.generation = 1;
    // Carried over so that it matches the version copied into the new row: an edit at "local:3"
    // goes on at 3, and the next write makes it 4.
    created.contentGeneration = change->contentGeneration;
    if (auto done = writeChangeLocked(created); !done) return std::move(done).takeError();
    // The item shows the provider's version again once it is known; until then nothing is cached.
    if (auto done = eraseChangeLocked(localId); !done) return std::move(done).takeError();
    // Clean again, so that upsertLocked may write the row. The empty version differs from any
    // non-empty one the provider reports, which makes the next report count as changed contents.
    auto reset = db_.cached("UPDATE items SET local_state = ?2, content_version = '' WHERE local_id = ?1");
    reset.bind(1, localId).bind(2, LocalState::clean);
    if (auto done = finishLocked(reset, "split"); !done) return std::move(done).takeError();
    delta.contentsChanged.push_back(localId);
    delta.attributesChanged.push_back(localId);
    delta.entries.emplace_back(node->parentId, displayName);
    if (auto done = t.commit(); !done) return std::move(done).takeError();
    return delta;
}

Expected<void> Replica::markListingOutdated(int64_t folderId) {
    std::lock_guard lock(mutex_);
    // 0 and not NULL: the folder stays among those listedFolders returns, but its age makes it
    // due.
    auto s = db_.cached("UPDATE items SET listed_at = 0 WHERE local_id = ?1 AND is_folder = 1");
    s.bind(1, folderId);
    return finishLocked(s, "mark a listing outdated");
}

// Counts the attempt and keeps the reason for queueStatus. ready_at is not touched; holdBack sets
// the time of the next try. `park` is written either way, so false also lifts an earlier parking.
Expected<void> Replica::recordFailure(int64_t localId, const std::string& error, bool park) {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("UPDATE changes SET attempts = attempts + 1, last_error = ?2, parked = ?3 WHERE local_id = ?1");
    s.bind(1, localId).bind(2, error).bind(3, int64_t{park});
    return finishLocked(s, "record a failed change");
}

// Builds a provider-style item from a row. The caller supplies the parent's identifier because the
// node holds just the parent's local id. An item not yet known to the provider gets an empty
// identifier.
ItemPtr Replica::itemOf(const Node& n, const ItemIdentifier& parentIdentifier) {
    ItemProperties p;
    p.itemIdentifier = n.identifier.value_or("");
    p.parentItemIdentifier = parentIdentifier;
    p.filename = n.filename;
    if (n.contentType) p.contentType = UTType(*n.contentType);
    p.capabilities = ItemCapabilities(n.capabilities);
    p.itemVersion = n.version;
    p.documentSize = n.size;
    p.creationDate = dateOf(n.createdAtNs);
    p.contentModificationDate = dateOf(n.modifiedAtNs);
    if (n.userInfo) {
        // With exceptions turned off, text that does not parse yields a value that is no object,
        // and the item is made without user info. Entries that are not booleans are skipped.
        auto j = nlohmann::json::parse(*n.userInfo, nullptr, false);
        if (j.is_object()) {
            UserInfo info;
            for (auto it = j.begin(); it != j.end(); ++it)
                if (it.value().is_boolean()) info[it.key()] = it.value().get<bool>();
            p.userInfo = std::move(info);
        }
    }
    return ItemTemplate::make(std::move(p));
}

}  // namespace fp::host
