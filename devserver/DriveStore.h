// The drive as the development server keeps it (areas, items, versions, cursor, uploads, wipe);
// operations answer like the HTTP API (status and JSON body). Thread-safe: one mutex guards the
// metadata. With a data directory, every change is stored (see StateDatabase) before it is
// answered; a change that cannot be stored answers 500 and is undone in memory too. Owns the
// data directory's database, or a temporary directory it removes at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "devserver/ChunkStore.h"
#include "devserver/StateDatabase.h"

namespace wendra::devserver {

// An answer of the API: status plus a JSON body, or raw bytes when `contentType` is set.
struct Reply {
    int status = 200;
    nlohmann::json body;  // null: no body
    std::string raw;
    std::string contentType;

    bool ok() const { return status >= 200 && status < 300; }
    static Reply json(int status, nlohmann::json body);
    // {"message": ..., "conflict": ..., "current": ...}, the last two when given.
    static Reply refusal(int status, std::string message, std::optional<std::string> conflict = std::nullopt,
                         std::optional<nlohmann::json> current = std::nullopt);
};

// What a download streams: the pieces of one version.
struct DownloadPlan {
    std::vector<Piece> pieces;
    int64_t size = 0;
    std::string mime;
};

struct PersonRecord {
    int64_t id = 0;
    std::string name;
};

// File content given by the admin side: bytes, or deterministic pseudo-random bytes of a
// given size (large test files without holding them in memory).
struct GeneratedContent {
    int64_t size = 0;
    uint64_t seed = 0;
};
using Content = std::variant<std::string, GeneratedContent>;

struct StoreOptions {
    std::optional<std::filesystem::path> dataDirectory;  // absent: memory plus a temporary directory
    bool seed = false;
    int64_t chunkSize = 4194304;
    std::optional<int64_t> storePageLimit;  // caps the database's pages, as a full disk would
};

class DriveStore {
public:
    static constexpr int64_t kUserId = 1;

    // Loads the drive stored in `dataDirectory` when present (a state.json left by older
    // versions is migrated once, then renamed state.json.migrated); seeds an empty drive when asked.
    static std::unique_ptr<DriveStore> open(const StoreOptions& options, std::string& error);
    ~DriveStore();
    DriveStore(const DriveStore&) = delete;
    DriveStore& operator=(const DriveStore&) = delete;

    int64_t chunkSize() const { return chunkSize_; }
    const ChunkStore& chunks() const { return *chunks_; }

    // The API, on behalf of the signed-in user.
    Reply me();
    Reply roots();
    Reply children(int64_t folderId);
    Reply item(std::string_view type, int64_t id);
    Reply changes(int64_t cursor, int64_t limit);
    Reply thumbnail(int64_t fileId, std::optional<int64_t> versionId, int size);
    std::variant<Reply, DownloadPlan> download(int64_t fileId, std::optional<int64_t> versionId);
    Reply createFolder(const nlohmann::json& body);
    Reply updateFolder(int64_t id, const nlohmann::json& body);
    Reply updateFile(int64_t id, const nlohmann::json& body);
    Reply deleteFile(int64_t id, std::optional<int64_t> baseVersionId);
    Reply deleteFolder(int64_t id, std::optional<int64_t> knownCursor);
    Reply startUpload(const nlohmann::json& body);
    Reply putChunk(const std::string& uploadId, int64_t index, std::string_view bytes);
    Reply completeUpload(const std::string& uploadId);
    bool wipePending() const;
    Reply wipeConfirmed();

    // Someone else acting on the drive (tests, demo). No cursor or permission checks; names
    // must still be valid and free. Successful replies carry {"item": ...}.
    Reply adminCreateFolder(int64_t parentId, std::string_view name);
    Reply adminCreateFile(int64_t folderId, std::string_view name, const Content& content,
                          std::optional<std::string> mime = std::nullopt);
    // With `baseVersionId`, only while that is still the current version (409 otherwise).
    Reply adminEditFile(int64_t fileId, const Content& content, std::optional<int64_t> baseVersionId = std::nullopt);
    Reply adminRename(std::string_view type, int64_t id, std::string_view name);
    Reply adminMove(std::string_view type, int64_t id, int64_t newParentId);
    Reply adminDelete(std::string_view type, int64_t id);
    // Locks a file for `by` (another user unless told), or unlocks it when `by` is absent.
    Reply adminLock(int64_t fileId, std::optional<PersonRecord> by);
    // Sets "view" or "edit" (absent: the default) on the item and everything below it.
    Reply adminSetAccess(std::string_view type, int64_t id, std::optional<std::string> access);
    Reply adminAddProject(std::string_view name);
    Reply adminRemoveArea(int64_t folderId);
    // Marks the area whose top folder is `folderId` as the drive; absent clears the mark.
    Reply adminSetDriveArea(std::optional<int64_t> folderId);
    Reply requestWipe(bool requested);

