#include "host/Replica.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "framework/ItemTemplate.h"
#include "host/NameMapping.h"

namespace fp::host {

namespace {

// Version 1. The write side adds its change queue as version 2 (a table keyed by local_id);
// nothing here needs to change for it.
constexpr const char* kSchemaV1 = R"sql(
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

constexpr const char* kNodeColumns =
    "local_id, identifier, parent_id, filename, display_name, is_folder, content_type, capabilities, "
    "content_version, metadata_version, size, created_at, modified_at, user_info, listed_at, local_state";

Node readNode(const Statement& s) {
    Node n;
    n.localId = s.integer(0);
    n.identifier = s.optionalText(1);
    n.parentId = s.optionalInteger(2).value_or(0);
    n.filename = s.text(3);
    n.displayName = s.text(4);
    n.isFolder = s.integer(5) != 0;
    n.contentType = s.optionalText(6);
    n.capabilities = static_cast<uint64_t>(s.integer(7));
    n.version.contentVersion = s.text(8);
    n.version.metadataVersion = s.text(9);
    n.size = s.optionalInteger(10);
    n.createdAt = s.optionalInteger(11);
    n.modifiedAt = s.optionalInteger(12);
    n.userInfo = s.optionalText(13);
    n.listedAt = s.optionalInteger(14);
    n.localState = static_cast<int>(s.integer(15));
    return n;
}

std::optional<int64_t> nanoseconds(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(date->time_since_epoch()).count();
}

std::optional<Date> dateOf(const std::optional<int64_t>& ns) {
    if (!ns) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(*ns)));
}

std::optional<std::string> userInfoText(const std::optional<UserInfo>& info) {
    if (!info) return std::nullopt;
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : *info) j[key] = value;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isFolderItem(const Item& item) {
    const auto type = item.contentType();
    return type && type->conforms(UTType::folder());
}

bool isReserved(const ItemIdentifier& identifier) {
    return identifier == kRootContainerItemIdentifier || identifier == kWorkingSetContainerItemIdentifier;
}

// Undoes a transaction unless committed.
class Transaction {
public:
    explicit Transaction(Database& db) : db_(db) { failed_ = db_.exec("BEGIN IMMEDIATE").has_value(); }
    ~Transaction() {
        if (!done_ && !failed_) db_.exec("ROLLBACK");
    }
    std::optional<Error> commit() {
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

void ReplicaDelta::append(ReplicaDelta&& other) {
    auto move = [](auto& to, auto& from) { to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end())); };
    move(attributesChanged, other.attributesChanged);
    move(contentsChanged, other.contentsChanged);
    move(entries, other.entries);
    move(contentsForgotten, other.contentsForgotten);
}

Expected<std::unique_ptr<Replica>> Replica::open(const std::string& path, const std::string& rootName) {
    auto db = Database::open(path);
    if (!db) return std::move(db).takeError();
    std::unique_ptr<Replica> replica(new Replica(std::move(*db)));
    if (auto e = replica->migrate(rootName)) return *e;
    return replica;
}

std::optional<Error> Replica::migrate(const std::string& rootName) {
    std::lock_guard lock(mutex_);
    auto version = db_.prepare("PRAGMA user_version");
    const int64_t current = version.step() ? version.integer(0) : 0;
    if (current > kReplicaSchemaVersion)
        return databaseError("open", "the replica was written by a newer host (schema " + std::to_string(current) + ")");
    if (current == 0) {
        Transaction t(db_);
        if (auto e = db_.exec(kSchemaV1)) return e;
        auto root = db_.prepare(
            "INSERT INTO items (local_id, identifier, parent_id, filename, display_name, is_folder, content_type,"
            " capabilities, content_version, metadata_version) VALUES (?1, ?2, NULL, ?3, '', 1, ?4, ?5, '', '')");
        root.bind(1, kRootLocalId).bind(2, std::string_view(kRootContainerItemIdentifier)).bind(3, rootName)
            .bind(4, UTType::folder().identifier())
            .bind(5, static_cast<int64_t>((ItemCapabilities::reading | ItemCapabilities::writing).rawValue()));
        root.step();
        if (root.lastResult() != SQLITE_DONE) return databaseError("create", db_.lastError());
        if (auto e = db_.exec("PRAGMA user_version = 1")) return e;
        return t.commit();
    }
    return std::nullopt;
}

std::optional<Node> Replica::nodeByIdentifierLocked(const std::string& identifier) {
    static const std::string sql = std::string("SELECT ") + kNodeColumns + " FROM items WHERE identifier = ?1";
    auto s = db_.cached(sql.c_str());
    s.bind(1, identifier);
    if (!s.step()) return std::nullopt;
    return readNode(s);
}

