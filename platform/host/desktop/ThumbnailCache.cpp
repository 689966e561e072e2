/*
 * Keeps a PNG per file URI under a root folder and tells from the text chunks inside it whether it
 * still pictures the file. On the way in, store and storeFailure stamp the subject into the PNG
 * with withTextChunks, make the folder, then replace the file at a path derived from the MD5 of
 * the URI. On the way back, holds and holdsFailure derive the same path, read the chunks with
 * textChunksOf and compare them as strings, so both sides must format a value alike. Between calls
 * only the files and the placeholder picture of failure records persist.
 */
#include "platform/host/desktop/ThumbnailCache.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "platform/host/desktop/ThumbnailImage.h"
#include "platform/manager/FileOps.h"

namespace fp::host {

namespace {

constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
// Thumbnails are small; anything larger in their place is not one of ours to keep.
constexpr size_t kMaxThumbnailBytes = size_t{8} << 20;
// These three share the Thumb:: prefix that withTextChunks strips from an incoming picture;
// kVersionKey does not, and relies on being written ahead of any older chunk of that name.
constexpr const char* kURIKey = "Thumb::URI";
constexpr const char* kMTimeKey = "Thumb::MTime";
constexpr const char* kSizeKey = "Thumb::Size";
// The contents a thumbnail written here shows, so that a new version replaces it even when
// the file's time stays the same.
constexpr const char* kVersionKey = "X-FileProvider-ContentVersion";

// The caller must have checked that four bytes follow `at`. Going through unsigned char keeps a
// byte of 0x80 or more from being sign-extended into the higher bits.
uint32_t readBigEndian(std::string_view bytes, size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void appendBigEndian(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// The views point into the PNG that was walked, so a Chunk must not outlive those bytes.
struct Chunk {
    std::string_view type;
    std::string_view data;
    std::string_view whole;  // length, type, data and CRC
};

// The chunks after the signature; absent when one does not fit the bytes.
std::optional<std::vector<Chunk>> chunksOf(std::string_view png) {
    if (png.substr(0, kSignature.size()) != kSignature) return std::nullopt;
    std::vector<Chunk> chunks;
    size_t at = kSignature.size();
    while (at < png.size()) {
        // 12 is the least a chunk takes: 4 bytes of length, 4 of type, 4 of CRC, with no data.
        if (png.size() - at < 12) return std::nullopt;
        const size_t length = readBigEndian(png, at);
        // Compared by subtraction, which the check above keeps from wrapping. An IHDR at offset 8
        // has length 13, so its whole is 25 bytes and the next chunk starts at 33. The CRC is
        // stepped over, not verified.
        if (length > png.size() - at - 12) return std::nullopt;
        chunks.push_back({png.substr(at + 4, 4), png.substr(at + 8, length), png.substr(at, length + 12)});
        at += length + 12;
    }
    return chunks;
}

// Keyword and text of a tEXt chunk's data; absent without the separating NUL.
std::optional<std::pair<std::string_view, std::string_view>> textOf(std::string_view data) {
    const size_t nul = data.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    return std::pair{data.substr(0, nul), data.substr(nul + 1)};
}

// The length field counts the data alone, hence the 4 taken off for the type, while the CRC covers
// type and data, hence a body that begins with the type. Keyword Thumb::Size with text 1234 gives
// 11 + 1 + 4 = 16 as the length, a body of 20 bytes and a chunk of 28.
void appendTextChunk(std::string& out, const std::string& keyword, const std::string& text) {
    std::string body = "tEXt";
    body += keyword;
    body.push_back('\0');
    body += text;
    appendBigEndian(out, static_cast<uint32_t>(body.size() - 4));
    out += body;
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    appendBigEndian(out, static_cast<uint32_t>(crc));
}

std::string hexOf(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Unsigned, so that bytes from 0x80 up index the digits with 8 to 15 and not with a negative
    // number.
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// 32 lower-case digits for MD5's 16 bytes; empty when OpenSSL does not compute the digest.
std::string md5Hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
    return hexOf(std::string_view(reinterpret_cast<const char*>(digest), length));
}

const char* folderOf(ThumbnailSize size) { return size == ThumbnailSize::normal ? "normal" : "large"; }

// The folder of failure records the desktop's thumbnail factory reads.
constexpr const char* kFailureFolder = "fail/gnome-thumbnail-factory";

// A read error and an absent result both come out as an empty map, so callers treat an unreadable
// thumbnail like one that is not there.
std::map<std::string, std::string> textsOfFile(const std::string& path) {
    const auto bytes = detail::readSmallFile(path, kMaxThumbnailBytes);
    if (!bytes || !*bytes) return {};
    return textChunksOf(**bytes);
}

}  // namespace

std::string fileUri(std::string_view absolutePath) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : absolutePath) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           (c != 0 && std::strchr("!$&'()*+,-./:=@_~", c) != nullptr);
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(digits[c >> 4]);
            uri.push_back(digits[c & 15]);
        }
    }
    return uri;
}

