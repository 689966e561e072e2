// The replica's rows: how they are read and written, and the lookups every part of the
// replica shares. See Replica.h and ReplicaRows.h.
#include "platform/host/store/ReplicaRows.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/framework/ItemTemplate.h"
#include "platform/host/base/NameMapping.h"

namespace fp::host {

namespace replica_rows {

// Reads by position, so the numbers must follow kChangeColumns exactly: ready_at is the twelfth
// name there and so column 11. A column added in the middle shifts every number after it.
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

// Tied to the order of kNodeColumns in the same way, from 0 to 19. A NULL parent_id becomes 0,
// while the other nullable columns stay absent in the node.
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
    n.createdAtNs = s.optionalInteger(11);
    n.modifiedAtNs = s.optionalInteger(12);
    n.userInfo = s.optionalText(13);
    n.listedAtSeconds = s.optionalInteger(14);
    n.localState = static_cast<LocalState>(s.integer(15));
    n.localMode = s.optionalInteger(16);
    n.localMtimeNs = s.optionalInteger(17);
    n.localAtimeNs = s.optionalInteger(18);
    n.localCtimeNs = s.optionalInteger(19);
    return n;
}

// An absent date stays absent, so it is stored as NULL and not as the epoch.
std::optional<int64_t> nanoseconds(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(date->time_since_epoch()).count();
}

// duration_cast truncates toward zero, so if Date ticks more coarsely than a nanosecond, the
// remainder is lost.
std::optional<Date> dateOf(const std::optional<int64_t>& ns) {
    if (!ns) return std::nullopt;
    return Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(*ns)));
}

// Starting from an explicit object makes an empty map "{}" instead of "null"; absent info stays
// absent. The replace handler turns invalid UTF-8 in a key into a replacement character, where the
// default would throw.
std::optional<std::string> userInfoText(const std::optional<UserInfo>& info) {
    if (!info) return std::nullopt;
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, value] : *info) j[key] = value;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An item that states no content type counts as a file.
bool isFolderItem(const Item& item) {
    const auto type = item.contentType();
    return type && type->conforms(UTType::folder());
}

bool isReserved(const ItemIdentifier& identifier) {
    return identifier == kRootContainerItemIdentifier || identifier == kWorkingSetContainerItemIdentifier;
}

// Generation 3 gives "local:3". The prefix is what later tells local contents from a provider's
// version.
std::string localContentVersion(int64_t generation) { return std::string(kLocalContentPrefix) + std::to_string(generation); }

// rfind from position 0 can match only at the very start, so "local:3" passes and "xlocal:3" does
// not.
bool holdsLocalContents(const Node& node) { return node.version.contentVersion.rfind(kLocalContentPrefix, 0) == 0; }

// Only the part after the last dot counts: "a.tar.gz" is looked up as "gz". A name such as
// ".profile", whose only dot comes first, has no extension, and neither has one ending in a dot.
// Folders ignore the name, and an extension without a known type gives plain data.
std::optional<std::string> contentTypeForName(const std::string& name, bool folder) {
    if (folder) return UTType::folder().identifier();
    const size_t dot = name.rfind('.');
    const std::string_view extension = dot == std::string::npos || dot == 0 ? std::string_view() : std::string_view(name).substr(dot + 1);
    if (auto type = UTType::fromFilenameExtension(extension, UTType::data())) return type->identifier();
    return UTType::data().identifier();
}

// Prepared once per connection: every change of the replica runs one transaction.
Transaction::Transaction(Database& db) : db_(db) {
    // IMMEDIATE takes the write lock now, so a competing writer shows up here and not halfway
    // through the transaction. The constructor only notes the failure; commit() reports it.
    auto begin = db_.cached("BEGIN IMMEDIATE");
    begin.step();
    failed_ = begin.lastResult() != SQLITE_DONE;
}

Transaction::~Transaction() {
    // Nothing to do about a failed rollback: SQLite rolls back what it could not finish.
    if (!done_ && !failed_) db_.cached("ROLLBACK").step();
}

Expected<void> Transaction::commit() {
    if (failed_) return databaseError("begin", db_.lastError());
    // Set before COMMIT is tried, so the destructor does not roll back a second time; a failed
    // commit is cleaned up below.
    done_ = true;
    auto end = db_.cached("COMMIT");
    end.step();
    if (end.lastResult() == SQLITE_DONE) return {};
    // The message is taken first, because the reset and the rollback that follow can replace the
    // connection's last error.
    auto failed = databaseError("run", db_.lastError());
    end.reset();
    // A commit that failed may leave the transaction open, and every later one would fail.
    if (db_.inTransaction()) db_.cached("ROLLBACK").step();
    return failed;
}

