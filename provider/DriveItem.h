// DriveItem: one item as the host sees it, either a server item (a SyncItem) or one of the two
// virtual folders (the drive's top level, "Projects"). Immutable and shared as DriveItemPtr,
// so the host may read it on any thread; userInfo reads the recent configuration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/WireModel.h"
#include "platform/framework/Item.h"

namespace wendra {

class DriveItem;
using DriveItemPtr = std::shared_ptr<const DriveItem>;

class DriveItem final : public fp::Item {
public:
    static DriveItemPtr make(SyncItem sync);
    // The two virtual folders, made once per process.
    static const DriveItemPtr& root();
    static const DriveItemPtr& projects();

    // The server version id a content version names, or absent ("folder", "v", not a number).
    static std::optional<int64_t> versionId(const fp::ItemVersion& version);

    const std::optional<SyncItem> sync;
    const std::optional<fp::ItemIdentifier> virtualIdentifier;
    const std::optional<std::string> virtualName;

    fp::ItemIdentifier itemIdentifier() const override;
    fp::ItemIdentifier parentItemIdentifier() const override;
    std::string filename() const override;
    fp::ItemCapabilities capabilities() const override;
    fp::ItemVersion itemVersion() const override;
    std::optional<fp::UTType> contentType() const override;
    std::optional<int64_t> documentSize() const override;
    std::optional<fp::Date> creationDate() const override;
    std::optional<fp::Date> contentModificationDate() const override;
    std::optional<fp::UserInfo> userInfo() const override;

    DriveItem(std::optional<SyncItem> sync, std::optional<fp::ItemIdentifier> virtualIdentifier,
              std::optional<std::string> virtualName);
};

// The text after the last "." of a file name, empty when there is none.
std::string pathExtension(std::string_view filename);

}  // namespace wendra