std::optional<std::string> withTextChunks(std::string_view png,
                                          const std::vector<std::pair<std::string, std::string>>& texts) {
    const auto chunks = chunksOf(png);
    // The size is tested first because front() and back() need a chunk to look at; two chunks at
    // least means that IHDR and IEND are different ones.
    if (!chunks || chunks->size() < 2 || chunks->front().type != "IHDR" || chunks->front().data.size() != 13 ||
        chunks->back().type != "IEND")
        return std::nullopt;
    std::string out(kSignature);
    out += chunks->front().whole;
    // The new chunks go before the picture's own, and textChunksOf keeps the first of each
    // keyword, so a stamped value wins over an older chunk of the same name that is copied below.
    for (const auto& [keyword, text] : texts) appendTextChunk(out, keyword, text);
    for (size_t i = 1; i < chunks->size(); ++i) {
        const Chunk& chunk = (*chunks)[i];
        // Only tEXt chunks whose keyword starts with Thumb:: are dropped, as they describe some
        // other file or time. Everything else is copied byte for byte with its CRC, including a
        // tEXt chunk without a NUL.
        if (chunk.type == "tEXt") {
            const auto text = textOf(chunk.data);
            if (text && text->first.substr(0, 7) == "Thumb::") continue;
        }
        out += chunk.whole;
    }
    return out;
}

std::map<std::string, std::string> textChunksOf(std::string_view png) {
    std::map<std::string, std::string> texts;
    if (png.substr(0, kSignature.size()) != kSignature) return texts;
    size_t at = kSignature.size();
    // `at` never passes the end, because each step was checked to fit, so the subtraction cannot
    // wrap. Unlike chunksOf, a chunk that does not fit ends the walk but keeps the texts found
    // before it.
    while (png.size() - at >= 12) {
        const size_t length = readBigEndian(png, at);
        if (length > png.size() - at - 12) break;
        if (png.substr(at + 4, 4) == "tEXt") {
            if (const auto text = textOf(png.substr(at + 8, length)))
                texts.emplace(std::string(text->first), std::string(text->second));
        }
        at += length + 12;
    }
    return texts;
}

std::string ThumbnailCache::defaultRoot(const std::string& home) {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const std::string base = cache && cache[0] == '/' ? std::string(cache) : home + "/.cache";
    return base + "/thumbnails";
}

std::string ThumbnailCache::pathOf(ThumbnailSize size, const std::string& uri) const {
    return root_ + "/" + folderOf(size) + "/" + md5Hex(uri) + ".png";
}