// Works on whichever connection is passed in; the caller must hold the mutex that belongs to it.
// The SQL text is built once, on the first call.
std::optional<Node> nodeWithId(Database& db, int64_t localId) {
    static const std::string sql = std::string("SELECT ") + kNodeColumns + " FROM items WHERE local_id = ?1";
    auto s = db.cached(sql.c_str());
    s.bind(1, localId);
    if (!s.step()) return std::nullopt;
    return readNode(s);
}

std::optional<PendingChange> changeWithId(Database& db, int64_t localId) {
    static const std::string sql = std::string("SELECT ") + kChangeColumns + " FROM changes WHERE local_id = ?1";
    auto s = db.cached(sql.c_str());
    s.bind(1, localId);
    if (!s.step()) return std::nullopt;
    return readChange(s);
}

}  // namespace replica_rows

using namespace replica_rows;

// Adds the other delta's entries behind this one's, keeping their order. The elements are moved,
// not copied, so `other` should not be read afterwards.
void ReplicaDelta::append(ReplicaDelta&& other) {
    auto move = [](auto& to, auto& from) { to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end())); };
    move(attributesChanged, other.attributesChanged);
    move(contentsChanged, other.contentsChanged);
    move(entries, other.entries);
    move(contentsForgotten, other.contentsForgotten);
    move(refused, other.refused);
}

// The parent's identifier is passed in because a node knows its parent only by local id. An item
// that has no identifier yet gets an empty one.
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
        // With exceptions turned off, malformed text parses to a discarded value that is not an
        // object, so userInfo is simply left unset. Entries that are not booleans are skipped.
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

namespace {

std::optional<Node> nodeWithIdentifier(Database& db, const std::string& identifier) {
    static const std::string sql = std::string("SELECT ") + kNodeColumns + " FROM items WHERE identifier = ?1";
    auto s = db.cached(sql.c_str());
    s.bind(1, identifier);
    if (!s.step()) return std::nullopt;
    return readNode(s);
}

// Matches the display name, which can differ from the item's filename.
std::optional<Node> childNamed(Database& db, int64_t parentId, const std::string& displayName) {
    static const std::string sql =
        std::string("SELECT ") + kNodeColumns + " FROM items WHERE parent_id = ?1 AND display_name = ?2";
    auto s = db.cached(sql.c_str());
    s.bind(1, parentId).bind(2, displayName);
    if (!s.step()) return std::nullopt;
    return readNode(s);
}

}  // namespace

std::optional<Node> Replica::nodeByIdentifierLocked(const std::string& identifier) {
    return nodeWithIdentifier(db_, identifier);
}

// Goes through readOneRow, whereas nodeLocked reads on db_ and therefore also sees what the caller
// has written there but not yet committed. The other pairs of lookups here differ in the same way.
std::optional<Node> Replica::node(int64_t localId) {
    return readOneRow([&](Database& db) { return nodeWithId(db, localId); });
}

std::optional<Node> Replica::nodeLocked(int64_t localId) { return nodeWithId(db_, localId); }

std::optional<Node> Replica::nodeByIdentifier(const std::string& identifier) {
    return readOneRow([&](Database& db) { return nodeWithIdentifier(db, identifier); });
}

std::optional<Node> Replica::child(int64_t parentId, const std::string& displayName) {
    return readOneRow([&](Database& db) { return childNamed(db, parentId, displayName); });
}

std::optional<Node> Replica::childLocked(int64_t parentId, const std::string& displayName) {
    return childNamed(db_, parentId, displayName);
}

std::vector<Node> Replica::children(int64_t parentId) {
    MutexLock lock(readerMutex_);
    static const std::string sql =
        std::string("SELECT ") + kNodeColumns + " FROM items WHERE parent_id = ?1 ORDER BY display_name";
    auto s = reader_.cached(sql.c_str());
    s.bind(1, parentId);
    std::vector<Node> out;
    while (s.step()) out.push_back(readNode(s));
    return out;
}

// Pages by local id and not by offset, so rows added or removed between calls do not shift the
// next page. With children 5, 8 and 9 and a limit of 2, starting after 0 gives 5 and 8, and
// starting after 8 gives 9. Pass the last id received to continue.
std::vector<Node> Replica::childrenAfter(int64_t parentId, int64_t afterLocalId, size_t limit) {
    MutexLock lock(readerMutex_);
    static const std::string sql = std::string("SELECT ") + kNodeColumns +
                                   " FROM items WHERE parent_id = ?1 AND local_id > ?2 ORDER BY local_id LIMIT ?3";
    auto s = reader_.cached(sql.c_str());
    s.bind(1, parentId).bind(2, afterLocalId).bind(3, static_cast<int64_t>(limit));
    std::vector<Node> out;
    while (s.step()) out.push_back(readNode(s));
    return out;
}

