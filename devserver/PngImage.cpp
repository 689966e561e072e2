/*
 * Two separate paths produce PNG bytes here. makePng lays out rows, deflates them with zlib and
 * wraps them in chunks itself, while thumbnailOf leaves decoding and encoding to GdkPixbuf. During
 * thumbnailOf's writes the loader calls sizePrepared, which picks the decoding size or rejects the
 * picture, and reports back through a Prepared on thumbnailOf's stack. The loader must be closed
 * before the decoded picture counts as complete.
 */
#include "devserver/PngImage.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

namespace wendra::devserver {

namespace {

void appendBigEndian(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// The length counts `data` alone, but the checksum covers the type and the data, so these two are
// joined first. `type` must hold at least four characters.
void appendChunk(std::string& out, const char* type, const std::string& data) {
    appendBigEndian(out, static_cast<uint32_t>(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    appendBigEndian(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string makePng(int width, int height, uint32_t seed) {
    const uint8_t r = static_cast<uint8_t>(seed);
    const uint8_t g = static_cast<uint8_t>(seed >> 8);
    const uint8_t b = static_cast<uint8_t>(seed >> 16);

    std::string raw;
    // One filter byte per row plus three bytes per pixel: 4 x 2 pixels take 2 * (1 + 12) = 26
    // bytes.
    raw.reserve(static_cast<size_t>(height) * (1 + 3 * static_cast<size_t>(width)));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter type: none
        for (int x = 0; x < width; ++x) {
            const int shade = (x + y) * 255 / (width + height);
            // Sums wrap around instead of saturating: r = 200 with shade = 100 gives 300, stored
            // as 44.
            raw.push_back(static_cast<char>((r + shade) & 0xff));
            raw.push_back(static_cast<char>((g + shade / 2) & 0xff));
            raw.push_back(static_cast<char>((b + 255 - shade) & 0xff));
        }
    }
    // Starts as the worst-case size; compress2 replaces it with the bytes really written, and only
    // those go into IDAT.
    uLongf packedLength = compressBound(static_cast<uLong>(raw.size()));
    std::vector<Bytef> packed(packedLength);
    compress2(packed.data(), &packedLength, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), Z_BEST_SPEED);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    appendBigEndian(header, static_cast<uint32_t>(width));
    appendBigEndian(header, static_cast<uint32_t>(height));
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", std::string(reinterpret_cast<const char*>(packed.data()), packedLength));
    appendChunk(png, "IEND", "");
    return png;
}

namespace {

constexpr int64_t kMaxPixels = 100'000'000;

struct Unref {
    void operator()(void* object) const { g_object_unref(object); }
};

// What the loader told of the picture before decoding it.
struct Prepared {
    int pixels = 0;
    bool tooLarge = false;
};

void sizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
    auto* prepared = static_cast<Prepared*>(data);
    // Widened before multiplying, since 50,000 x 50,000 overflows an int. Exactly 10,000 x 10,000
    // still passes.
    if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > kMaxPixels) {
        prepared->tooLarge = true;
        gdk_pixbuf_loader_set_size(loader, 1, 1);
        return;
    }
    // Formats that can (JPEG) decode straight at the size wanted.
    const double scale = std::min({1.0, static_cast<double>(prepared->pixels) / width, static_cast<double>(prepared->pixels) / height});
    gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * scale))),
                               std::max(1, static_cast<int>(std::lround(height * scale))));
}

}  // namespace

std::optional<std::string> thumbnailOf(std::string_view image, const std::string& mime, int pixels) {
    GError* error = nullptr;
    std::unique_ptr<GdkPixbufLoader, Unref> loader(gdk_pixbuf_loader_new_with_mime_type(mime.c_str(), &error));
    if (!loader) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    // At least 1, so that the clamps below keep a valid range.
    Prepared prepared{std::max(1, pixels)};
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(sizePrepared), &prepared);
    bool ok = true;
    constexpr size_t kPiece = 64 * 1024;
    // Fed in pieces so that a picture found too large stops the loop before the rest is passed on.
    for (size_t at = 0; ok && !prepared.tooLarge && at < image.size(); at += kPiece) {
        const auto piece = image.substr(at, kPiece);
        ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(piece.data()), piece.size(), &error);
    }
    if (error) g_error_free(std::exchange(error, nullptr));
    // Closed even after a failed write, as the loader must not be released open; a cut-off picture
    // may show only here.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!ok || !closed || prepared.tooLarge || !decoded) return std::nullopt;
    // Orientation can swap width and height, so both are read afterwards.
    std::unique_ptr<GdkPixbuf, Unref> upright(gdk_pixbuf_apply_embedded_orientation(decoded));
    if (!upright) return std::nullopt;
    const int width = gdk_pixbuf_get_width(upright.get());
    const int height = gdk_pixbuf_get_height(upright.get());
    const double scale = std::min({1.0, static_cast<double>(prepared.pixels) / width, static_cast<double>(prepared.pixels) / height});
    const int w = std::clamp(static_cast<int>(std::lround(width * scale)), 1, prepared.pixels);
    const int h = std::clamp(static_cast<int>(std::lround(height * scale)), 1, prepared.pixels);
    // 1000 x 500 within 256 becomes 256 x 128; a picture that already fits only gains a reference,
    // so each pointer releases its own.
    std::unique_ptr<GdkPixbuf, Unref> fitted(w == width && h == height ? GDK_PIXBUF(g_object_ref(upright.get()))
                                                                       : gdk_pixbuf_scale_simple(upright.get(), w, h, GDK_INTERP_BILINEAR));
    if (!fitted) return std::nullopt;
    gchar* buffer = nullptr;
    gsize length = 0;
    if (!gdk_pixbuf_save_to_buffer(fitted.get(), &buffer, &length, "png", &error, nullptr)) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    // Copied because GLib allocated the buffer and g_free must release it.
    std::string png(buffer, length);
    g_free(buffer);
    return png;
}

}  // namespace wendra::devserver
