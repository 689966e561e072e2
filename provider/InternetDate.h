// ISO 8601 internet date-times as the server writes them: full date, "T", time to whole
// seconds, and "Z" or a signed hours:minutes offset. Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace wendra {

// Absent for anything else, fractional seconds included.
std::optional<std::chrono::system_clock::time_point> parseInternetDate(std::string_view text);

}  // namespace wendra