// Returns `base` if it is free or already belongs to `self`, so an item does not collide with its
// own name. Otherwise it tries suffixes from 2 upwards, each added to `base` and not to the
// previous candidate: if `base` and number 2 are taken, number 3 is tried next.
std::string Replica::freeNameLocked(int64_t parentId, const std::string& base, int64_t self) {
    auto taken = db_.cached("SELECT local_id FROM items WHERE parent_id = ?1 AND display_name = ?2");
    std::string candidate = base;
    for (int n = 2;; ++n) {
        // SQLite refuses new bindings on a statement that is still in the middle of a step, so
        // each round starts with a reset.
        taken.reset();
        taken.bind(1, parentId).bind(2, candidate);
        if (!taken.step() || taken.integer(0) == self) return candidate;
        candidate = withDuplicateSuffix(base, n);
    }
}

// Climbs from localId and looks for `ancestor` among the ids it collects. The start is one of
// them, so an item counts as its own ancestor. For 7 in 5 in 1 the set is 7, 5, 1: asking for 5
// gives true, for 9 false.
bool Replica::isAncestorLocked(int64_t ancestor, int64_t localId) {
    auto s = db_.cached(
        "WITH RECURSIVE up(id) AS (SELECT ?1 UNION SELECT i.parent_id FROM items i JOIN up ON i.local_id = up.id"
        " WHERE i.parent_id IS NOT NULL) SELECT 1 FROM up WHERE id = ?2");
    s.bind(1, localId).bind(2, ancestor);
    const bool found = s.step();
    s.reset();
    return found;
}

// Gives the node's version with its content part replaced by the one recorded as shown, where that
// still applies. Shown "v8" over a node at "v9" gives "v8"; shown "local:2" over "local:3" gives
// "local:2"; shown "local:2" over "v9" keeps "v9". Folders are returned as they are.
ItemVersion Replica::shownVersionLocked(const Node& node) {
    ItemVersion version = node.version;
    if (node.isFolder) return version;
    auto s = db_.cached("SELECT content_version FROM shown_versions WHERE local_id = ?1");
    s.bind(1, node.localId);
    // Contents written here that the provider no longer shows as this item's (they went to a
    // copy) are no version of its: a change resting on them could not be checked at all.
    if (s.step() && (holdsLocalContents(node) || s.text(0).rfind(kLocalContentPrefix, 0) != 0)) version.contentVersion = s.text(0);
    s.reset();
    return version;
}

// Keeps one row for each item and overwrites it. The version is bound as a blob, since a blob
// never equals text in a comparison.
Expected<void> Replica::setShownLocked(int64_t localId, const std::string& contentVersion) {
    auto s = db_.cached("INSERT INTO shown_versions (local_id, content_version) VALUES (?1, ?2)"
                        " ON CONFLICT(local_id) DO UPDATE SET content_version = ?2");
    s.bind(1, localId).bindBlob(2, contentVersion);
    return finishLocked(s, "record the version shown");
}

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

std::optional<PendingChange> Replica::changeLocked(int64_t localId) { return changeWithId(db_, localId); }

// One past the highest seq, parked changes included, so a new change goes to the end: 3 and 7 give
// 8, and an empty queue gives 1. Numbers are not unique over time: once 7 is erased, the next is
// 4.
int64_t Replica::nextSeqLocked() {
    auto s = db_.cached("SELECT coalesce(max(seq), 0) + 1 FROM changes");
    return s.step() ? s.integer(0) : 1;
}

// A conflicting row is replaced whole, not merged, so `c` must carry every column, attempts,
// ready_at and last_error included. Parameters count from 1 while readChange counts from 0:
// ready_at is ?12 here and column 11 there. A new column has to be added in both places and in
// kChangeColumns.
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

// Erasing a change that is not there also succeeds, so the result does not tell whether one was
// queued.
Expected<void> Replica::eraseChangeLocked(int64_t localId) {
    auto s = db_.cached("DELETE FROM changes WHERE local_id = ?1");
    s.bind(1, localId);
    return finishLocked(s, "settle a change");
}

// Runs a write whose values are already bound. Only SQLITE_DONE counts as success, and an UPDATE
// or DELETE that matches no row ends that way too. `what` names the attempted step in the error.
Expected<void> Replica::finishLocked(Statement& write, const std::string& what) {
    write.step();
    if (write.lastResult() != SQLITE_DONE) return databaseError(what, db_.lastError());
    return {};
}

}  // namespace fp::host
