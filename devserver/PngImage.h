// Small real PNG images made in code: seed pictures and server-side thumbnails.
// Pure function, any thread.
#pragma once

#include <cstdint>
#include <string>

namespace wendra::devserver {

// A `width` x `height` RGB PNG with a diagonal gradient derived from `seed`.
std::string makePng(int width, int height, uint32_t seed);

}  // namespace wendra::devserver
