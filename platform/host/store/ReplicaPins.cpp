// The replica's record of what the user keeps on this device (pins), what keeping it still
// takes, and the paths the control socket names items by. See Replica.h.
#include <optional>
#include <string>
#include <vector>

#include "platform/host/store/Replica.h"
#include "platform/host/store/ReplicaRows.h"

namespace fp::host {

using namespace replica_rows;

namespace {

// Every item at or below a pin, as the CTE `kept(id)`.
constexpr const char* kKeptBelowPins =
    "WITH RECURSIVE kept(id) AS (SELECT local_id FROM pins"
    " UNION SELECT i.local_id FROM items i JOIN kept ON i.parent_id = kept.id) ";

}  // namespace

// Selecting the id from items means an unknown one inserts nothing, and pinning twice changes
// nothing. Both count as success.
Expected<void> Replica::pin(int64_t localId) {
    MutexLock lock(mutex_);
    auto s = db_.cached("INSERT OR IGNORE INTO pins (local_id) SELECT local_id FROM items WHERE local_id = ?1");
    s.bind(1, localId);
    // Set under the lock even if no row was added. A needless true costs one query, while a wrong
    // false would make pins() and pinnedWork() ignore a real pin.
    mayHavePins_ = true;
    return finishLocked(s, "pin");
}

// Clears the pin on the item and every pin below it, and returns how many went. A pin on a folder
// above stays, so the item may still be kept; pinnedAncestor tells.
Expected<int64_t> Replica::unpin(int64_t localId) {
    MutexLock lock(mutex_);
    auto s = db_.cached(
        "WITH RECURSIVE below(id) AS (SELECT ?1 UNION SELECT i.local_id FROM items i JOIN below ON i.parent_id = below.id)"
        " DELETE FROM pins WHERE local_id IN below");
    s.bind(1, localId);
    if (auto done = finishLocked(s, "unpin"); !done) return std::move(done).takeError();
    return db_.changes();
}

// An item pinned itself is at depth 0 and wins over a pinned parent at depth 1. The depth makes
// each row distinct, so UNION alone would not end a loop of parents; the limit of 4096 steps does.
std::optional<int64_t> Replica::pinnedAncestor(int64_t localId) {
    MutexLock lock(mutex_);
    // Nearest first: the walk up numbers its steps.
    auto s = db_.cached(
        "WITH RECURSIVE up(id, depth) AS (SELECT ?1, 0 UNION SELECT i.parent_id, up.depth + 1 FROM items i JOIN up"
        " ON i.local_id = up.id WHERE i.parent_id IS NOT NULL AND up.depth < 4096)"
        " SELECT up.id FROM up JOIN pins ON pins.local_id = up.id ORDER BY up.depth LIMIT 1");
    s.bind(1, localId);
    if (!s.step()) return std::nullopt;
    return s.integer(0);
}

std::vector<int64_t> Replica::pins() {
    // Skips the lock and the query where nothing is pinned.
    if (!mayHavePins_) return {};
    MutexLock lock(mutex_);
    auto s = db_.cached("SELECT local_id FROM pins ORDER BY local_id");
    std::vector<int64_t> out;
    while (s.step()) out.push_back(s.integer(0));
    // Cleared while the lock is held, so a pin can't be added between the query and this line.
    if (out.empty()) mayHavePins_ = false;
    return out;
}

// Lists what the pins still lack: folders never listed, and files whose contents are absent or of
// another version. Items without an identifier are left out, as the provider has nothing to give
// for them.
Replica::PinnedWork Replica::pinnedWork() {
    if (!mayHavePins_) return {};
    MutexLock lock(mutex_);
    PinnedWork work;
    static const std::string folders = std::string(kKeptBelowPins) +
                                       "SELECT local_id FROM items WHERE local_id IN kept AND is_folder = 1"
                                       " AND listed_at IS NULL AND identifier IS NOT NULL ORDER BY local_id";
    auto f = db_.cached(folders.c_str());
    while (f.step()) work.unlistedFolders.push_back(f.integer(0));
    // The left join keeps files with no contents row, which count as missing. Requiring
    // local_state 0 leaves out files being written or changed here, so their contents are not
    // asked for again.
    static const std::string files =
        std::string(kKeptBelowPins) +
        "SELECT i.local_id FROM items i LEFT JOIN contents c ON c.local_id = i.local_id"
        " WHERE i.local_id IN kept AND i.is_folder = 0 AND i.identifier IS NOT NULL AND i.local_state = 0"
        " AND (c.local_id IS NULL OR c.content_version != i.content_version) ORDER BY i.local_id";
    auto m = db_.cached(files.c_str());
    while (m.step()) work.missingFiles.push_back(m.integer(0));
    return work;
}

// Includes the item itself, and marks each entry with whether its contents are still unsent.
std::vector<Replica::CachedBelow> Replica::contentsBelow(int64_t localId) {
    MutexLock lock(mutex_);
    static const std::string sql =
        std::string("WITH RECURSIVE below(id) AS (SELECT ?1 UNION SELECT i.local_id FROM items i JOIN below ON i.parent_id = below.id)"
                    " SELECT c.local_id, c.content_version, c.size, c.last_used, ") +
        kUnsentContents + " FROM contents c JOIN items i ON i.local_id = c.local_id WHERE c.local_id IN below ORDER BY c.local_id";
    auto s = db_.cached(sql.c_str());
    s.bind(1, localId);
    std::vector<CachedBelow> out;
    while (s.step()) out.push_back(CachedBelow{ContentRecord{s.integer(0), s.text(1), s.integer(2), s.integer(3)}, s.integer(4) != 0});
    return out;
}

std::optional<std::string> Replica::path(int64_t localId) {
    MutexLock lock(mutex_);
    return pathLocked(localId);
}

// Walks from the root one name at a time, matching shown names. An empty path gives the root, and
// a name not found ends the loop with no node.
std::optional<Node> Replica::nodeAtPath(const std::string& relativePath) {
    MutexLock lock(mutex_);
    auto node = nodeLocked(kRootLocalId);
    size_t start = 0;
    while (node && start < relativePath.size()) {
        size_t end = relativePath.find('/', start);
        if (end == std::string::npos) end = relativePath.size();
        const std::string name = relativePath.substr(start, end - start);
        // For "a/b", start goes 0, 2, 4, and 4 is past the end, so the loop stops after b.
        start = end + 1;
        // Leading, doubled and trailing slashes are skipped: "/a//b/" finds the same item as
        // "a/b".
        if (name.empty()) continue;
        if (name == "." || name == ".." || !node->isFolder) return std::nullopt;
        node = childLocked(node->localId, name);
    }
    return node;
}

}  // namespace fp::host
