// UTF-8 as the programs take it: well-formed sequences only, so no overlong form, surrogate
// or value past U+10FFFF. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common {

// The length of the well-formed sequence `text` starts with, 0 when it does not start with
// one (or is empty); its code point in `cp`.
size_t utf8Sequence(std::string_view text, uint32_t& cp);
// Whether `text` is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

}  // namespace common
