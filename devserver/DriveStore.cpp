/*
 * Holds a development drive in memory as a tree of areas, folders and versioned files, and answers
 * requests on it with JSON replies. A change runs under mutex_: it checks the request, edits
 * nodes_ and the name index, gives the changed items new cursor values through bump, and ends in
 * commitLocked, which writes the collected dirty_ ids to the database or restores the stored
 * state. File bytes live in the chunk store, and a version holds only its list of pieces. Uploads
 * pass through startUpload, putChunk and completeUpload in that order. Functions ending in Locked,
 * and the private helpers, expect the caller to hold mutex_.
 */
#include "devserver/DriveStore.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <system_error>

#include "devserver/Hashing.h"
#include "devserver/Names.h"
#include "devserver/PngImage.h"

namespace wendra::devserver {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kUserName = "Alex Rivera";
constexpr const char* kUserEmail = "alex@studio.example";
// The seed data lets this person hold a lock. The id has to differ from kUserId, because
// refuseChange lets a lock held by kUserId through.
const PersonRecord kColleague{2, "Sam Okafor"};
// Written by driveJSON and compared by loadLocked, which refuses a state with another number or
// with none.
constexpr int kStateFormat = 1;

// UTC with whole seconds, such as 2024-05-01T09:30:00Z: 20 characters, well within the buffer. Two
// changes in one second get the same text, so order and staleness are decided by cursor values and
// not by these times.
std::string nowText() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The unsigned case comes first because the library also reports unsigned numbers as integers. A
// value above 9223372036854775807 is refused there, since the cast would turn it negative.
// Floating-point numbers such as 3.0 are not integers here and give nullopt.
std::optional<int64_t> asInteger(const json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<int64_t>();
    return std::nullopt;
}

// Optional members of a request body: missing or null leaves `out` absent; another type is
// bad input and returns false.
bool readInteger(const json& body, const char* key, std::optional<int64_t>& out) {
    out.reset();
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    // A wrong type leaves `out` absent and returns false, so callers can tell it from a missing
    // member, which returns true. Where a member is required they test both, as createFolder does
    // for parent_id.
    out = asInteger(*it);
    return out.has_value();
}

bool readText(const json& body, const char* key, std::optional<std::string>& out) {
    out.reset();
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

Reply badRequest(std::string message) { return Reply::refusal(400, std::move(message)); }

// The "stale" mark tells a client to read the change feed and try again, unlike "exists",
// "changed" and "gone", which concern one particular item.
Reply staleRefusal() {
    return Reply::refusal(409, "Your view of the drive is out of date; read the changes first", "stale");
}

// Advances `state` in place, so a run of calls with the same start gives the same words. A zero
// state would stay zero, because shifts and xors of zero give zero.
uint64_t nextRandom(uint64_t& state) {
    // xorshift64*: fast, reproducible bytes for generated content.
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
}

// Tests the prefix only, and case matters: "image/png" passes, "Image/PNG" does not.
bool isImage(const std::string& mime) { return mime.rfind("image/", 0) == 0; }

}  // namespace

Reply Reply::json(int status, nlohmann::json body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// Builds the common error body. `conflict` is a short word for programs, while `message` is for
// people. `current` carries the item the request collided with: the one already holding a name, or
// the file in its newer state, so that a client can compare without asking again.
Reply Reply::refusal(int status, std::string message, std::optional<std::string> conflict,
                     std::optional<nlohmann::json> current) {
    nlohmann::json body{{"message", std::move(message)}};
    if (conflict) body["conflict"] = *conflict;
    if (current) body["current"] = *current;
    return json(status, std::move(body));
}

// ---------------------------------------------------------------------------------------------
// Opening, persistence

std::unique_ptr<DriveStore> DriveStore::open(const StoreOptions& options, std::string& error) {
    // The upper limit is 256 * 1048576 = 268435456 bytes. Zero or less must be refused, as
    // storeContent advances by this length and would never reach the end.
    if (options.chunkSize < 1 || options.chunkSize > (int64_t{256} << 20)) {
        error = "the chunk size must lie between 1 byte and 256 MiB";
        return nullptr;
    }
    fs::path directory;
    bool temporary = false;
    std::error_code ec;
    if (options.dataDirectory) {
        directory = *options.dataDirectory;
        fs::create_directories(directory, ec);
        if (!fs::is_directory(directory, ec)) {
            error = "cannot create the data directory " + directory.string();
            return nullptr;
        }
    } else {
        std::string pattern = (fs::temp_directory_path(ec) / "wendra-devserver-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the string itself, so `pattern` holds the
        // real directory name afterwards. The X characters must stay at the end of the pattern.
        if (mkdtemp(pattern.data()) == nullptr) {
            error = "cannot create a temporary directory";
            return nullptr;
        }
        directory = pattern;
        temporary = true;
    }
    std::unique_ptr<DriveStore> store(new DriveStore(options, directory, temporary));
    // Declared after `store`, so on an early return the lock is released before the store and its
    // mutex are destroyed.
    std::lock_guard lock(store->mutex_);
    if (options.dataDirectory) {
        store->database_ = StateDatabase::open(directory / "drive.sqlite", options.storePageLimit, error);
        if (!store->database_) return nullptr;
        auto stored = store->database_->load(error);
        if (!stored) return nullptr;
        const fs::path statePath = directory / "state.json";
        // The old JSON file counts only while the database holds no drive. Once a drive has been
        // stored, a state.json still lying there is ignored.
        const bool migrating = stored->drive.is_null() && fs::exists(statePath, ec);
        if (migrating) {
            std::ifstream in(statePath);
            std::stringstream text;
            text << in.rdbuf();
            stored->drive = json::parse(text.str(), nullptr, false);
            // The parser is told not to throw, so bad text comes back as a discarded value. A file
            // that could not be opened leaves `in` in a failed state and ends here too.
            if (!in || stored->drive.is_discarded() || !stored->drive.is_object()) {
                error = "cannot load " + statePath.string() + ": not valid JSON";
                return nullptr;
            }
            // The old format kept its nodes inside the drive object. They are handed over
            // separately, in the form the database returns them, so loadLocked can read both.
            stored->items = stored->drive.value("nodes", json::array());
        }
        if (!stored->drive.is_null()) {
            if (!store->loadLocked(stored->drive, stored->items, error)) {
                error = "cannot load the drive in " + directory.string() + ": " + error;
                return nullptr;
            }
            if (migrating) {
                // commitLocked writes dirty nodes only, and nodes read from the old file are not
                // in the database yet. Without this the database would get the drive record and no
                // items.
                for (const auto& [id, node] : store->nodes_) store->dirty_.insert(id);
            }
            // Runs even when nothing is dirty, since the drive record itself may differ, for
            // instance by a new chunk size.
            if (auto failed = store->commitLocked()) {
                error = "cannot store the drive: " + failed->body.value("message", "");
                return nullptr;
            }
            // From now on the database is the drive; the old file stays only as a record.
            if (migrating) {
                // Renamed only after the commit succeeded. If the process dies between the two
                // steps, the next start finds the drive in the database and leaves the old file
                // alone.
                fs::rename(statePath, directory / "state.json.migrated", ec);
                if (ec) {
                    error = "cannot set " + statePath.string() + " aside: " + ec.message();
                    return nullptr;
                }
            }
            return store;
        }
    }
    // A new account always has its Studio area.
    store->addAreaLocked("studio", "Studio");
    if (options.seed) store->seedLocked();
    if (auto failed = store->commitLocked()) {
        error = "cannot store the drive: " + failed->body.value("message", "");
        return nullptr;
    }
    return store;
}

// Members are initialised in the order the class declares them, so directory_ has to be declared
// before chunks_, which is built from it.
DriveStore::DriveStore(const StoreOptions& options, fs::path directory, bool temporary)
    : directory_(std::move(directory)),
      temporary_(temporary),
      chunkSize_(options.chunkSize),
      chunks_(std::make_unique<ChunkStore>(directory_)) {}

// Only a directory made by open itself is removed; one named in the options stays. Errors go to
// `ec` and are dropped, as a destructor must not throw.
DriveStore::~DriveStore() {
    if (temporary_) {
        std::error_code ec;
        fs::remove_all(directory_, ec);
    }
}

// The stored form of a node, read back by loadLocked. Unlike itemJSON, it keeps the version list
// with its pieces and the internal cursor marks changedAt, touchedAt and movedAt. Absent optional
// members are left out and not written as null, because loadLocked takes a present key as a value.
// A field added here needs its counterpart there, with a default if older data lacks it.
json DriveStore::nodeJSON(const Node& node) {
    json versions = json::array();
    for (const auto& version : node.versions) {
        json pieces = json::array();
        // Stored as a two-element array [hash, size]; loadLocked reads it by position.
        for (const auto& piece : version.pieces) pieces.push_back({piece.hash, piece.size});
        versions.push_back({{"id", version.id}, {"number", version.number}, {"size", version.size},
                            {"content_hash", version.contentHash}, {"pieces", pieces},
                            {"created_at", version.createdAt}});
    }
    json j{{"type", node.type}, {"id", node.id}, {"root_id", node.rootId}, {"name", node.name},
           {"deleted", node.deleted}, {"updated_at", node.updatedAt}, {"modified_at", node.modifiedAt},
           {"changed_at", node.changedAt}, {"touched_at", node.touchedAt}, {"moved_at", node.movedAt}, {"mime", node.mime},
           {"versions", versions}};
    if (node.parentId) j["parent_id"] = *node.parentId;
    if (node.projectId) j["project_id"] = *node.projectId;
    if (node.access) j["access"] = *node.access;
    if (node.lockedBy) j["locked_by"] = {{"id", node.lockedBy->id}, {"name", node.lockedBy->name}};
    return j;
}

// Everything outside the nodes that has to survive a restart. The counters belong here so that ids
// and cursor values are not handed out twice. Pending uploads are not part of it.
json DriveStore::driveJSON() const {
    json areas = json::array();
    for (const auto& area : areas_) areas.push_back({{"kind", area.kind}, {"folder_id", area.folderId}});
    json drive{{"format", kStateFormat}, {"cursor", cursor_}, {"next_id", nextId_},
               {"next_version_id", nextVersionId_}, {"next_project_id", nextProjectId_},
               {"access_generation", accessGeneration_}, {"chunk_size", chunkSize_},
               {"wipe_requested", wipeRequested_}, {"wipe_confirmations", wipeConfirmations_}, {"areas", areas}};
    if (driveFolderId_) drive["drive_folder_id"] = *driveFolderId_;
    return drive;
}

// Ends each change: nullopt means it is stored, otherwise the reply is the 500 to return. After a
// failure nodes_ has been rebuilt from the database, so references and pointers to nodes taken
// earlier are no longer valid. Callers therefore return the failure at once and build their own
// reply from a node only before the call or after success.
std::optional<Reply> DriveStore::commitLocked() {
    // Without a data directory there is no database. The change then stays in memory and the call
    // succeeds.
    if (!database_) {
        dirty_.clear();
        return std::nullopt;
    }
    std::vector<std::pair<int64_t, std::string>> items;
    items.reserve(dirty_.size());
    // The lookup relies on nodes staying in nodes_ after deletion; they are only marked as
    // deleted.
    for (const int64_t id : dirty_) items.emplace_back(id, nodeJSON(nodes_.at(id)).dump());
    dirty_.clear();
    const auto failed = database_->store(driveJSON(), items);
    if (!failed) return std::nullopt;
    // Memory must not answer what the store does not hold: read back the drive as it was
    // before this change.
    std::string error;
    auto stored = database_->load(error);
    if (!stored || !loadLocked(stored->drive, stored->items, error)) {
        std::fprintf(stderr, "wendra-devserver: cannot read the stored drive back (%s); stopping\n", error.c_str());
        std::_Exit(1);  // no handler may run on a drive it cannot trust
    }
    return Reply::refusal(500, "The change could not be stored: " + *failed);
}

// Replaces the whole drive in memory, both when opening and when commitLocked undoes a change.
// uploads_ is left alone. On false the members may be half filled, so the caller must not go on
// with the store: open discards it and commitLocked ends the process.
bool DriveStore::loadLocked(const json& state, const json& items, std::string& error) {
    cursor_ = 0;
    nextId_ = 1;
    wipeRequested_ = false;
    wipeConfirmations_ = 0;
    driveFolderId_.reset();
    areas_.clear();
    nodes_.clear();
    liveByName_.clear();
    liveChildIds_.clear();
    dirty_.clear();
    try {
        // A missing format reads as 0 and is refused like an unknown one.
        if (state.value("format", 0) != kStateFormat) {
            error = "unknown state format";
            return false;
        }
        cursor_ = state.at("cursor").get<int64_t>();
        nextId_ = state.at("next_id").get<int64_t>();
        nextVersionId_ = state.at("next_version_id").get<int64_t>();
        nextProjectId_ = state.at("next_project_id").get<int64_t>();
        accessGeneration_ = state.at("access_generation").get<int64_t>();
        wipeRequested_ = state.value("wipe_requested", false);
        wipeConfirmations_ = state.value("wipe_confirmations", int64_t{0});
        if (state.contains("drive_folder_id")) driveFolderId_ = state["drive_folder_id"].get<int64_t>();
        for (const auto& a : state.at("areas")) areas_.push_back({a.at("kind").get<std::string>(), a.at("folder_id").get<int64_t>()});
        const int64_t storedChunkSize = state.at("chunk_size").get<int64_t>();
        for (const auto& j : items) {
            Node node;
            node.type = j.at("type").get<std::string>();
            node.id = j.at("id").get<int64_t>();
            if (j.contains("parent_id")) node.parentId = j["parent_id"].get<int64_t>();
            node.rootId = j.at("root_id").get<int64_t>();
            if (j.contains("project_id")) node.projectId = j["project_id"].get<int64_t>();
            node.name = j.at("name").get<std::string>();
            if (j.contains("access")) node.access = j["access"].get<std::string>();
            if (j.contains("locked_by")) node.lockedBy = PersonRecord{j["locked_by"].at("id").get<int64_t>(), j["locked_by"].at("name").get<std::string>()};
            node.deleted = j.at("deleted").get<bool>();
            node.updatedAt = j.at("updated_at").get<std::string>();
            node.modifiedAt = j.at("modified_at").get<std::string>();
            node.changedAt = j.at("changed_at").get<int64_t>();
            node.touchedAt = j.at("touched_at").get<int64_t>();
            // Stored before it was kept apart: as strict as the folder's last touch.
            node.movedAt = j.value("moved_at", node.touchedAt);
            node.mime = j.at("mime").get<std::string>();
            for (const auto& v : j.at("versions")) {
                Version version;
                version.id = v.at("id").get<int64_t>();
                version.number = v.at("number").get<int64_t>();
                version.size = v.at("size").get<int64_t>();
                version.contentHash = v.at("content_hash").get<std::string>();
                version.createdAt = v.at("created_at").get<std::string>();
                for (const auto& p : v.at("pieces")) version.pieces.push_back({p.at(0).get<std::string>(), p.at(1).get<int64_t>()});
                if (storedChunkSize != chunkSize_) {
                    // Content hashes depend on the chunk length; recompute them for the new one.
                    auto hash = chunks_->contentHash(version.pieces, chunkSize_);
                    if (!hash) {
                        error = "the content of file " + std::to_string(node.id) + " is damaged";
                        return false;
                    }
                    version.contentHash = *hash;
                    // Marks the node so that the commit after loading writes the new hash together
                    // with the new chunk size. The pieces keep the lengths they were stored with.
                    dirty_.insert(node.id);
                }
                node.versions.push_back(std::move(version));
            }
            const Node& stored = nodes_[node.id] = std::move(node);
            // Deleted nodes stay in nodes_, where the change feed finds them, but out of the
            // index, which leaves their names free for new items.
            if (!stored.deleted) indexLocked(stored);
        }
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Helpers (mutex_ held)

DriveStore::Node* DriveStore::liveNode(std::string_view type, int64_t id) {
    // Files and folders share one id sequence, so the type must match as well: asking for a
    // folder's id as a file gives null, just like a deleted or unknown id.
    const auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.deleted || it->second.type != type) return nullptr;
    return &it->second;
}

// Looks up one name in one folder through the index. `except` is an item allowed to hold the name
// already, such as the one being renamed; callers pass 0 when nobody is exempt. The comparison is
// exact, so callers pass a normalized name.
const DriveStore::Node* DriveStore::liveChildNamed(int64_t folderId, const std::string& name, int64_t except) const {
    const auto it = liveByName_.find({folderId, name});
    if (it == liveByName_.end() || it->second == except) return nullptr;
    return &nodes_.at(it->second);
}

// Enters a live node under its current parent and name. Area tops have no parent and stay out;
// they are reached through areas_.
void DriveStore::indexLocked(const Node& node) {
    if (!node.parentId) return;
    liveByName_[{*node.parentId, node.name}] = node.id;
    liveChildIds_[*node.parentId].insert(node.id);
}

// Must run while the node still has the parent and name it was indexed under, because those form
// the key. A folder's set is dropped when its last live child goes, so an absent entry means a
// folder without live children.
void DriveStore::unindexLocked(const Node& node) {
    if (!node.parentId) return;
    liveByName_.erase({*node.parentId, node.name});
    const auto children = liveChildIds_.find(*node.parentId);
    if (children == liveChildIds_.end()) return;
    children->second.erase(node.id);
    if (children->second.empty()) liveChildIds_.erase(children);
}

// Keeps the index in step with a new parent or name: the old entry goes before the fields change
// and the new one is made after. It neither checks that the name is free nor records the change,
// so callers do the check first and bump the node afterwards.
void DriveStore::placeLocked(Node& node, int64_t parentId, const std::string& name) {
    unindexLocked(node);
    node.parentId = parentId;
    node.name = name;
    indexLocked(node);
}

std::vector<const DriveStore::Node*> DriveStore::liveChildren(int64_t folderId) const {
    std::vector<const Node*> out;
    if (const auto children = liveChildIds_.find(folderId); children != liveChildIds_.end()) {
        for (const int64_t id : children->second) out.push_back(&nodes_.at(id));
    }
    // Folders come first, then files, each group by name in byte order, so upper-case ASCII
    // letters sort before lower-case ones.
    std::sort(out.begin(), out.end(), [](const Node* a, const Node* b) {
        if (a->type != b->type) return a->type == "folder";
        return a->name < b->name;
    });
    return out;
}

// Lists `top` and the live nodes below it, level by level: for a folder A with a file b and a
// folder C holding d, A comes first, then b and C, then d. A parent thus stands before its
// children, which deleteLocked relies on when it walks the list backwards.
std::vector<DriveStore::Node*> DriveStore::subtree(Node& top) {
    std::vector<Node*> out{&top};
    // Goes by index because the list grows while it is being read, and push_back may move its
    // elements.
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i]->type != "folder") continue;
        const auto children = liveChildIds_.find(out[i]->id);
        if (children == liveChildIds_.end()) continue;
        for (const int64_t id : children->second) out.push_back(&nodes_.at(id));
    }
    return out;
}

bool DriveStore::isAreaTop(int64_t folderId) const {
    return std::any_of(areas_.begin(), areas_.end(), [&](const Area& a) { return a.folderId == folderId; });
}

// Walks up the parent links from folderId. A folder counts as inside itself, so a move of a folder
// into itself is caught along with a move into one of its descendants.
bool DriveStore::isInside(int64_t folderId, int64_t ancestorId) const {
    std::optional<int64_t> at = folderId;
    while (at) {
        if (*at == ancestorId) return true;
        const auto it = nodes_.find(*at);
        if (it == nodes_.end()) return false;
        at = it->second.parentId;
    }
    return false;
}

// Applies to the user's own changes; the admin operations don't ask it. View access is tested
// before the lock, so an item with both answers 403 and not 423. A lock held by the user does not
// block.
std::optional<Reply> DriveStore::refuseChange(const Node& node) const {
    if (node.access == "view") return Reply::refusal(403, "You can only view \"" + node.name + "\"");
    if (node.lockedBy && node.lockedBy->id != kUserId) {
        return Reply::refusal(423, "\"" + node.name + "\" is locked by " + node.lockedBy->name);
    }
    return std::nullopt;
}

// The newest cursor value in the subtree. touchedAt counts because a deleted child is no longer in
// the subtree, while its deletion did touch the parent. If a folder last changed at 12 and a child
// was deleted at 40, the result is 40 and a client that had read up to 39 is stale.
int64_t DriveStore::latestChangeBelow(Node& top) {
    int64_t latest = 0;
    for (const Node* node : subtree(top)) latest = std::max({latest, node->changedAt, node->touchedAt});
    return latest;
}

// The form clients see. Size, hash and version fields come from the last version. An absent access
// is shown as "edit", so clients need no default of their own. Deleted nodes pass through here
// too, for the feed and for snapshot.
json DriveStore::itemJSON(const Node& node) const {
    json j{{"type", node.type}, {"id", node.id}};
    if (node.parentId) j["parent_id"] = *node.parentId;
    j["root_id"] = node.rootId;
    if (node.projectId) j["project_id"] = *node.projectId;
    j["name"] = node.name;
    if (node.type == "file" && !node.versions.empty()) {
        const Version& current = node.versions.back();
        j["size"] = current.size;
        j["mime"] = node.mime;
        j["version_id"] = current.id;
        j["version_number"] = current.number;
        j["content_hash"] = current.contentHash;
    }
    if (node.lockedBy) j["locked_by"] = {{"id", node.lockedBy->id}, {"name", node.lockedBy->name}};
    j["deleted"] = node.deleted;
    j["updated_at"] = node.updatedAt;
    j["modified_at"] = node.modifiedAt;
    j["access"] = node.access.value_or("edit");
    return j;
}

// Notes that something directly inside the folder changed. It takes the current cursor without
// advancing it and leaves changedAt alone, so the folder itself does not appear in the feed. It
// therefore has to follow the bump that gave the change its cursor value.
void DriveStore::touch(std::optional<int64_t> folderId) {
    if (!folderId) return;
    const auto it = nodes_.find(*folderId);
    if (it == nodes_.end()) return;
    it->second.touchedAt = cursor_;
    dirty_.insert(it->first);
}

// Records a change to a node and marks it for the next commit. Three marks serve different checks:
// changedAt for the node itself, touchedAt also for changes directly inside a folder, and movedAt
// for changes to an existing folder only. If a file is added at 11, its folder gets touchedAt 11
// but keeps movedAt, so another creation there by a client at 10 goes through; a rename of the
// folder at 12 makes that client stale.
void DriveStore::bump(Node& node, bool created) {
    // Every change gets its own cursor value, so the feed pages exactly at item boundaries.
    ++cursor_;
    node.changedAt = cursor_;
    dirty_.insert(node.id);
    node.updatedAt = nowText();
    // Nothing inside a new folder can have been seen differently, so its creation alone
    // does not make changes inside it stale.
    if (node.type == "folder" && !created) node.touchedAt = node.movedAt = cursor_;
    touch(node.parentId);
}

// Takes area, project and access from the parent, so items made in a view-only folder are
// view-only too. The caller has checked that the name is free and commits afterwards. A file made
// here has no version yet; createFileLocked must add one, as other methods read the last version
// without testing for an empty list.
DriveStore::Node& DriveStore::addNode(std::string type, const Node& parent, std::string name) {
    Node node;
    node.type = std::move(type);
    node.id = nextId_++;
    node.parentId = parent.id;
    node.rootId = parent.rootId;
    node.projectId = parent.projectId;
    node.name = std::move(name);
    node.access = parent.access;
    node.updatedAt = node.modifiedAt = nowText();
    Node& stored = nodes_[node.id] = std::move(node);
    indexLocked(stored);
    bump(stored, true);
    return stored;
}

// An area top is its own root and has no parent. Only areas of kind "project" use up a project id,
// and it must be compared before `kind` is moved into areas_.
DriveStore::Node& DriveStore::addAreaLocked(std::string kind, std::string name) {
    Node top;
    top.type = "folder";
    top.id = nextId_++;
    top.rootId = top.id;
    if (kind == "project") top.projectId = nextProjectId_++;
    top.name = std::move(name);
    top.updatedAt = top.modifiedAt = nowText();
    Node& stored = nodes_[top.id] = std::move(top);
    areas_.push_back({std::move(kind), stored.id});
    bump(stored, true);
    return stored;
}

// Appends, which keeps the current version last. Numbers count up from 1 within a file, while
// version ids are unique across the drive. The caller bumps the node if it isn't new.
void DriveStore::addVersionLocked(Node& file, std::vector<Piece> pieces, int64_t size) {
    Version version;
    version.id = nextVersionId_++;
    version.number = file.versions.empty() ? 1 : file.versions.back().number + 1;
    version.size = size;
    // The content hash covers the hexadecimal texts of the piece hashes in order, not the file
    // bytes. Two pieces give a hash over 128 characters; an empty file gives the hash of empty
    // input.
    Sha256 whole;
    for (const auto& piece : pieces) whole.update(piece.hash);
    version.contentHash = whole.finishHex();
    version.pieces = std::move(pieces);
    version.createdAt = nowText();
    file.versions.push_back(std::move(version));
    file.modifiedAt = file.versions.back().createdAt;
}

DriveStore::Node& DriveStore::createFileLocked(Node& folder, const std::string& name, std::vector<Piece> pieces,
                                               int64_t size, std::optional<std::string> mime) {
    // addNode has already bumped the file before it has a version. That works because the node is
    // turned into JSON only at the commit, after the version below was added.
    Node& file = addNode("file", folder, name);
    file.mime = mime.value_or(mimeForName(name));
    addVersionLocked(file, std::move(pieces), size);
    return file;
}

// Puts content into the chunk store and returns its pieces, without looking at the tree. The admin
// operations call it without holding mutex_, so that writing large content does not hold up other
// requests.
std::optional<std::vector<Piece>> DriveStore::storeContent(const Content& content, std::string& error) const {
    if (const auto* bytes = std::get_if<std::string>(&content)) return chunks_->putContent(*bytes, chunkSize_, error);
    const auto& generated = std::get<GeneratedContent>(content);
    if (generated.size < 0) {
        error = "size must not be negative";
        return std::nullopt;
    }
    std::vector<Piece> pieces;
    // The added constant gives seed 0 a state other than zero, which nextRandom needs to yield
    // anything but zeros.
    uint64_t state = generated.seed * 0x9e3779b97f4a7c15ULL + 0x2545f4914f6cdd1dULL;
    std::string buffer;
    // Cuts at the chunk length with a shorter rest: size 10 with chunks of 4 gives pieces at 0, 4
    // and 8 with lengths 4, 4 and 2. Only one chunk is held in memory at a time. Size 0 gives no
    // pieces.
    for (int64_t offset = 0; offset < generated.size; offset += chunkSize_) {
        const auto length = static_cast<size_t>(std::min(chunkSize_, generated.size - offset));
        buffer.resize(length);
        // One random word fills eight bytes, lowest byte first, and what the chunk end cuts off is
        // dropped. With a chunk length divisible by 8 the content depends on the seed and size
        // alone; with another length the dropped bytes also make it depend on the cut.
        for (size_t i = 0; i < length; i += 8) {
            const uint64_t word = nextRandom(state);
            for (size_t k = 0; k < 8 && i + k < length; ++k) buffer[i + k] = static_cast<char>(word >> (8 * k));
        }
        Piece piece{sha256Hex(buffer), static_cast<int64_t>(length)};
        if (auto failure = chunks_->put(piece.hash, buffer)) {
            error = *failure;
            return std::nullopt;
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

// ---------------------------------------------------------------------------------------------
// Reading

Reply DriveStore::me() {
    std::lock_guard lock(mutex_);
    return Reply::json(200, {{"user", {{"id", kUserId}, {"name", kUserName}, {"email", kUserEmail}}},
                             {"chunk_size", chunkSize_},
                             {"cursor", cursor_},
                             {"access_key", "ak-" + sha256Hex("access " + std::to_string(accessGeneration_)).substr(0, 16)}});
}

// The key is the first 16 hexadecimal digits of a hash of the access generation, so it changes
// when adminSetAccess raises that number. me, roots and changes build the same text in place, as
// they already hold the lock; the four must stay alike, or clients would see a change of access
// where there is none.
std::string DriveStore::accessKey() const {
    std::lock_guard lock(mutex_);
    return "ak-" + sha256Hex("access " + std::to_string(accessGeneration_)).substr(0, 16);
}

Reply DriveStore::roots() {
    std::lock_guard lock(mutex_);
    json roots = json::array();
    for (const auto& area : areas_) {
        const auto it = nodes_.find(area.folderId);
        if (it == nodes_.end() || it->second.deleted) continue;
        json root{{"kind", area.kind}, {"folder", itemJSON(it->second)}};
        // The member is present only on the chosen area. An unset driveFolderId_ equals no id, so
        // then no root carries it.
        if (driveFolderId_ == area.folderId) root["drive"] = true;
        roots.push_back(std::move(root));
    }
    return Reply::json(200, {{"cursor", cursor_}, {"roots", roots},
                             {"access_key", "ak-" + sha256Hex("access " + std::to_string(accessGeneration_)).substr(0, 16)}});
}

Reply DriveStore::children(int64_t folderId) {
    std::lock_guard lock(mutex_);
    if (liveFolder(folderId) == nullptr) return Reply::refusal(404, "No such folder");
    json items = json::array();
    for (const Node* child : liveChildren(folderId)) items.push_back(itemJSON(*child));
    return Reply::json(200, {{"cursor", cursor_}, {"items", items}});
}

Reply DriveStore::item(std::string_view type, int64_t id) {
    std::lock_guard lock(mutex_);
    const Node* node = liveNode(type, id);
    if (node == nullptr) return Reply::refusal(404, std::string("No such ") + std::string(type));
    return Reply::json(200, {{"item", itemJSON(*node)}});
}

// Returns items changed after `since`, oldest first, deleted ones included. Each item appears once
// in its present state, however often it changed. With changes at 5, 7 and 9, since 4 and limit 2
// give 5 and 7, cursor 7 and has_more; since 7 then gives 9 and the drive's current cursor.
Reply DriveStore::changes(int64_t since, int64_t limit) {
    std::lock_guard lock(mutex_);
    // A cursor from the future (for instance after the server lost its memory) reads everything.
    if (since > cursor_) since = 0;
    std::vector<const Node*> changed;
    for (const auto& [id, node] : nodes_) {
        if (node.changedAt > since) changed.push_back(&node);
    }
    std::sort(changed.begin(), changed.end(), [](const Node* a, const Node* b) { return a->changedAt < b->changedAt; });
    const bool hasMore = static_cast<int64_t>(changed.size()) > limit;
    if (hasMore) changed.resize(static_cast<size_t>(limit));
    json items = json::array();
    for (const Node* node : changed) items.push_back(itemJSON(*node));
    // A cut page must hand back the last change it contains. The drive's cursor would make the
    // client skip the items left out.
    const int64_t next = hasMore ? changed.back()->changedAt : cursor_;
    return Reply::json(200, {{"cursor", next}, {"has_more", hasMore}, {"items", items},
                             {"access_key", "ak-" + sha256Hex("access " + std::to_string(accessGeneration_)).substr(0, 16)}});
}

Reply DriveStore::thumbnail(int64_t fileId, std::optional<int64_t> versionId, int size) {
    int64_t version = 0;
    std::string mime;
    {
        // The lock covers only the choice of version and type. contentOf takes mutex_ itself, so
        // this block has to end before it is called, and the slow reading and scaling run without
        // the lock.
        std::lock_guard lock(mutex_);
        const Node* file = liveNode("file", fileId);
        if (file == nullptr) return Reply::refusal(404, "No such file");
        const Version* chosen = &file->versions.back();
        if (versionId) {
            const auto it = std::find_if(file->versions.begin(), file->versions.end(), [&](const Version& v) { return v.id == *versionId; });
            if (it == file->versions.end()) return Reply::refusal(404, "No such version");
            chosen = &*it;
        }
        // Fixes the version by id, so a newer one completed before contentOf runs does not change
        // which picture is scaled.
        version = chosen->id;
        mime = file->mime;
    }
    Reply reply;
    reply.status = 200;
    reply.contentType = "image/png";
    // No picture for this kind of file, or of a picture the library cannot read: empty body.
    if (!isImage(mime)) return reply;
    const auto bytes = contentOf(fileId, version);
    if (!bytes) return reply;
    if (auto png = thumbnailOf(*bytes, mime, size)) reply.raw = std::move(*png);
    return reply;
}

// Hands out a plan of pieces, size and type; no content is read while the lock is held. The type
// belongs to the file and not to the version, so an older version is served with the file's
// present type.
std::variant<Reply, DownloadPlan> DriveStore::download(int64_t fileId, std::optional<int64_t> versionId) {
    std::lock_guard lock(mutex_);
    const Node* file = liveNode("file", fileId);
    if (file == nullptr) return Reply::refusal(404, "No such file");
    const Version* version = &file->versions.back();
    if (versionId) {
        const auto it = std::find_if(file->versions.begin(), file->versions.end(), [&](const Version& v) { return v.id == *versionId; });
        if (it == file->versions.end()) return Reply::refusal(404, "No such version");
        version = &*it;
    }
    return DownloadPlan{version->pieces, version->size, file->mime};
}

// ---------------------------------------------------------------------------------------------
// Changes by the user

Reply DriveStore::createFolder(const json& body) {
    if (!body.is_object()) return badRequest("The body must be a JSON object");
    std::optional<int64_t> parentId, knownCursor;
    std::optional<std::string> name;
    if (!readInteger(body, "parent_id", parentId) || !parentId) return badRequest("parent_id must be a folder id");
    if (!readText(body, "name", name) || !name) return badRequest("name must be text");
    if (!readInteger(body, "known_cursor", knownCursor)) return badRequest("known_cursor must be an integer");
    std::string error;
    const auto normal = normalizedName(*name, error);
    if (!normal) return badRequest(error);

    std::lock_guard lock(mutex_);
    Node* parent = liveFolder(*parentId);
    if (parent == nullptr) return Reply::refusal(404, "The folder no longer exists");
    if (parent->access == "view") return Reply::refusal(403, "You can only view \"" + parent->name + "\"");
    // Compared with movedAt and not touchedAt: new siblings don't matter here, since a clash of
    // names is caught below, but a folder that was itself renamed, moved or changed must be seen
    // first. With movedAt 12, known_cursor 11 is refused and 12 is accepted.
    if (knownCursor && *knownCursor < parent->movedAt) return staleRefusal();
    if (const Node* taken = liveChildNamed(parent->id, *normal, 0)) {
        return Reply::refusal(409, "\"" + *normal + "\" already exists in \"" + parent->name + "\"", "exists", itemJSON(*taken));
    }
    Node& folder = addNode("folder", *parent, *normal);
    // `folder` is used only after this succeeded; a failed commit rebuilds nodes_ and leaves the
    // reference dangling.
    if (auto failed = commitLocked()) return *failed;
    return Reply::json(201, {{"folder", itemJSON(folder)}});
}

// The caller has checked that the name is free in the target. The test for a folder moved into
// itself comes before any edit, as such a move would cut the folder off in a loop of parents.
Reply DriveStore::moveLocked(Node& node, Node& target) {
    if (node.type == "folder" && isInside(target.id, node.id)) {
        return badRequest("A folder can't be moved into itself");
    }
    const std::optional<int64_t> oldParent = node.parentId;
    placeLocked(node, target.id, node.name);
    bump(node);
    // bump touched only the new parent, since the node already points there. The old folder lost a
    // child and must be touched as well, or deleting it with an older cursor would not count as
    // stale.
    touch(oldParent);
    if (node.rootId != target.rootId || node.projectId != target.projectId) {
        // Crossing areas changes where every item below belongs.
        for (Node* below : subtree(node)) {
            below->rootId = target.rootId;
            below->projectId = target.projectId;
            // Each item below gets its own feed entry, because its root_id or project_id changed
            // for clients too. The moved node was bumped above and is left out here.
            if (below != &node) bump(*below);
        }
    }
    return Reply::json(200, {{"item", itemJSON(node)}});
}

namespace {

// What a PATCH asks for, read from its body.
struct Update {
    std::optional<std::string> name;
    // Read from "parent_id" for folders and "folder_id" for files. Absent means the item stays
    // where it is.
    std::optional<int64_t> parentId;
    std::optional<int64_t> knownCursor;
};

// Checks types and normalizes the name without needing the lock, so malformed requests are
// answered before mutex_ is taken. Whether the ids exist is left to updateItem.
std::optional<Reply> readUpdate(const json& body, const char* parentKey, Update& update) {
    if (!body.is_object()) return badRequest("The body must be a JSON object");
    if (!readText(body, "name", update.name)) return badRequest("name must be text");
    if (!readInteger(body, parentKey, update.parentId)) return badRequest(std::string(parentKey) + " must be a folder id");
    if (!readInteger(body, "known_cursor", update.knownCursor)) return badRequest("known_cursor must be an integer");
    if (update.name) {
        std::string error;
        auto normal = normalizedName(*update.name, error);
        if (!normal) return badRequest(error);
        update.name = std::move(normal);
    }
    return std::nullopt;
}

}  // namespace

Reply DriveStore::updateFolder(int64_t id, const json& body) { return updateItem("folder", id, body); }

Reply DriveStore::updateFile(int64_t id, const json& body) { return updateItem("file", id, body); }

// Renames, moves or does both in one request. The checks run before the first edit, so a refusal
// made here leaves the drive as it was.
Reply DriveStore::updateItem(std::string_view type, int64_t id, const json& body) {
    const bool isFolder = type == "folder";
    Update update;
    if (auto bad = readUpdate(body, isFolder ? "parent_id" : "folder_id", update)) return *bad;
    std::lock_guard lock(mutex_);
    Node* node = liveNode(type, id);
    if (node == nullptr) return Reply::refusal(404, isFolder ? "No such folder" : "No such file");
    Node* target = nullptr;
    if (update.parentId) {
        target = liveFolder(*update.parentId);
        if (target == nullptr) return Reply::refusal(404, "The target folder no longer exists");
    }
    const bool renames = update.name && *update.name != node->name;
    const bool moves = target != nullptr && node->parentId != target->id;
    // A request that asks for what already holds succeeds without a new cursor value, even on a
    // locked or view-only item. A client can thus repeat a request whose answer was lost.
    if (!renames && !moves) return Reply::json(200, {{"item", itemJSON(*node)}});
    if (isFolder && isAreaTop(node->id)) return Reply::refusal(403, "Top-level folders can't be renamed or moved");
    if (auto refused = refuseChange(*node)) return *refused;
    if (moves && target->access == "view") return Reply::refusal(403, "You can only view \"" + target->name + "\"");
    if (isFolder && moves && isInside(target->id, node->id)) return badRequest("A folder can't be moved into itself");
    // The item must not have changed since the client's cursor, and for a move the target folder
    // itself must not have either. New files inside a folder don't hinder its rename, because they
    // leave its changedAt alone.
    if (update.knownCursor && (*update.knownCursor < node->changedAt || (moves && *update.knownCursor < target->movedAt))) {
        return staleRefusal();
    }
    // The parent is present here: only area tops lack one, and they were refused above.
    const int64_t destination = moves ? target->id : *node->parentId;
    const std::string newName = update.name.value_or(node->name);
    if (const Node* taken = liveChildNamed(destination, newName, node->id)) {
        return Reply::refusal(409, "\"" + newName + "\" already exists there", "exists", itemJSON(*taken));
    }
    placeLocked(*node, *node->parentId, newName);
    // In the rename branch bump must run before the item is turned into JSON, or the reply would
    // show the old update time. moveLocked does its own bump.
    Reply reply = moves ? moveLocked(*node, *target) : (bump(*node), Reply::json(200, {{"item", itemJSON(*node)}}));
    if (auto failed = commitLocked()) return *failed;
    return reply;
}

// Marks the node and its live descendants as deleted and keeps them in nodes_ with their versions,
// so the feed can report them. Permission checks and the commit are the caller's part. Locks are
// dropped with the items.
Reply DriveStore::deleteLocked(Node& node) {
    // Children first, so the folder's own deletion is the last change of the feed.
    auto items = subtree(node);
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        unindexLocked(**it);
        (*it)->deleted = true;
        (*it)->lockedBy.reset();
        bump(**it);
    }
    return Reply::json(204, nullptr);
}

Reply DriveStore::deleteFile(int64_t id, std::optional<int64_t> baseVersionId) {
    std::lock_guard lock(mutex_);
    Node* file = liveNode("file", id);
    if (file == nullptr) return Reply::refusal(404, "No such file");
    if (auto refused = refuseChange(*file)) return *refused;
    // Without a base version the file is deleted whatever its state. With one, it must still be
    // the current version, so a newer upload by someone else is not lost unseen; the reply carries
    // the file as it is now.
    if (baseVersionId && *baseVersionId != file->versions.back().id) {
        return Reply::refusal(409, "\"" + file->name + "\" changed since your copy", "changed", itemJSON(*file));
    }
    Reply reply = deleteLocked(*file);
    if (auto failed = commitLocked()) return *failed;
    return reply;
}

Reply DriveStore::deleteFolder(int64_t id, std::optional<int64_t> knownCursor) {
    std::lock_guard lock(mutex_);
    Node* folder = liveFolder(id);
    if (folder == nullptr) return Reply::refusal(404, "No such folder");
    if (isAreaTop(folder->id)) return Reply::refusal(403, "Top-level folders can't be deleted");
    // A single view-only or locked item below refuses the whole deletion, before anything was
    // marked.
    for (const Node* node : subtree(*folder)) {
        if (auto refused = refuseChange(*node)) return *refused;
    }
    // Here changes inside count as well, unlike for a rename, since the deletion would take along
    // items the client has not seen.
    if (knownCursor && *knownCursor < latestChangeBelow(*folder)) return staleRefusal();
    Reply reply = deleteLocked(*folder);
    if (auto failed = commitLocked()) return *failed;
    return reply;
}

// ---------------------------------------------------------------------------------------------
// Uploads

std::optional<Reply> DriveStore::checkUpload(const Upload& upload) {
    if (upload.fileId) {
        Node* file = liveNode("file", *upload.fileId);
        // A vanished file is a conflict with its own word "gone", so a client can tell it from a
        // wrong address and may upload its copy as a new file.
        if (file == nullptr) return Reply::refusal(409, "The file no longer exists", "gone");
        if (auto refused = refuseChange(*file)) return refused;
        if (upload.baseVersionId && *upload.baseVersionId != file->versions.back().id) {
            return Reply::refusal(409, "\"" + file->name + "\" changed since your copy", "changed", itemJSON(*file));
        }
        if (upload.knownCursor && *upload.knownCursor < file->changedAt) return staleRefusal();
        return std::nullopt;
    }
    Node* folder = liveFolder(*upload.folderId);
    if (folder == nullptr) return Reply::refusal(404, "The folder no longer exists");
    if (folder->access == "view") return Reply::refusal(403, "You can only view \"" + folder->name + "\"");
    if (upload.knownCursor && *upload.knownCursor < folder->movedAt) return staleRefusal();
    if (const Node* taken = liveChildNamed(folder->id, *upload.name, 0)) {
        return Reply::refusal(409, "\"" + *upload.name + "\" already exists in \"" + folder->name + "\"", "exists", itemJSON(*taken));
    }
    return std::nullopt;
}

// Checks the announced content completely, notes the upload and answers with the chunks the store
// doesn't have yet. Content already stored, in whichever file, needn't be sent again.
Reply DriveStore::startUpload(const json& body) {
    if (!body.is_object()) return badRequest("The body must be a JSON object");
    Upload upload;
    std::optional<int64_t> size;
    std::optional<std::string> device;
    if (!readInteger(body, "size", size) || !size || *size < 0) return badRequest("size must be a byte count");
    if (!readInteger(body, "file_id", upload.fileId)) return badRequest("file_id must be a file id");
    if (!readInteger(body, "folder_id", upload.folderId)) return badRequest("folder_id must be a folder id");
    if (!readText(body, "name", upload.name)) return badRequest("name must be text");
    if (!readInteger(body, "base_version_id", upload.baseVersionId)) return badRequest("base_version_id must be a version id");
    if (!readInteger(body, "known_cursor", upload.knownCursor)) return badRequest("known_cursor must be an integer");
    if (!readText(body, "mime", upload.mime)) return badRequest("mime must be text");
    if (!readText(body, "device", device)) return badRequest("device must be text");
    if (body.contains("strict") && !body["strict"].is_boolean()) return badRequest("strict must be true or false");
    // The two forms exclude each other: file_id alone adds a version, folder_id with name creates
    // a file. file_id with a name is refused, and so is folder_id without one.
    if (upload.fileId ? (upload.folderId || upload.name) : !(upload.folderId && upload.name)) {
        return badRequest("Give either file_id, or folder_id and name");
    }
    if (upload.name) {
        std::string error;
        auto normal = normalizedName(*upload.name, error);
        if (!normal) return badRequest(error);
        upload.name = std::move(normal);
    }
    const auto chunkList = body.find("chunks");
    if (chunkList == body.end() || !chunkList->is_array()) return badRequest("chunks must be a list");
    int64_t total = 0;
    for (size_t i = 0; i < chunkList->size(); ++i) {
        const json& chunk = (*chunkList)[i];
        if (!chunk.is_object()) return badRequest("Each chunk is an object with index, hash and size");
        std::optional<int64_t> index, chunkSize;
        std::optional<std::string> hash;
        if (!readInteger(chunk, "index", index) || !readInteger(chunk, "size", chunkSize) || !readText(chunk, "hash", hash) ||
            !index || !chunkSize || !hash) {
            return badRequest("Each chunk is an object with index, hash and size");
        }
        if (*index != static_cast<int64_t>(i)) return badRequest("Chunks must be listed in index order from 0");
        if (!isHexDigest(*hash)) return badRequest("A chunk hash is 64 lower-case hexadecimal digits");
        const bool last = i + 1 == chunkList->size();
        // Chunks except the last must have the full length, and none may be empty. With a chunk
        // length of 4, a size of 10 must be listed as 4, 4, 2 and a size of 8 as 4, 4. An empty
        // file has an empty list and size 0.
        if (*chunkSize < 1 || *chunkSize > chunkSize_ || (!last && *chunkSize != chunkSize_)) {
            return badRequest("Chunks must be cut at " + std::to_string(chunkSize_) + " bytes");
        }
        total += *chunkSize;
        upload.pieces.push_back({*hash, *chunkSize});
    }
    if (total != *size) return badRequest("The chunk sizes don't add up to size");
    upload.size = *size;

    std::lock_guard lock(mutex_);
    if (auto refused = checkUpload(upload)) return *refused;
    json missing = json::array();
    // Reports positions in the list, not hashes. If the same missing content occurs twice, both
    // positions are listed.
    for (size_t i = 0; i < upload.pieces.size(); ++i) {
        if (!chunks_->has(upload.pieces[i].hash)) missing.push_back(i);
    }
    const std::string id = "up-" + randomHex(16);
    // Kept in memory only: after a restart the id is unknown and the client starts again, though
    // chunks already stored don't have to be sent a second time.
    uploads_[id] = std::move(upload);
    return Reply::json(200, {{"upload_id", id}, {"missing", missing}});
}

Reply DriveStore::putChunk(const std::string& uploadId, int64_t index, std::string_view bytes) {
    Piece expected;
    {
        // Takes what it needs and releases the lock, so hashing and writing one chunk does not
        // hold up others.
        std::lock_guard lock(mutex_);
        const auto it = uploads_.find(uploadId);
        if (it == uploads_.end()) return Reply::refusal(404, "No such upload");
        if (index < 0 || index >= static_cast<int64_t>(it->second.pieces.size())) return Reply::refusal(404, "No such chunk in this upload");
        expected = it->second.pieces[static_cast<size_t>(index)];
    }
    if (static_cast<int64_t>(bytes.size()) != expected.size) {
        return badRequest("Chunk " + std::to_string(index) + " must be " + std::to_string(expected.size) + " bytes, not " +
                          std::to_string(bytes.size()));
    }
    // Checked before storing, because the store files content under this hash and later uploads
    // rely on it without sending the bytes.
    if (sha256Hex(bytes) != expected.hash) return badRequest("Chunk " + std::to_string(index) + " doesn't match its hash");
    if (auto failure = chunks_->put(expected.hash, bytes)) return Reply::refusal(500, *failure);
    return Reply::json(204, nullptr);
}

// Turns the announced pieces into a file version. Missing chunks answer 400 and keep the upload,
// so the client can send them and call again. A refusal by checkUpload ends the upload, as its
// conditions no longer hold and a new one must be started.
Reply DriveStore::completeUpload(const std::string& uploadId) {
    std::lock_guard lock(mutex_);
    const auto it = uploads_.find(uploadId);
    if (it == uploads_.end()) return Reply::refusal(404, "No such upload");
    Upload& upload = it->second;
    std::string missing;
    for (size_t i = 0; i < upload.pieces.size(); ++i) {
        if (!chunks_->has(upload.pieces[i].hash)) missing += (missing.empty() ? "" : ", ") + std::to_string(i);
    }
    if (!missing.empty()) return badRequest("Chunks still missing: " + missing);
    if (auto refused = checkUpload(upload)) {
        uploads_.erase(it);
        return *refused;
    }
    Reply reply;
    if (upload.fileId) {
        // Not tested for null: checkUpload found the file a moment ago under the same lock. The
        // same goes for the folder in the other branch.
        Node& file = *liveNode("file", *upload.fileId);
        addVersionLocked(file, std::move(upload.pieces), upload.size);
        if (upload.mime) file.mime = *upload.mime;
        bump(file);
        if (auto failed = commitLocked()) return *failed;
        reply = Reply::json(200, {{"file", itemJSON(file)}});
    } else {
        Node& file = createFileLocked(*liveFolder(*upload.folderId), *upload.name, std::move(upload.pieces), upload.size,
                                      upload.mime);
        if (auto failed = commitLocked()) return *failed;
        reply = Reply::json(200, {{"file", itemJSON(file)}});
    }
    uploads_.erase(it);
    return reply;
}

bool DriveStore::wipePending() const {
    std::lock_guard lock(mutex_);
    return wipeRequested_;
}

Reply DriveStore::wipeConfirmed() {
    std::lock_guard lock(mutex_);
    // Counts one confirmation per request for a wipe. A repeated or unasked confirmation still
    // answers 204 but changes nothing.
    if (wipeRequested_) {
        wipeRequested_ = false;
        ++wipeConfirmations_;
        if (auto failed = commitLocked()) return *failed;
    }
    return Reply::json(204, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Someone else

Reply DriveStore::adminCreateFolder(int64_t parentId, std::string_view name) {
    // The admin operations act as another person, so they don't ask refuseChange or look at a
    // known cursor. Names must still be valid and free, and the changes reach the feed in the same
    // way.
    std::string error;
    const auto normal = normalizedName(name, error);
    if (!normal) return badRequest(error);
    std::lock_guard lock(mutex_);
    Node* parent = liveFolder(parentId);
    if (parent == nullptr) return Reply::refusal(404, "No such folder");
    if (liveChildNamed(parentId, *normal, 0)) return Reply::refusal(409, "\"" + *normal + "\" already exists", "exists");
    Node& folder = addNode("folder", *parent, *normal);
    if (auto failed = commitLocked()) return *failed;
    return Reply::json(201, {{"item", itemJSON(folder)}});
}

Reply DriveStore::adminCreateFile(int64_t folderId, std::string_view name, const Content& content,
                                  std::optional<std::string> mime) {
    std::string error;
    const auto normal = normalizedName(name, error);
    if (!normal) return badRequest(error);
    {
        // A first look, to avoid storing content for a folder that doesn't exist. The lock is
        // released while the content is written, so folder and name are checked again below.
        std::lock_guard lock(mutex_);
        if (liveFolder(folderId) == nullptr) return Reply::refusal(404, "No such folder");
    }
    auto pieces = storeContent(content, error);
    if (!pieces) return Reply::refusal(500, error);
    int64_t size = 0;
    for (const auto& piece : *pieces) size += piece.size;
    std::lock_guard lock(mutex_);
    Node* folder = liveFolder(folderId);
    if (folder == nullptr) return Reply::refusal(404, "No such folder");
    if (liveChildNamed(folderId, *normal, 0)) return Reply::refusal(409, "\"" + *normal + "\" already exists", "exists");
    Node& file = createFileLocked(*folder, *normal, std::move(*pieces), size, std::move(mime));
    if (auto failed = commitLocked()) return *failed;
    return Reply::json(201, {{"item", itemJSON(file)}});
}

// Adds a version as if someone else had saved the file; a lock or view access does not prevent it.
// Name and type stay. With a base version the edit is refused when that is no longer the current
// one.
Reply DriveStore::adminEditFile(int64_t fileId, const Content& content, std::optional<int64_t> baseVersionId) {
    std::string error;
    auto pieces = storeContent(content, error);
    if (!pieces) return Reply::refusal(500, error);
    int64_t size = 0;
    for (const auto& piece : *pieces) size += piece.size;
    std::lock_guard lock(mutex_);
    Node* file = liveNode("file", fileId);
    if (file == nullptr) return Reply::refusal(404, "No such file");
    if (baseVersionId && *baseVersionId != file->versions.back().id)
        return Reply::refusal(409, "\"" + file->name + "\" changed since your copy", "changed", itemJSON(*file));
    addVersionLocked(*file, std::move(*pieces), size);
    bump(*file);
    if (auto failed = commitLocked()) return *failed;
    return Reply::json(200, {{"item", itemJSON(*file)}});
}

Reply DriveStore::adminRename(std::string_view type, int64_t id, std::string_view name) {
    std::string error;
    const auto normal = normalizedName(name, error);
    if (!normal) return badRequest(error);
    std::lock_guard lock(mutex_);
    Node* node = liveNode(type, id);
    if (node == nullptr) return Reply::refusal(404, "No such item");
    if (node->parentId && liveChildNamed(*node->parentId, *normal, id)) {
        return Reply::refusal(409, "\"" + *normal + "\" already exists", "exists");
    }
    // An area top can be renamed here, though not through updateFolder. It has no parent and no
    // index entry, so only its name changes.
    if (node->parentId) placeLocked(*node, *node->parentId, *normal);
    else node->name = *normal;
    bump(*node);
    if (auto failed = commitLocked()) return *failed;
    return Reply::json(200, {{"item", itemJSON(*node)}});
}

Reply DriveStore::adminMove(std::string_view type, int64_t id, int64_t newParentId) {
    std::lock_guard lock(mutex_);
    Node* node = liveNode(type, id);
    Node* target = liveFolder(newParentId);
    if (node == nullptr || target == nullptr) return Reply::refusal(404, "No such item");
    // Checking the id alone is enough, as ids are shared by files and folders and area tops are
    // folders.
    if (isAreaTop(id)) return Reply::refusal(403, "Top-level folders stay where they are");
    if (node->parentId == newParentId) return Reply::json(200, {{"item", itemJSON(*node)}});
    if (liveChildNamed(newParentId, node->name, id)) return Reply::refusal(409, "\"" + node->name + "\" already exists", "exists");
    Reply reply = moveLocked(*node, *target);
    if (auto failed = commitLocked()) return *failed;
    return reply;
}

Reply DriveStore::adminDelete(std::string_view type, int64_t id) {
    std::lock_guard lock(mutex_);
    Node* node = liveNode(type, id);
    if (node == nullptr) return Reply::refusal(404, "No such item");
    if (isAreaTop(id)) return Reply::refusal(403, "Remove the area instead");
    Reply reply = deleteLocked(*node);
    if (auto failed = commitLocked()) return *failed;
    return reply;
}

Reply DriveStore::adminLock(int64_t fileId, std::optional<PersonRecord> by) {
    std::lock_guard lock(mutex_);
    Node* file = liveNode("file", fileId);
    if (file == nullptr) return Reply::refusal(404, "No such file");
    // Same means both unlocked, or both locked by the same id; the name is not compared. Once both
    // sides are known to agree on being set, reading lockedBy is valid whenever `by` is. An
    // unchanged lock makes no feed entry.
    const bool same = by.has_value() == file->lockedBy.has_value() && (!by || by->id == file->lockedBy->id);
    if (!same) {
        file->lockedBy = std::move(by);
        bump(*file);
        if (auto failed = commitLocked()) return *failed;
    }
    return Reply::json(200, {{"item", itemJSON(*file)}});
}

// Sets the access of an item and of everything live below it, and later additions inherit it
// through addNode. "edit" is stored as absent, so both spellings compare equal and only items that
// really differ are bumped.
Reply DriveStore::adminSetAccess(std::string_view type, int64_t id, std::optional<std::string> access) {
    if (access == "edit") access.reset();
    if (access && *access != "view") return badRequest("access is \"view\", \"edit\" or null");
    std::lock_guard lock(mutex_);
    Node* node = liveNode(type, id);
    if (node == nullptr) return Reply::refusal(404, "No such item");
    for (Node* below : subtree(*node)) {
        if (below->access != access) {
            below->access = access;
            bump(*below);
        }
    }
    // Raised even if no item differed, so the access key in the next replies is a new one after
    // each successful call.
    ++accessGeneration_;
    if (auto failed = commitLocked()) return *failed;
    return Reply::json(200, {{"item", itemJSON(*node)}});
}

Reply DriveStore::adminAddProject(std::string_view name) {
    std::string error;
    const auto normal = normalizedName(name, error);
    if (!normal) return badRequest(error);
    std::lock_guard lock(mutex_);
    Node& top = addAreaLocked("project", *normal);
    if (auto failed = commitLocked()) return *failed;
    return Reply::json(201, {{"item", itemJSON(top)}});
}

Reply DriveStore::adminRemoveArea(int64_t folderId) {
    std::lock_guard lock(mutex_);
    const auto area = std::find_if(areas_.begin(), areas_.end(), [&](const Area& a) { return a.folderId == folderId; });
    Node* top = liveFolder(folderId);
    if (area == areas_.end() || top == nullptr) return Reply::refusal(404, "No such area");
    areas_.erase(area);
    // A removed area must not stay chosen as the drive area. The comparison is false when none is
    // chosen.
    if (driveFolderId_ == folderId) driveFolderId_.reset();
    // The folder and its content become deleted items in the feed, locked and view-only ones
    // included.
    deleteLocked(*top);
    if (auto failed = commitLocked()) return *failed;
    return Reply::json(204, nullptr);
}

// Chooses the area marked as "drive" in roots; null clears the choice. Choosing the present one
// again changes nothing.
Reply DriveStore::adminSetDriveArea(std::optional<int64_t> folderId) {
    std::lock_guard lock(mutex_);
    if (folderId && !isAreaTop(*folderId)) return Reply::refusal(404, "No such area");
    if (driveFolderId_ == folderId) return Reply::json(204, nullptr);
    const std::optional<int64_t> previous = driveFolderId_;
    driveFolderId_ = folderId;
    // The areas changed: move the cursor so that pollers look at the roots again.
    for (auto id : {previous, folderId}) {
        if (id) bump(nodes_.at(*id));
    }
    if (auto failed = commitLocked()) return *failed;
    return Reply::json(204, nullptr);
}

Reply DriveStore::requestWipe(bool requested) {
    std::lock_guard lock(mutex_);
    wipeRequested_ = requested;
    if (auto failed = commitLocked()) return *failed;
    return Reply::json(204, nullptr);
}

int64_t DriveStore::cursor() const {
    std::lock_guard lock(mutex_);
    return cursor_;
}

int64_t DriveStore::wipeConfirmations() const {
    std::lock_guard lock(mutex_);
    return wipeConfirmations_;
}

// Also answers for deleted items, with "deleted" true, where `item` would say 404. The type must
// match.
std::optional<json> DriveStore::snapshot(std::string_view type, int64_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.type != type) return std::nullopt;
    return itemJSON(it->second);
}

// Resolves a path such as Studio/Templates/Invoice Template.txt, whose first part names an area.
// Empty parts are skipped, so leading and doubled slashes do no harm. Parts are normalized like
// stored names, and one that is not a valid name finds nothing.
std::optional<json> DriveStore::find(std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> parts;
    std::string part;
    std::stringstream stream{std::string(path)};
    while (std::getline(stream, part, '/')) {
        if (part.empty()) continue;
        std::string error;
        auto normal = normalizedName(part, error);
        if (!normal) return std::nullopt;
        parts.push_back(*normal);
    }
    if (parts.empty()) return std::nullopt;
    const Node* at = nullptr;
    for (const auto& area : areas_) {
        const auto it = nodes_.find(area.folderId);
        if (it != nodes_.end() && !it->second.deleted && it->second.name == parts[0]) at = &it->second;
    }
    // A file in the middle of a path ends the search, as nothing is indexed below a file.
    for (size_t i = 1; at != nullptr && i < parts.size(); ++i) at = liveChildNamed(at->id, parts[i], 0);
    if (at == nullptr) return std::nullopt;
    return itemJSON(*at);
}

// Reads a whole version into memory, the latest if none is given, and also works for deleted
// files. Only the piece list is taken under the lock; nullopt stands for an unknown file or
// version, or pieces that cannot be read.
std::optional<std::string> DriveStore::contentOf(int64_t fileId, std::optional<int64_t> versionId) const {
    std::vector<Piece> pieces;
    {
        std::lock_guard lock(mutex_);
        const auto it = nodes_.find(fileId);
        if (it == nodes_.end() || it->second.type != "file") return std::nullopt;
        const auto& versions = it->second.versions;
        const auto version = versionId ? std::find_if(versions.begin(), versions.end(), [&](const Version& v) { return v.id == *versionId; })
                                       : versions.end() - 1;
        if (version == versions.end()) return std::nullopt;
        pieces = version->pieces;
    }
    PieceReader reader(*chunks_, std::move(pieces));
    std::string out;
    std::string buffer;
    while (static_cast<int64_t>(out.size()) < reader.size()) {
        // Asks for up to 1 MiB from where the output ends, so the length gathered so far doubles
        // as the read position.
        if (!reader.read(static_cast<int64_t>(out.size()), 1 << 20, buffer)) return std::nullopt;
        out += buffer;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Seed data

void DriveStore::seedLocked() {
    const auto folder = [&](int64_t parent, const char* name) -> int64_t {
        return addNode("folder", nodes_.at(parent), name).id;
    };
    const auto file = [&](int64_t parent, const char* name, const std::string& bytes) -> int64_t {
        std::string error;
        auto pieces = chunks_->putContent(bytes, chunkSize_, error);
        // 0 stands for a file that could not be stored. Seeding goes on without it, so steps that
        // use a file's id test for 0 first.
        if (!pieces) return 0;
        return createFileLocked(nodes_.at(parent), name, std::move(*pieces), static_cast<int64_t>(bytes.size()), std::nullopt).id;
    };
    const auto project = [&](const char* name) -> int64_t { return addAreaLocked("project", name).id; };

    const int64_t studio = areas_.front().folderId;
    file(studio, "Welcome.txt",
         "Welcome to the Studio folder.\nEverything here is shared with the whole studio.\n");
    file(studio, "Brand Guidelines.md", "# Brand guidelines\n\n- Use the full logo on light backgrounds.\n- Minimum size: 24 px.\n");
    file(studio, "Logo.png", makePng(64, 64, 0x3366cc));
    const int64_t budget = file(studio, "Budget 2024.csv", "quarter,amount\nQ1,12000\nQ2,14500\nQ3,13200\nQ4,15800\n");
    if (budget != 0) {
        // Set directly on the node, so the bump after it is needed to give the change its own
        // cursor value. The file then answers the user's changes with 423.
        nodes_.at(budget).lockedBy = kColleague;
        bump(nodes_.at(budget));
    }
    const int64_t templates = folder(studio, "Templates");
    file(templates, "Invoice Template.txt", "INVOICE\nClient:\nProject:\nAmount due:\n");

    const int64_t harbor = project("Harbor Renovation");
    const int64_t drawings = folder(harbor, "Drawings");
    const int64_t sitePlans = folder(drawings, "Site Plans");
    file(sitePlans, "Site Plan Notes.txt", "Keep the north access road clear during works.\n");
    const int64_t elevations = folder(drawings, "Elevations");
    file(elevations, "North Elevation.png", makePng(96, 64, 0x99aa44));
    const int64_t photos = folder(harbor, "Photos");
    file(photos, "Facade.png", makePng(80, 80, 0xcc7733));
    const int64_t contract = file(harbor, "Contract.txt", "Signed contract. Read only.\n");
    if (contract != 0) {
        // Limits this one file, not its folder, so a project with a mix of editable and view-only
        // items is there to try out. Deleting a folder that held it would be refused.
        nodes_.at(contract).access = "view";
        bump(nodes_.at(contract));
    }

    const int64_t orchard = project("Orchard Library");
    const int64_t meetings = folder(orchard, "Meetings");
    const int64_t year = folder(meetings, "2024");
    file(year, "Kickoff Minutes.txt", "Attendees: client, studio.\nDecisions: scope agreed.\n");
    file(year, "Review Minutes.txt", "Design review: reading room layout approved.\n");
    const int64_t research = folder(orchard, "Research");
    file(research, "Reading Room.png", makePng(120, 90, 0x44bb99));
    file(orchard, "README.txt", "Orchard Library: public library extension, 2024-2025.\n");
}

}  // namespace wendra::devserver
