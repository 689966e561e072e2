// Strict decimal integers: an optional sign and one or more ASCII digits within 64 bits,
// nothing else. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace wendra {

std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace wendra