    // Inspection for tests and the admin interface.
    int64_t cursor() const;
    std::string accessKey() const;
    int64_t wipeConfirmations() const;
    std::optional<nlohmann::json> snapshot(std::string_view type, int64_t id) const;  // deleted ones too
    // A live item by path: the top folder's name, then names below it ("Studio/Welcome.txt").
    std::optional<nlohmann::json> find(std::string_view path) const;
    // The bytes of a file version (current when absent); for checks on small files.
    std::optional<std::string> contentOf(int64_t fileId, std::optional<int64_t> versionId = std::nullopt) const;

private:
    struct Version {
        int64_t id = 0;
        int64_t number = 0;
        int64_t size = 0;
        std::string contentHash;
        std::vector<Piece> pieces;
        std::string createdAt;
    };
    struct Node {
        std::string type;  // "folder" or "file"
        int64_t id = 0;
        std::optional<int64_t> parentId;
        int64_t rootId = 0;
        std::optional<int64_t> projectId;
        std::string name;
        std::optional<std::string> access;
        std::optional<PersonRecord> lockedBy;
        bool deleted = false;
        std::string updatedAt;
        std::string modifiedAt;
        int64_t changedAt = 0;  // cursor of the item's last change
        int64_t touchedAt = 0;  // folders: last change of the folder or one of its children
        // Folders: last change of the folder itself other than its creation (renamed, moved,
        // taken into another area). What puts an item into the folder is judged against this
        // alone: a change of another entry could only clash with it by name, which is refused
        // as taken whatever view the change was made on.
        int64_t movedAt = 0;
        std::string mime;
        std::vector<Version> versions;  // files; the last one is current
    };
    struct Area {
        std::string kind;
        int64_t folderId = 0;
    };
    struct Upload {
        std::optional<int64_t> fileId;
        std::optional<int64_t> folderId;
        std::optional<std::string> name;
        std::optional<int64_t> baseVersionId;
        std::optional<int64_t> knownCursor;
        std::optional<std::string> mime;
        int64_t size = 0;
        std::vector<Piece> pieces;
    };

    DriveStore(const StoreOptions& options, std::filesystem::path directory, bool temporary);

    // A rename, a move or both, of a live "folder" or "file"; takes mutex_ itself.
    Reply updateItem(std::string_view type, int64_t id, const nlohmann::json& body);

    // All other private helpers expect mutex_ to be held.
    Node* liveNode(std::string_view type, int64_t id);
    Node* liveFolder(int64_t id) { return liveNode("folder", id); }
    const Node* liveChildNamed(int64_t folderId, const std::string& name, int64_t except) const;
    std::vector<const Node*> liveChildren(int64_t folderId) const;
    // The indexes of live items with a parent follow every creation, rename, move and deletion.
    void indexLocked(const Node& node);
    void unindexLocked(const Node& node);
    void placeLocked(Node& node, int64_t parentId, const std::string& name);
    std::vector<Node*> subtree(Node& top);  // top first
    bool isAreaTop(int64_t folderId) const;
    bool isInside(int64_t folderId, int64_t ancestorId) const;
    std::optional<Reply> refuseChange(const Node& node) const;
    int64_t latestChangeBelow(Node& top);
    nlohmann::json itemJSON(const Node& node) const;
    void bump(Node& node, bool created = false);
    void touch(std::optional<int64_t> folderId);
    Node& addNode(std::string type, const Node& parent, std::string name);
    Node& addAreaLocked(std::string kind, std::string name);
    Node& createFileLocked(Node& folder, const std::string& name, std::vector<Piece> pieces, int64_t size,
                           std::optional<std::string> mime);
    void addVersionLocked(Node& file, std::vector<Piece> pieces, int64_t size);
    std::optional<Reply> checkUpload(const Upload& upload);
    Reply moveLocked(Node& node, Node& target);
    Reply deleteLocked(Node& node);
    std::optional<std::vector<Piece>> storeContent(const Content& content, std::string& error) const;
    void seedLocked();
    // Stores the drive's own state and the items changed since the last call, in one
    // transaction; on failure reloads memory from the store and returns the 500 to answer.
    [[nodiscard]] std::optional<Reply> commitLocked();
    nlohmann::json driveJSON() const;
    static nlohmann::json nodeJSON(const Node& node);
    // Replaces memory by `drive` and its `items` (the stored or the migrated form).
    bool loadLocked(const nlohmann::json& drive, const nlohmann::json& items, std::string& error);

    mutable std::mutex mutex_;
    std::filesystem::path directory_;
    bool temporary_;
    std::unique_ptr<StateDatabase> database_;  // absent: the drive lives in memory only
    int64_t chunkSize_;
    std::unique_ptr<ChunkStore> chunks_;

    int64_t cursor_ = 0;
    int64_t nextId_ = 1;
    int64_t nextVersionId_ = 1001;
    int64_t nextProjectId_ = 501;
    int64_t accessGeneration_ = 1;
    bool wipeRequested_ = false;
    int64_t wipeConfirmations_ = 0;
    std::optional<int64_t> driveFolderId_;
    std::vector<Area> areas_;
    std::map<int64_t, Node> nodes_;
    // Live items below a folder, by name and by id, so that no change scans the whole drive.
    std::map<std::pair<int64_t, std::string>, int64_t> liveByName_;
    std::map<int64_t, std::set<int64_t>> liveChildIds_;
    std::map<std::string, Upload> uploads_;
    std::set<int64_t> dirty_;  // items changed since the last commit
};

}  // namespace wendra::devserver
