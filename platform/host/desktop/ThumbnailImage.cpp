/*
 * Turns PNG or JPEG bytes into small PNGs, doing the cheap checks before the costly work.
 * fitPicture reads the dimensions straight from the header, refuses too many pixels, checks that
 * the bytes reach the picture's end, and only then decodes once and scales that one source for
 * each size asked. A failure at any step ends with a reason in words and no pictures. The GLib
 * objects are held by owning pointers, so early returns release them.
 */
#include "platform/host/desktop/ThumbnailImage.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/host/desktop/ThumbnailCache.h"

namespace fp::host {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// The cast matters: a plain char holding 0xFF may be -1, and would no longer equal 0xFF once
// widened. Callers check the range first.
uint32_t byteAt(std::string_view bytes, size_t at) { return static_cast<unsigned char>(bytes[at]); }
uint32_t bigEndian16(std::string_view bytes, size_t at) { return (byteAt(bytes, at) << 8) | byteAt(bytes, at + 1); }
uint32_t bigEndian32(std::string_view bytes, size_t at) {
    return (bigEndian16(bytes, at) << 16) | bigEndian16(bytes, at + 2);
}

// substr shortens at the end of the bytes, so input under eight bytes simply compares unequal.
bool isPng(std::string_view bytes) { return bytes.substr(0, kPngSignature.size()) == kPngSignature; }
bool isJpeg(std::string_view bytes) { return bytes.size() >= 3 && bytes.substr(0, 3) == "\xFF\xD8\xFF"; }

// The frame header of a JPEG: markers are walked up to the first start of frame.
std::optional<PictureDimensions> jpegDimensions(std::string_view bytes) {
    // Starts past the two bytes of FF D8 that isJpeg matched. Every branch that goes on moves
    // forward by at least one byte, so the loop ends.
    size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if (byteAt(bytes, at) != 0xFF) return std::nullopt;
        const uint32_t marker = byteAt(bytes, at + 1);
        if (marker == 0xFF) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length follows
            at += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // image data before any frame
        const size_t length = bigEndian16(bytes, at + 2);
        // The length counts its own two bytes, so less than 2 is malformed. A segment at 2 with
        // length 16 puts the next marker at 2 + 2 + 16 = 20.
        if (length < 2) return std::nullopt;
        // C4, C8 and CC lie in the range of the frame markers but do not start a frame; reading
        // dimensions from them would give nonsense.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // Nine bytes are needed: marker 2, length 2, precision 1, height 2, width 2. Height is
            // stored before width, hence the swapped offsets.
            if (at + 9 > bytes.size() || length < 7) return std::nullopt;
            return PictureDimensions{bigEndian16(bytes, at + 7), bigEndian16(bytes, at + 5)};
        }
        at += 2 + length;
    }
    return std::nullopt;
}

// unique_ptr does not call its deleter on null, so g_object_unref only sees real objects.
struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, GObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

// Takes ownership of `error` and frees it; the caller must not use the pointer afterwards. A null
// error gives the other text.
std::string messageOf(GError* error, const char* otherwise) {
    std::unique_ptr<GError, ErrorFree> owned(error);
    return owned && owned->message ? owned->message : otherwise;
}

// Decodes with the one loader of the format the bytes are in; never another of the library's.
Pixbuf decode(std::string_view bytes, const char* format, std::string& why) {
    GError* error = nullptr;
    std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(gdk_pixbuf_loader_new_with_type(format, &error));
    if (!loader) {
        why = messageOf(error, "the image library cannot read it");
        return nullptr;
    }
    const bool wrote = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
    if (!wrote) {
        why = messageOf(error, "the picture cannot be read");
        // messageOf has freed the error, so the pointer is cleared.
        error = nullptr;
    }
    // Closed in every case, or the loader complains when it goes.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), wrote ? &error : nullptr);
    if (!wrote) return nullptr;
    if (!closed) {
        why = messageOf(error, "the picture is cut short");
        return nullptr;
    }
    // Borrowed from the loader, and complete only after the close above. The orientation call
    // returns a reference of its own, so the result outlives the loader.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf) {
        why = "the picture cannot be read";
        return nullptr;
    }
    // As a viewer shows it: a camera's picture turned upright.
    Pixbuf upright(gdk_pixbuf_apply_embedded_orientation(pixbuf));
    if (!upright) why = "the picture cannot be turned upright";
    return upright;
}

