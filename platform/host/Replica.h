// The replica: a per-domain SQLite database of every item the provider reported, the sync
// anchor of the working set, which folders have been listed and when, and which contents are
// materialized in the content cache. Survives restarts; the schema carries a version
// (PRAGMA user_version) and is migrated forward on open. Thread-safe: one mutex serialises
// every call; each change runs in one transaction and returns what the kernel must forget.
//
// Items are rows keyed by local_id, which is also the inode number (never reused, so a stale
// kernel reference never reaches another item). `identifier` is the provider's; it is NULL for
// items that exist only locally (the write side). Rows with local_state != 0 hold local
// changes and are never forgotten by a listing, a deletion or a re-import.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/Enumerator.h"
#include "framework/Expected.h"
#include "framework/Item.h"
#include "host/Sqlite.h"

namespace fp::host {

inline constexpr int64_t kRootLocalId = 1;
inline constexpr int kReplicaSchemaVersion = 1;

// One item as the replica keeps it.
struct Node {
    int64_t localId = 0;
    std::optional<std::string> identifier;
    int64_t parentId = 0;  // 0 for the root
    std::string filename;     // the provider's name
    std::string displayName;  // the directory entry in the mount
    bool isFolder = false;
    std::optional<std::string> contentType;
    uint64_t capabilities = 0;
    ItemVersion version;
    std::optional<int64_t> size;
    std::optional<int64_t> createdAt;   // nanoseconds since the epoch
    std::optional<int64_t> modifiedAt;  // nanoseconds since the epoch
    std::optional<std::string> userInfo;  // JSON object of flags
    std::optional<int64_t> listedAt;      // folders: seconds since the epoch of the last complete listing
    int localState = 0;

    bool can(ItemCapabilities c) const { return (capabilities & c.rawValue()) == c.rawValue(); }
};

// What a change did, for the kernel and the content cache.
struct ReplicaDelta {
    std::vector<int64_t> attributesChanged;                 // inodes whose attributes changed
    std::vector<int64_t> contentsChanged;                   // inodes whose data changed
    std::vector<std::pair<int64_t, std::string>> entries;   // (parent inode, name) added, removed or renamed
    std::vector<int64_t> contentsForgotten;                 // cache files to remove
    void append(ReplicaDelta&& other);
    bool empty() const {
        return attributesChanged.empty() && contentsChanged.empty() && entries.empty() && contentsForgotten.empty();
    }
};

// A materialized content.
struct ContentRecord {
    int64_t localId = 0;
    std::string contentVersion;
    int64_t size = 0;
    int64_t lastUsed = 0;
};

class Replica {
public:
    // Opens or creates the database; `rootName` is the root's display name (the domain's).
    static Expected<std::unique_ptr<Replica>> open(const std::string& path, const std::string& rootName);
    Replica(const Replica&) = delete;
    Replica& operator=(const Replica&) = delete;

    // Lookups never fail: a database that cannot be read answers nothing.
    std::optional<Node> node(int64_t localId);
    std::optional<Node> nodeByIdentifier(const std::string& identifier);
    std::optional<Node> child(int64_t parentId, const std::string& displayName);
    std::vector<Node> children(int64_t parentId);
    // Every listed folder, the root first.
    std::vector<int64_t> listedFolders();

    // A complete listing of `folderId`: upserts the items as its children and forgets the
    // children it no longer lists (with everything below them).
    Expected<ReplicaDelta> replaceChildren(int64_t folderId, const std::vector<ItemPtr>& items, int64_t now);
    // One change page: updates, deletions and the anchor to continue from, all or nothing.
    Expected<ReplicaDelta> applyChanges(const std::vector<ItemPtr>& updated, const std::vector<ItemIdentifier>& deleted,
                                        const std::optional<SyncAnchor>& anchor);
    // The anchor of the working set; absent before the first one is known.
    std::optional<SyncAnchor> anchor();
    // Re-import: forgets the anchor and marks every listing as outdated (the listings stay
    // visible until their refresh replaces them). Returns the folders to list again.
    Expected<std::vector<int64_t>> forgetForReimport();

    std::optional<ContentRecord> content(int64_t localId);
    std::optional<Error> recordContent(const ContentRecord& record);
    void touchContent(int64_t localId, int64_t clock);
    void removeContent(int64_t localId);
    int64_t totalContentSize();
    // Least recently used first.
    std::vector<ContentRecord> contentsByAge();
    int64_t contentClock();

    // The item a node stands for, as the provider would describe it (for calls into it).
    static ItemPtr itemOf(const Node& node, const ItemIdentifier& parentIdentifier);

private:
    explicit Replica(Database db) : db_(std::move(db)) {}
    std::optional<Error> migrate(const std::string& rootName);
    // Each expects mutex_ held and a transaction open.
    Expected<std::optional<int64_t>> upsertLocked(const Item& item, std::optional<int64_t> parentOverride,
                                                  ReplicaDelta& delta);
    void forgetLocked(const Node& node, ReplicaDelta& delta);
    std::string freeNameLocked(int64_t parentId, const std::string& base, int64_t self);
    std::optional<Node> nodeByIdentifierLocked(const std::string& identifier);
    std::optional<Error> setAnchorLocked(const SyncAnchor& anchor);

    Database db_;
    std::mutex mutex_;
};

}  // namespace fp::host
