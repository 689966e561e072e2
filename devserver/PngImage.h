// Real pictures for the reference server: small PNG images made in code (seed pictures), and
// thumbnails of stored pictures made with GdkPixbuf.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendra::devserver {

// A `width` x `height` RGB PNG with a diagonal gradient derived from `seed`.
std::string makePng(int width, int height, uint32_t seed);

// A PNG of the picture `image` (of MIME type `mime`) within `pixels` x `pixels`, its aspect
// kept, never larger than the picture itself; absent when the library cannot read it, or it
// has more than 100 million pixels.
std::optional<std::string> thumbnailOf(std::string_view image, const std::string& mime, int pixels);

}  // namespace wendra::devserver