// The buffer belongs to GLib and is copied before g_free. The last nullptr ends the list of save
// options.
std::optional<std::string> encodePng(GdkPixbuf* pixbuf) {
    gchar* buffer = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &length, "png", &error, nullptr)) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    std::string png(buffer, length);
    g_free(buffer);
    return png;
}

}  // namespace

std::optional<PictureDimensions> pictureDimensions(std::string_view bytes) {
    if (isPng(bytes)) {
        // The header chunk comes first: its length, "IHDR", width, height.
        if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") return std::nullopt;
        return PictureDimensions{bigEndian32(bytes, 16), bigEndian32(bytes, 20)};
    }
    if (isJpeg(bytes)) return jpegDimensions(bytes);
    return std::nullopt;
}

FittedPictures fitPicture(std::string_view bytes, const std::vector<int>& sizes) {
    FittedPictures fitted;
    const auto dimensions = pictureDimensions(bytes);
    if (!dimensions) {
        fitted.refusal = "not a PNG or JPEG picture";
        return fitted;
    }
    // Divides because width times height can overflow 64 bits when a PNG header gives both near
    // 2^32. For 5000 x 4000, 16777216 / 4000 is 4194, less than 5000, so it is refused; 4096 x
    // 4096 just passes.
    if (dimensions->width <= 0 || dimensions->height <= 0 ||
        dimensions->width > kMaxSourcePixels / std::max<int64_t>(1, dimensions->height)) {
        fitted.refusal = "a picture of " + std::to_string(dimensions->width) + " x " +
                         std::to_string(dimensions->height) + " pixels is too large to make a thumbnail of";
        return fitted;
    }
    // The library makes what it can of a picture cut short; the rest would show as noise.
    const bool whole = isPng(bytes) ? withTextChunks(bytes, {}).has_value()
                                    : bytes.size() >= 4 && bytes.substr(bytes.size() - 2) == "\xFF\xD9";
    if (!whole) {
        fitted.refusal = "the picture is cut short";
        return fitted;
    }
    const Pixbuf source = decode(bytes, isPng(bytes) ? "png" : "jpeg", fitted.refusal);
    if (!source) return fitted;
    // Taken from the decoded picture and not from the header, since turning it upright may have
    // swapped width and height.
    const int width = gdk_pixbuf_get_width(source.get());
    const int height = gdk_pixbuf_get_height(source.get());
    for (const int size : sizes) {
        // The 1.0 keeps small pictures from being enlarged. 4000 x 3000 at 256 scales by 0.064 to
        // 256 x 192. 5000 x 10 at 128 would round to a height of 0, which the clamp raises to 1.
        // Each size must be at least 1, or the clamp's bounds cross.
        const double scale = std::min({1.0, static_cast<double>(size) / width, static_cast<double>(size) / height});
        const int w = std::clamp(static_cast<int>(std::lround(width * scale)), 1, size);
        const int h = std::clamp(static_cast<int>(std::lround(height * scale)), 1, size);
        // An unchanged size shares the source through an extra reference, which balances the unref
        // when `scaled` goes.
        Pixbuf scaled(w == width && h == height ? GDK_PIXBUF(g_object_ref(source.get()))
                                                : gdk_pixbuf_scale_simple(source.get(), w, h, GDK_INTERP_BILINEAR));
        auto png = scaled ? encodePng(scaled.get()) : std::nullopt;
        if (!png) {
            // All or nothing: callers match the PNGs to the sizes by position, so a partial list
            // is not handed out.
            fitted.pngs.clear();
            fitted.refusal = "the picture cannot be scaled";
            return fitted;
        }
        fitted.pngs.push_back(std::move(*png));
    }
    return fitted;
}

std::string placeholderPng() {
    const Pixbuf pixel(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 1, 1));
    if (!pixel) return {};
    // A new pixbuf's memory is not cleared, so the pixel is set to zero in all four channels,
    // alpha included.
    gdk_pixbuf_fill(pixel.get(), 0);
    return encodePng(pixel.get()).value_or("");
}

}  // namespace fp::host
