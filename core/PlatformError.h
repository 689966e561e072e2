// A platform error value as the system's frameworks report them: a domain, a numeric code
// and an optional user-facing description. Plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wendra {

struct PlatformError {
    std::string domain;
    int64_t code = 0;
    std::optional<std::string> localizedDescription;

    // The localized description, or the platform's generic text naming domain and code.
    std::string description() const;
    bool operator==(const PlatformError&) const = default;
};

inline constexpr const char* kWendraErrorDomain = "Wendra";
inline constexpr const char* kTransportErrorDomain = "CurlErrorDomain";

}  // namespace wendra
