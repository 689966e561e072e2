// DriveConfig: the account record handed over by the companion app. A plain value; its
// `token` is a secret that is never logged, printed or put into an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/Result.h"

namespace wendra {

struct DriveConfig {
    std::string baseUrl;
    std::string token;
    std::string device;
    std::optional<std::string> accountName;
    std::optional<std::string> accountEmail;
    std::optional<std::string> menuKey;
    std::optional<bool> canManageAccess;
    std::optional<std::string> appVersion;

    bool operator==(const DriveConfig&) const = default;
};

Result<DriveConfig> decodeDriveConfig(std::string_view bytes);
// Compact JSON; absent optional fields are left out.
nlohmann::json encodeDriveConfig(const DriveConfig& config);

}  // namespace wendra
