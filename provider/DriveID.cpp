/*
 * Converts between server items and the text identifiers the host stores, and works out which
 * container an item hangs under. What of() writes, parse() reads back: file 12 becomes "f:12" and
 * returns as type "file", id 12.
 */
#include "provider/DriveID.h"

#include "core/Decimal.h"
#include "core/DriveShared.h"

namespace wendra::DriveID {

std::optional<Parsed> parse(std::string_view identifier) {
    // Shorter text cannot hold a two-character prefix plus a digit; the check also keeps substr(2)
    // within range.
    if (identifier.size() < 3) return std::nullopt;
    auto id = parseDecimal(identifier.substr(2));
    if (!id) return std::nullopt;
    if (identifier.starts_with("d:")) return Parsed{"folder", *id};
    if (identifier.starts_with("f:")) return Parsed{"file", *id};
    return std::nullopt;
}

std::string of(const SyncItem& item) {
    return (item.isFolder() ? "d:" : "f:") + std::to_string(item.id);
}

std::string parentOf(const SyncItem& item) {
    if (item.parent_id) {
        // Must come first: children of the drive root would otherwise name its "d:" identifier
        // instead of the root container.
        if (auto root = DriveShared::driveRootId(); root && *root == *item.parent_id) return fp::kRootContainerItemIdentifier;
    }
    if (item.isFolder()) {
        if (!item.parent_id && !item.project_id) return fp::kRootContainerItemIdentifier;  // the Studio folder
        if (!item.parent_id) return projects;                                             // a project's top folder
        return "d:" + std::to_string(*item.parent_id);
    }
    return "d:" + std::to_string(item.parent_id.value_or(0));
}

}  // namespace wendra::DriveID