std::optional<Node> Replica::node(int64_t localId) {
    std::lock_guard lock(mutex_);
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

std::vector<int64_t> Replica::listedFolders() {
    std::lock_guard lock(mutex_);
    auto s = db_.prepare("SELECT local_id FROM items WHERE is_folder = 1 AND listed_at IS NOT NULL ORDER BY local_id");
    std::vector<int64_t> out;
    while (s.step()) out.push_back(s.integer(0));
    return out;
}

std::string Replica::freeNameLocked(int64_t parentId, const std::string& base, int64_t self) {
    auto taken = db_.cached("SELECT local_id FROM items WHERE parent_id = ?1 AND display_name = ?2");
    std::string candidate = base;
    for (int n = 2;; ++n) {
        taken.reset();
        taken.bind(1, parentId).bind(2, candidate);
        if (!taken.step() || taken.integer(0) == self) return candidate;
        candidate = withDuplicateSuffix(base, n);
    }
}

void Replica::forgetLocked(const Node& node, ReplicaDelta& delta) {
    // Local changes below keep the whole branch; the write side settles them first.
    auto dirty = db_.cached(
        "WITH RECURSIVE below(id) AS (SELECT ?1 UNION ALL SELECT i.local_id FROM items i JOIN below ON i.parent_id = below.id)"
        " SELECT count(*) FROM items WHERE local_id IN below AND local_state != 0");
    dirty.bind(1, node.localId);
    if (dirty.step() && dirty.integer(0) > 0) return;
    auto cached = db_.cached(
        "WITH RECURSIVE below(id) AS (SELECT ?1 UNION ALL SELECT i.local_id FROM items i JOIN below ON i.parent_id = below.id)"
        " SELECT local_id FROM contents WHERE local_id IN below");
    cached.bind(1, node.localId);
    while (cached.step()) delta.contentsForgotten.push_back(cached.integer(0));
    auto erase = db_.cached("DELETE FROM items WHERE local_id = ?1");
    erase.bind(1, node.localId);
    erase.step();
    delta.entries.emplace_back(node.parentId, node.displayName);
    delta.attributesChanged.push_back(node.localId);
}

Expected<std::optional<int64_t>> Replica::upsertLocked(const Item& item, std::optional<int64_t> parentOverride,
                                                       ReplicaDelta& delta) {
    const ItemIdentifier identifier = item.itemIdentifier();
    if (isReserved(identifier)) return std::optional<int64_t>();
    const auto existing = nodeByIdentifierLocked(identifier);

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
        if (existing) forgetLocked(*existing, delta);
        return std::optional<int64_t>();
    }

    const std::string filename = item.filename();
    const ItemVersion version = item.itemVersion();
    const auto type = item.contentType();
    std::string displayName;
    if (existing && existing->parentId == *parentId && existing->filename == filename) {
        displayName = existing->displayName;
    } else {
        displayName = freeNameLocked(*parentId, displayNameFor(filename), existing ? existing->localId : 0);
    }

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

    if (!existing) {
        const int64_t localId = db_.lastInsertRowId();
        delta.entries.emplace_back(*parentId, displayName);
        return std::optional<int64_t>(localId);
    }
    if (existing->parentId != *parentId || existing->displayName != displayName) {
        delta.entries.emplace_back(existing->parentId, existing->displayName);
        delta.entries.emplace_back(*parentId, displayName);
    }
    if (existing->version.contentVersion != version.contentVersion) {
        delta.contentsChanged.push_back(existing->localId);
        auto c = db_.cached("SELECT content_version FROM contents WHERE local_id = ?1");
        c.bind(1, existing->localId);
        if (c.step() && c.text(0) != version.contentVersion) {
            auto drop = db_.cached("DELETE FROM contents WHERE local_id = ?1 AND pinned = 0");
            drop.bind(1, existing->localId);
            drop.step();
            delta.contentsForgotten.push_back(existing->localId);
        }
    }
    if (existing->version != version || existing->capabilities != item.capabilities().rawValue() ||
        existing->size != item.documentSize())
        delta.attributesChanged.push_back(existing->localId);
    return std::optional<int64_t>(existing->localId);
}

Expected<ReplicaDelta> Replica::replaceChildren(int64_t folderId, const std::vector<ItemPtr>& items, int64_t now) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    std::unordered_set<int64_t> listed;
    for (const auto& item : items) {
        if (!item) continue;
        auto id = upsertLocked(*item, folderId, delta);
        if (!id) return std::move(id).takeError();
        if (*id) listed.insert(**id);
    }
    std::vector<Node> gone;
    {
        static const std::string sql = std::string("SELECT ") + kNodeColumns + " FROM items WHERE parent_id = ?1";
        auto s = db_.cached(sql.c_str());
        s.bind(1, folderId);
        while (s.step()) {
            Node n = readNode(s);
            if (!listed.count(n.localId) && n.identifier) gone.push_back(std::move(n));
        }
    }
    for (const auto& n : gone) forgetLocked(n, delta);
    auto mark = db_.cached("UPDATE items SET listed_at = ?2 WHERE local_id = ?1");
    mark.bind(1, folderId).bind(2, now);
    mark.step();
    if (auto e = t.commit()) return *e;
    return delta;
}

