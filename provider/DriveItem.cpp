/*
 * Answers the host's questions about an item by computing each attribute on demand from the three
 * fields set at construction. Most methods branch on `sync` first: when it is set, the server's
 * record decides, otherwise the virtual identifier and name are dereferenced unchecked, so an item
 * built without `sync` must carry both. Identifiers are delegated to DriveID. `capabilities` and
 * `userInfo` also read DriveShared when called, so their answers can change while the item itself
 * does not.
 */
#include "provider/DriveItem.h"

#include <algorithm>
#include <cctype>

#include "core/Decimal.h"
#include "provider/DriveID.h"
#include "core/DriveShared.h"
#include "provider/InternetDate.h"

namespace wendra {

namespace {

using fp::ItemCapabilities;

const ItemCapabilities kEditable = ItemCapabilities::reading | ItemCapabilities::writing |
                                   ItemCapabilities::reparenting | ItemCapabilities::renaming |
                                   ItemCapabilities::deleting;

// A folder with neither parent nor project is the account's Studio folder.
bool isStudio(const SyncItem& s) { return s.isFolder() && !s.parent_id && !s.project_id; }

std::string lowercased(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 become where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// Directories are cut off first so that a dot in one is not taken for the name's: "a.b/c" gives
// "", "x.tar.gz" gives "gz", ".profile" gives "profile" and "name." gives "". A non-empty result
// is always preceded by a dot, which conflictName relies on when it strips the extension.
std::string pathExtension(std::string_view filename) {
    const auto slash = filename.rfind('/');
    if (slash != std::string_view::npos) filename = filename.substr(slash + 1);
    const auto dot = filename.rfind('.');
    if (dot == std::string_view::npos) return {};
    return std::string(filename.substr(dot + 1));
}

DriveItem::DriveItem(std::optional<SyncItem> sync, std::optional<fp::ItemIdentifier> virtualIdentifier,
                     std::optional<std::string> virtualName)
    : sync(std::move(sync)), virtualIdentifier(std::move(virtualIdentifier)), virtualName(std::move(virtualName)) {}

DriveItemPtr DriveItem::make(SyncItem sync) {
    return std::make_shared<const DriveItem>(std::move(sync), std::nullopt, std::nullopt);
}

const DriveItemPtr& DriveItem::root() {
    static const DriveItemPtr item =
        std::make_shared<const DriveItem>(std::nullopt, fp::kRootContainerItemIdentifier, "Wendra Drive");
    return item;
}

const DriveItemPtr& DriveItem::projects() {
    static const DriveItemPtr item = std::make_shared<const DriveItem>(std::nullopt, DriveID::projects, "Projects");
    return item;
}

// Reverses what itemVersion writes for a file: version_id 42 becomes "42" and is read back as 42.
// Fetches use it to find the version the host already holds.
std::optional<int64_t> DriveItem::versionId(const fp::ItemVersion& version) {
    // Version bytes that are not UTF-8 cannot hold a decimal number either.
    return parseDecimal(version.contentVersion);
}

fp::ItemIdentifier DriveItem::itemIdentifier() const {
    return sync ? DriveID::of(*sync) : *virtualIdentifier;
}

// Both virtual folders answer the root container, so the root names itself as its own parent.
fp::ItemIdentifier DriveItem::parentItemIdentifier() const {
    return sync ? DriveID::parentOf(*sync) : fp::ItemIdentifier(fp::kRootContainerItemIdentifier);
}

std::string DriveItem::filename() const {
    if (!sync) return *virtualName;
    if (isStudio(*sync)) return "Studio";
    return sync->name.value_or("Untitled");
}

fp::ItemCapabilities DriveItem::capabilities() const {
    if (!sync) {
        // New items at the top level go into the folder of the area marked as the drive;
        // without one there is nowhere to put them.
        if (*virtualIdentifier == fp::kRootContainerItemIdentifier && DriveShared::driveRootId())
            return ItemCapabilities::reading | ItemCapabilities::writing;
        return ItemCapabilities::reading;
    }
    const SyncItem& s = *sync;
    // The order matters: view access wins over everything below, even for a folder. A folder
    // without a parent accepts new children but cannot be renamed, moved or deleted. A file with a
    // lock is read-only whoever holds it, as only the presence of locked_by is tested.
    if (s.access && *s.access == "view") return ItemCapabilities::reading;
    if (s.isFolder() && !s.parent_id) return ItemCapabilities::reading | ItemCapabilities::writing;
    if (s.isFolder()) return kEditable;
    if (s.locked_by) return ItemCapabilities::reading;
    return kEditable;
}

// Content and metadata change separately, so a rename or a lock does not look like new bytes.
// Version 42 of "a.pdf" in folder 7, unlocked and with no access given, yields "42" and
// "a.pdf|7|0|edit".
fp::ItemVersion DriveItem::itemVersion() const {
    if (!sync) return {"v", "v"};
    const SyncItem& s = *sync;
    std::string content = s.isFolder() ? "folder" : std::to_string(s.version_id.value_or(0));
    std::string metadata = s.name.value_or("") + "|" + std::to_string(s.parent_id.value_or(0)) + "|" +
                           std::to_string(s.locked_by ? s.locked_by->id : 0) + "|" + s.access.value_or("edit");
    return {std::move(content), std::move(metadata)};
}

std::optional<fp::UTType> DriveItem::contentType() const {
    if (!sync || sync->isFolder()) return fp::UTType::folder();
    if (auto type = fp::UTType::fromFilenameExtension(pathExtension(filename()), fp::UTType::data())) return type;
    return fp::UTType::data();
}

std::optional<int64_t> DriveItem::documentSize() const {
    if (!sync || sync->isFolder()) return std::nullopt;
    return sync->size.value_or(0);
}

// Serves as the modification date too. updated_at is used only when modified_at is absent, not
// when modified_at fails to parse.
std::optional<fp::Date> DriveItem::creationDate() const {
    if (!sync) return std::nullopt;
    const auto& text = sync->modified_at ? sync->modified_at : sync->updated_at;
    if (!text) return std::nullopt;
    return parseInternetDate(*text);
}

std::optional<fp::Date> DriveItem::contentModificationDate() const { return creationDate(); }

std::optional<fp::UserInfo> DriveItem::userInfo() const {
    if (!sync) return std::nullopt;
    const SyncItem& s = *sync;
    const bool file = !s.isFolder();
    // Lowercasing lets "Scan.PDF" count as markup like "scan.pdf".
    const std::string ext = lowercased(pathExtension(filename()));
    const bool markup = file && (ext == "pdf" || ext == "png" || ext == "jpg" || ext == "jpeg");
    // Without a recent configuration, or when it leaves the right unset, "manage" is false.
    const auto config = DriveShared::recentConfig();
    const bool manage = config && config->canManageAccess.value_or(false);
    fp::UserInfo info{{"item", true}, {"file", file}, {"locked", s.locked_by.has_value()}, {"markup", markup},
                      {"manage", manage}};
    // A copy this extension made to keep a conflicting edit carries the name conflictName gave
    // it; the host marks such items for the user.
    if (file && filename().find(" conflicted copy ") != std::string::npos) info["conflictCopy"] = true;
    return info;
}

}  // namespace wendra
