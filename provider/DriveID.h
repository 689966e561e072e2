// DriveID: the text identifiers that name the drive's items to the host ("projects",
// "d:" + folder id, "f:" + file id, and the host's root container and working set).
// Pure functions; parentOf reads the recorded drive-root id through DriveShared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/WireModel.h"
#include "platform/framework/ItemIdentifier.h"

namespace wendra::DriveID {

// The virtual folder that holds one folder per project.
inline constexpr const char* projects = "projects";

struct Parsed {
    std::string type;  // "folder" or "file"
    int64_t id = 0;
    bool operator==(const Parsed&) const = default;
};

// The server type and id an identifier names; absent for "projects", the host's
// identifiers and anything this extension did not make.
std::optional<Parsed> parse(std::string_view identifier);
std::string of(const SyncItem& item);
std::string parentOf(const SyncItem& item);

}  // namespace wendra::DriveID