std::optional<Error> Replica::setAnchorLocked(const SyncAnchor& anchor) {
    auto s = db_.cached("INSERT INTO anchors (container, anchor) VALUES (?1, ?2)"
                        " ON CONFLICT(container) DO UPDATE SET anchor = ?2");
    s.bind(1, std::string_view(kWorkingSetContainerItemIdentifier)).bindBlob(2, anchor);
    s.step();
    if (s.lastResult() != SQLITE_DONE) return databaseError("store the anchor", db_.lastError());
    return std::nullopt;
}

Expected<ReplicaDelta> Replica::applyChanges(const std::vector<ItemPtr>& updated,
                                             const std::vector<ItemIdentifier>& deleted,
                                             const std::optional<SyncAnchor>& anchor) {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    ReplicaDelta delta;
    for (const auto& item : updated) {
        if (!item) continue;
        auto id = upsertLocked(*item, std::nullopt, delta);
        if (!id) return std::move(id).takeError();
    }
    for (const auto& identifier : deleted) {
        if (isReserved(identifier)) continue;
        if (auto n = nodeByIdentifierLocked(identifier)) forgetLocked(*n, delta);
    }
    if (anchor)
        if (auto e = setAnchorLocked(*anchor)) return *e;
    if (auto e = t.commit()) return *e;
    return delta;
}

std::optional<SyncAnchor> Replica::anchor() {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("SELECT anchor FROM anchors WHERE container = ?1");
    s.bind(1, std::string_view(kWorkingSetContainerItemIdentifier));
    if (!s.step()) return std::nullopt;
    return s.text(0);
}

Expected<std::vector<int64_t>> Replica::forgetForReimport() {
    std::lock_guard lock(mutex_);
    Transaction t(db_);
    std::vector<int64_t> folders;
    {
        auto s = db_.prepare("SELECT local_id FROM items WHERE is_folder = 1 AND listed_at IS NOT NULL ORDER BY local_id");
        while (s.step()) folders.push_back(s.integer(0));
    }
    if (auto e = db_.exec("DELETE FROM anchors; UPDATE items SET listed_at = 0 WHERE listed_at IS NOT NULL"))
        return *e;
    if (auto e = t.commit()) return *e;
    return folders;
}

std::optional<ContentRecord> Replica::content(int64_t localId) {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("SELECT local_id, content_version, size, last_used FROM contents WHERE local_id = ?1");
    s.bind(1, localId);
    if (!s.step()) return std::nullopt;
    return ContentRecord{s.integer(0), s.text(1), s.integer(2), s.integer(3)};
}

std::optional<Error> Replica::recordContent(const ContentRecord& r) {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("INSERT INTO contents (local_id, content_version, size, last_used) VALUES (?1, ?2, ?3, ?4)"
                        " ON CONFLICT(local_id) DO UPDATE SET content_version = ?2, size = ?3, last_used = ?4");
    s.bind(1, r.localId).bindBlob(2, r.contentVersion).bind(3, r.size).bind(4, r.lastUsed);
    s.step();
    if (s.lastResult() != SQLITE_DONE) return databaseError("record contents", db_.lastError());
    return std::nullopt;
}

void Replica::touchContent(int64_t localId, int64_t clock) {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("UPDATE contents SET last_used = ?2 WHERE local_id = ?1");
    s.bind(1, localId).bind(2, clock);
    s.step();
}

void Replica::removeContent(int64_t localId) {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("DELETE FROM contents WHERE local_id = ?1");
    s.bind(1, localId);
    s.step();
}

int64_t Replica::totalContentSize() {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("SELECT coalesce(sum(size), 0) FROM contents");
    return s.step() ? s.integer(0) : 0;
}

std::vector<ContentRecord> Replica::contentsByAge() {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("SELECT local_id, content_version, size, last_used FROM contents WHERE pinned = 0 ORDER BY last_used");
    std::vector<ContentRecord> out;
    while (s.step()) out.push_back(ContentRecord{s.integer(0), s.text(1), s.integer(2), s.integer(3)});
    return out;
}

int64_t Replica::contentClock() {
    std::lock_guard lock(mutex_);
    auto s = db_.cached("SELECT coalesce(max(last_used), 0) FROM contents");
    return s.step() ? s.integer(0) : 0;
}

ItemPtr Replica::itemOf(const Node& n, const ItemIdentifier& parentIdentifier) {
    ItemProperties p;
    p.itemIdentifier = n.identifier.value_or("");
    p.parentItemIdentifier = parentIdentifier;
    p.filename = n.filename;
    if (n.contentType) p.contentType = UTType(*n.contentType);
    p.capabilities = ItemCapabilities(n.capabilities);
    p.itemVersion = n.version;
    p.documentSize = n.size;
    p.creationDate = dateOf(n.createdAt);
    p.contentModificationDate = dateOf(n.modifiedAt);
    if (n.userInfo) {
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
