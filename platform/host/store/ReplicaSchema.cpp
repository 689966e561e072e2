// The replica's schema: the tables, their versions and the steps that bring an older replica
// forward on open. See Replica.h.
#include <memory>
#include <string>

#include "platform/host/store/Replica.h"
#include "platform/host/store/ReplicaRows.h"

namespace fp::host {

using namespace replica_rows;

namespace {

// Schema versions (PRAGMA user_version): each adds its tables to the one before; a replica
// of an older version gets the steps it lacks on open.
constexpr int kItemsSchemaVersion = 1;
constexpr int kChangesSchemaVersion = 2;
constexpr int kLocalAttributesSchemaVersion = 3;
constexpr int kPinsSchemaVersion = 4;
constexpr int kKeptCopiesSchemaVersion = 5;
constexpr int kShownVersionsSchemaVersion = 6;
static_assert(kReplicaSchemaVersion == kShownVersionsSchemaVersion, "a new schema version needs its migration step");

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

// Version 3: modes and times kept locally (see Node); NULL where nothing was set, so rows of
// an older replica show what they showed before. Only the columns missing are added.
constexpr const char* kLocalAttributeColumns[] = {"local_mode", "local_mtime", "local_atime", "local_ctime"};

// Version 4: items the user keeps on this device; what is below them is kept too.
constexpr const char* kPinsSchema = R"sql(
CREATE TABLE IF NOT EXISTS pins (
  local_id INTEGER PRIMARY KEY REFERENCES items(local_id) ON DELETE CASCADE
);
)sql";

// Version 5: copies this host made of edits the provider could not take under their name.
constexpr const char* kKeptCopiesSchema = R"sql(
CREATE TABLE IF NOT EXISTS kept_copies (
  local_id INTEGER PRIMARY KEY REFERENCES items(local_id) ON DELETE CASCADE
);
)sql";

// Version 6: the version of each file's contents last shown here (read, written, uploaded),
// which a listing or change page does not move: a local change rests on it.
constexpr const char* kShownVersionsSchema = R"sql(
CREATE TABLE IF NOT EXISTS shown_versions (
  local_id INTEGER PRIMARY KEY REFERENCES items(local_id) ON DELETE CASCADE,
  content_version BLOB NOT NULL
);
)sql";

// The column's default in the stored schema is a clean row.
static_assert(static_cast<int64_t>(LocalState::clean) == 0);

}  // namespace

Expected<std::unique_ptr<Replica>> Replica::open(const std::string& path, const std::string& rootName) {
    auto db = Database::open(path);
    if (!db) return std::move(db).takeError();
    auto reader = Database::open(path);
    if (!reader) return std::move(reader).takeError();
    if (auto done = reader->exec("PRAGMA query_only=ON"); !done) return std::move(done).takeError();
    auto checkpointer = WalCheckpointer::start(path);
    if (!checkpointer) return std::move(checkpointer).takeError();
    std::unique_ptr<Replica> replica(new Replica(std::move(*checkpointer), std::move(*db), std::move(*reader), path));
    replica->keepSpaceReserve();  // no room for it yet: made later, when there is
    if (auto done = replica->migrate(rootName); !done) return std::move(done).takeError();
    MutexLock lock(replica->mutex_);  // nobody else has it yet; the schema's statements say so
    // Children in local id order (readdir's pages), without sorting a large folder each time.
    if (auto done = replica->db_.exec("CREATE INDEX IF NOT EXISTS items_by_parent ON items(parent_id)"); !done)
        return std::move(done).takeError();
    // Children shown under another name than the provider's (every answer looks for them): a
    // partial index, so that the look costs what they are, not what the folder holds.
    if (auto done = replica->db_.exec(
            "CREATE INDEX IF NOT EXISTS items_shown_otherwise ON items(parent_id) WHERE display_name != filename");
        !done)
        return std::move(done).takeError();
    // Whether an item the provider reports was removed here (every listing and change page asks).
    if (auto done = replica->db_.exec("CREATE INDEX IF NOT EXISTS deletions_by_identifier ON changes(identifier) WHERE deleted = 1");
        !done)
        return std::move(done).takeError();
    // What the listings in flight have seen so far; it means nothing to the next process.
    if (auto done = replica->db_.exec("CREATE TEMP TABLE listing_seen (listing INTEGER NOT NULL, local_id INTEGER NOT NULL,"
                                      " PRIMARY KEY (listing, local_id)) WITHOUT ROWID");
        !done)
        return std::move(done).takeError();
    // The size of all cached contents, kept up to date by triggers: the cache asks after every
    // close, and summing the table each time made a copy of many files slower with each file.
    // Every change of contents goes through this connection, so the triggers see them all.
    if (auto done = replica->db_.exec(
            "CREATE TEMP TABLE content_total (size INTEGER NOT NULL);"
            "INSERT INTO content_total SELECT coalesce(sum(size), 0) FROM main.contents;"
            "CREATE TEMP TRIGGER content_added AFTER INSERT ON main.contents"
            " BEGIN UPDATE content_total SET size = size + NEW.size; END;"
            "CREATE TEMP TRIGGER content_resized AFTER UPDATE OF size ON main.contents"
            " BEGIN UPDATE content_total SET size = size - OLD.size + NEW.size; END;"
            "CREATE TEMP TRIGGER content_removed AFTER DELETE ON main.contents"
            " BEGIN UPDATE content_total SET size = size - OLD.size; END;");
        !done)
        return std::move(done).takeError();
    // Files a host that died had open for writing, unwritten: what the provider reported
    // meanwhile was held back, so their folders are listed again on the next visit.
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

Expected<void> Replica::migrate(const std::string& rootName) {
    MutexLock lock(mutex_);
    auto version = db_.prepare("PRAGMA user_version");
    const int64_t current = version.step() ? version.integer(0) : 0;
    if (current > kReplicaSchemaVersion)
        return databaseError("open", "the replica was written by a newer host (schema " + std::to_string(current) + ")");
    if (current == kReplicaSchemaVersion) return {};
    Transaction t(db_);
    if (current < kItemsSchemaVersion) {
        if (auto done = db_.exec(kItemsSchema); !done) return done;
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
    if (current < kLocalAttributesSchemaVersion) {
        for (const char* column : kLocalAttributeColumns) {
            auto has = db_.prepare("SELECT 1 FROM pragma_table_info('items') WHERE name = ?1");
            has.bind(1, column);
            if (has.step()) continue;
            if (auto done = db_.exec(std::string("ALTER TABLE items ADD COLUMN ") + column + " INTEGER"); !done) return done;
        }
    }
    if (current < kPinsSchemaVersion)
        if (auto done = db_.exec(kPinsSchema); !done) return done;
    if (current < kKeptCopiesSchemaVersion)
        if (auto done = db_.exec(kKeptCopiesSchema); !done) return done;
    if (current < kShownVersionsSchemaVersion)
        if (auto done = db_.exec(kShownVersionsSchema); !done) return done;
    if (auto done = db_.exec("PRAGMA user_version = " + std::to_string(kReplicaSchemaVersion)); !done) return done;
    return t.commit();
}

}  // namespace fp::host
