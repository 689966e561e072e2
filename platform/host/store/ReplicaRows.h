// The replica's internals shared by its parts (schema, listings, contents, local edits, the
// change queue and its answers): how rows are read and written, the transaction guard, and
// the values those parts agree on. Private to the Replica* sources; nothing else includes it.
// Not thread-safe: everything in it runs under Replica::mutex_ on the replica's connection, or
// under Replica::readerMutex_ on the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/framework/Item.h"
#include "platform/host/store/Replica.h"
#include "platform/host/store/Sqlite.h"

namespace fp::host::replica_rows {

// The columns readNode and readChange expect, in their order.
inline constexpr const char* kNodeColumns =
    "local_id, identifier, parent_id, filename, display_name, is_folder, content_type, capabilities, "
    "content_version, metadata_version, size, created_at, modified_at, user_info, listed_at, local_state, "
    "local_mode, local_mtime, local_atime, local_ctime";
inline constexpr const char* kChangeColumns =
    "local_id, seq, identifier, created, deleted, fields, base_content, base_metadata, generation, "
    "content_generation, attempts, ready_at, parked, last_error";
Node readNode(const Statement& s);
PendingChange readChange(const Statement& s);
// A row by its local id, on either connection.
std::optional<Node> nodeWithId(Database& db, int64_t localId);
std::optional<PendingChange> changeWithId(Database& db, int64_t localId);
// Walks below an item use UNION, not UNION ALL: each row is visited once, so a loop an older
// replica may hold ends the walk instead of feeding it forever.

// Rows whose contents were written locally. Versions are stored as blobs and a blob never
// equals text, so the prefix is compared as text.
inline constexpr const char* kHoldsLocalContents = "substr(CAST(content_version AS TEXT), 1, 6) = 'local:'";
static_assert(kLocalContentPrefix == "local:");

// Cached contents `c` of the item `i` that hold what the provider may not have yet: written
// here, the item not settled, any change of it queued (should the provider lose the item,
// its creation again needs these bytes) or a local version. Neither freeing space nor the
// size limit ever drops them.
inline constexpr const char* kUnsentContents =
    "(c.pinned != 0 OR i.local_state != 0 OR EXISTS (SELECT 1 FROM changes WHERE changes.local_id = c.local_id)"
    " OR substr(CAST(c.content_version AS TEXT), 1, 6) = 'local:')";

// The version of contents written locally, `generation` writes after the item was made.
std::string localContentVersion(int64_t generation);
bool holdsLocalContents(const Node& node);

// PendingChange::fields of a change that is not a deletion.
inline constexpr uint64_t kContentsField = 1;
inline constexpr uint64_t kFilenameField = 2;
inline constexpr uint64_t kParentField = 4;

// Item properties as stored: dates in nanoseconds since the epoch, flags as a JSON object.
std::optional<int64_t> nanoseconds(const std::optional<Date>& date);
std::optional<Date> dateOf(const std::optional<int64_t>& ns);
std::optional<std::string> userInfoText(const std::optional<UserInfo>& info);
bool isFolderItem(const Item& item);
// The root and the working set: never rows of their own from a listing or change page.
bool isReserved(const ItemIdentifier& identifier);
// The content type a local item gets from its name.
std::optional<std::string> contentTypeForName(const std::string& name, bool folder);

// An errno answer to the mount.
inline LocalResult failed(int error) {
    LocalResult r;
    r.error = error;
    return r;
}

// Undoes a transaction unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Expected<void> commit();

private:
    Database& db_;
    bool failed_ = false;
    bool done_ = false;
};

}  // namespace fp::host::replica_rows
