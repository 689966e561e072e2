// ThumbnailImage: a picture from the provider made fit for the desktop's thumbnail cache. It
// is read and scaled with GdkPixbuf (the library the desktop's own thumbnailers use), which
// is given only PNG and JPEG bytes, and only once their header says the picture is within
// kMaxSourcePixels: a small file can hold a picture of billions of pixels, and every file
// manager showing the folder would decode what is stored. Each picture comes out as a PNG
// within the size asked, its aspect kept, never larger than the source.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fp::host {

// The most pixels a source picture may have to be decoded (4096 x 4096: 64 MiB decoded).
inline constexpr int64_t kMaxSourcePixels = int64_t{4096} * 4096;

struct PictureDimensions {
    int64_t width = 0;
    int64_t height = 0;
};

// Width and height as a PNG's or a JPEG's header gives them; absent for anything else (or a
// header cut short).
std::optional<PictureDimensions> pictureDimensions(std::string_view bytes);

struct FittedPictures {
    // One PNG per size asked, in the order asked; empty when the picture was refused.
    std::vector<std::string> pngs;
    std::string refusal;  // why not, in words; empty when fitted
};

// The picture `bytes` within each of `sizes` x `sizes` pixels.
FittedPictures fitPicture(std::string_view bytes, const std::vector<int>& sizes);

// A 1 x 1 transparent PNG: the body of a failure record.
std::string placeholderPng();

}  // namespace fp::host