// Looks only at the file's type and never opens it, so this costs less than holds; stat follows a
// symbolic link to its target.
bool ThumbnailCache::pictures(ThumbnailSize size, const std::string& uri) const {
    struct stat st {};
    return ::stat(pathOf(size, uri).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ThumbnailCache::holds(ThumbnailSize size, const ThumbnailSubject& subject) const {
    const auto texts = textsOfFile(pathOf(size, subject.uri));
    if (texts.empty()) return false;
    // Values are compared as strings: a time of 1700 matches the text 1700, but not 1700.0 or
    // 01700.
    const auto is = [&](const char* key, const std::string& expected) {
        const auto it = texts.find(key);
        return it != texts.end() && it->second == expected;
    };
    // Size and version may be absent, so that a thumbnail another program wrote without them still
    // counts; when present they must agree. URI and time are required.
    const auto absentOr = [&](const char* key, const std::string& expected) {
        return texts.find(key) == texts.end() || is(key, expected);
    };
    return is(kURIKey, subject.uri) && is(kMTimeKey, std::to_string(subject.mtimeSeconds)) &&
           absentOr(kSizeKey, std::to_string(subject.size)) && absentOr(kVersionKey, hexOf(subject.contentVersion));
}

// Both refusals come before the first change on disk, so a result of false leaves an older
// thumbnail as it was. JPEG bytes fail at the stamping, which requires a PNG signature.
Expected<bool> ThumbnailCache::store(ThumbnailSize size, const ThumbnailSubject& subject, std::string_view png) const {
    // Thumb::Size first: a reader that stops once it has found the URI and the time has seen it.
    const auto stamped = withTextChunks(png, {{kSizeKey, std::to_string(subject.size)},
                                              {kURIKey, subject.uri},
                                              {kMTimeKey, std::to_string(subject.mtimeSeconds)},
                                              {kVersionKey, hexOf(subject.contentVersion)}});
    if (!stamped) return false;
    // Never more than the size asked: every file manager showing the folder decodes it.
    const auto dimensions = pictureDimensions(png);
    if (!dimensions || dimensions->width > pixelsOf(size) || dimensions->height > pixelsOf(size)) return false;
    if (auto made = detail::ensurePrivateDirectory(root_ + "/" + folderOf(size)); !made) return made.error();
    if (auto written = detail::replaceFileAtomically(pathOf(size, subject.uri), *stamped, detail::Durability::forReadersOnly);
        !written)
        return written.error();
    return true;
}

// No size takes part in the path, so one record stands for a file at normal and at large.
std::string ThumbnailCache::failurePathOf(const std::string& uri) const {
    return root_ + "/" + kFailureFolder + "/" + md5Hex(uri) + ".png";
}

// Size and version are not compared, since storeFailure writes neither; a new modification time
// alone makes the record lapse.
bool ThumbnailCache::holdsFailure(const ThumbnailSubject& subject) const {
    const auto texts = textsOfFile(failurePathOf(subject.uri));
    const auto is = [&](const char* key, const std::string& expected) {
        const auto it = texts.find(key);
        return it != texts.end() && it->second == expected;
    };
    return is(kURIKey, subject.uri) && is(kMTimeKey, std::to_string(subject.mtimeSeconds));
}

Expected<void> ThumbnailCache::storeFailure(const ThumbnailSubject& subject) const {
    // Made once, on the first call, and shared by later ones. When the image library gives
    // nothing, the string lacks a PNG signature, withTextChunks returns absent and the error below
    // is reported.
    static const std::string placeholder = placeholderPng();
    const auto stamped = withTextChunks(placeholder, {{kURIKey, subject.uri}, {kMTimeKey, std::to_string(subject.mtimeSeconds)}});
    if (!stamped) return fileWriteUnknownError("The image library made no picture.");
    if (auto made = detail::ensurePrivateDirectory(root_ + "/" + kFailureFolder); !made) return made.error();
    if (auto written = detail::replaceFileAtomically(failurePathOf(subject.uri), *stamped, detail::Durability::forReadersOnly);
        !written)
        return written.error();
    return {};
}

// False covers both no record and a record that could not be removed.
bool ThumbnailCache::forgetFailure(const std::string& uri) const { return ::unlink(failurePathOf(uri).c_str()) == 0; }

}  // namespace fp::host
