// The structure endpoints of the drive API: areas, listings, items, the change feed,
// thumbnails, and folder and file changes. Each is one exchange through request/get plus,
// for changes, the read-back of the changed item.
#include <string>

#include "core/DriveAPI.h"
#include "core/DriveShared.h"

namespace wendra {

namespace {

using nlohmann::json;

std::string decimal(int64_t value) { return std::to_string(value); }

// An absent value stays absent instead of turning into a number, as the optional query parameters
// need.
std::optional<std::string> decimal(std::optional<int64_t> value) {
    if (!value) return std::nullopt;
    return std::to_string(*value);
}

// The server answered 2xx but without the value the operation needs.
DriveAPIError missingValue() { return DriveAPIError::http(500); }

}  // namespace

// Besides returning the areas, this records the drive's root folder id in DriveShared.
Result<RootsResponse> DriveAPI::roots() {
    auto reply = get<RootsResponse>("/sync/roots");
    if (!reply) return reply;

    std::optional<int64_t> driveRoot;
    for (const Root& root : reply->roots) {
        // A root without the flag counts as not being the drive; the first flagged one wins.
        if (root.drive.value_or(false)) {
            driveRoot = root.folder.id;
            break;
        }
    }
    // Stored only when it differs. If no root is flagged, an empty id replaces the earlier one.
    if (DriveShared::driveRootId() != driveRoot) DriveShared::setDriveRootId(driveRoot);
    return reply;
}

// Returns the listing as one decoded value, whereas listChildren reads the same path through a
// file and hands items over in batches.
Result<ItemsResponse> DriveAPI::children(int64_t of) {
    return get<ItemsResponse>("/sync/folders/" + decimal(of) + "/children");
}

// The type goes into the path as given; the changes below pass "folder" or "file" to read an item
// back.
Result<SyncItem> DriveAPI::item(std::string_view type, int64_t id) {
    auto reply = get<ItemResponse>("/sync/items/" + std::string(type) + "/" + decimal(id));
    if (!reply) return std::move(reply).takeError();
    return std::move(reply->item);
}

Result<ChangesResponse> DriveAPI::changes(int64_t since) {
    // The page size is fixed: the change feed reports has_more for the rest.
    return get<ChangesResponse>("/sync/changes", {{"cursor", decimal(since)}, {"limit", "1000"}});
}

Result<std::optional<std::string>> DriveAPI::thumbnail(int64_t fileId, std::optional<int64_t> versionId, int64_t size) {
    auto reply = request("GET", "/files/" + decimal(fileId) + "/thumbnail",
                         {{"version", decimal(versionId)}, {"size", decimal(size)}});
    if (!reply) return std::move(reply).takeError();
    // An empty body is a success without a thumbnail, which callers can tell apart from an error.
    if (reply->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*reply));
}

// Takes two exchanges: the POST yields only the new id, and item() then fetches the full entry. An
// error from the second does not mean that the folder was not created.
Result<SyncItem> DriveAPI::createFolder(int64_t parentId, std::string_view name, std::optional<int64_t> knownCursor) {
    json body = {{"parent_id", parentId}, {"name", std::string(name)}};
    // Left out of the body when absent, not sent as null.
    if (knownCursor) body["known_cursor"] = *knownCursor;
    auto reply = request("POST", "/folders", {}, body);
    if (!reply) return std::move(reply).takeError();

    // Malformed JSON keeps the parser's own error, while valid JSON lacking an integer folder.id
    // becomes missingValue(). A reply of {"folder":{"id":12}} leads to item("folder", 12).
    auto parsed = parseJSON(*reply);
    if (!parsed) return std::move(parsed).takeError();
    const json& root = *parsed;
    if (!root.is_object()) return missingValue();
    auto folder = root.find("folder");
    if (folder == root.end() || !folder->is_object()) return missingValue();
    auto id = folder->find("id");
    if (id == folder->end()) return missingValue();
    auto folderId = jsonInteger(*id);
    if (!folderId) return missingValue();
    return item("folder", *folderId);
}

// Sends only the fields that are given, so a rename alone does not mention the parent. The PATCH
// reply's body is not read; the returned item comes from a second exchange, which can fail after
// the change was accepted.
Result<SyncItem> DriveAPI::updateFolder(int64_t id, std::optional<std::string> name, std::optional<int64_t> parentId,
                                        std::optional<int64_t> knownCursor) {
    // Starts as an object because a default json value is null: with no fields given, the body is
    // {}.
    json body = json::object();
    if (name) body["name"] = std::move(*name);
    if (parentId) body["parent_id"] = *parentId;
    if (knownCursor) body["known_cursor"] = *knownCursor;
    auto reply = request("PATCH", "/folders/" + decimal(id), {}, body);
    if (!reply) return std::move(reply).takeError();
    return item("folder", id);
}

// Works like updateFolder, except that the parent travels as folder_id.
Result<SyncItem> DriveAPI::updateFile(int64_t id, std::optional<std::string> name, std::optional<int64_t> folderId,
                                      std::optional<int64_t> knownCursor) {
    json body = json::object();
    if (name) body["name"] = std::move(*name);
    if (folderId) body["folder_id"] = *folderId;
    if (knownCursor) body["known_cursor"] = *knownCursor;
    auto reply = request("PATCH", "/files/" + decimal(id), {}, body);
    if (!reply) return std::move(reply).takeError();
    return item("file", id);
}

// The base version goes in the query, not in a body. Success is judged by the exchange alone, and
// nothing is read back since the item should be gone.
Result<void> DriveAPI::deleteFile(int64_t id, std::optional<int64_t> baseVersionId) {
    auto reply = request("DELETE", "/files/" + decimal(id), {{"base_version_id", decimal(baseVersionId)}});
    if (!reply) return std::move(reply).takeError();
    return {};
}

Result<void> DriveAPI::deleteFolder(int64_t id, std::optional<int64_t> knownCursor) {
    auto reply = request("DELETE", "/folders/" + decimal(id), {{"known_cursor", decimal(knownCursor)}});
    if (!reply) return std::move(reply).takeError();
    return {};
}

}  // namespace wendra
