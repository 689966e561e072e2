/*
 * Checks and canonicalises item names, and maps file extensions to MIME types. normalizedName sets
 * error at the first check that fails and returns the NFC text only when all of them passed.
 * mimeForName works independently from a fixed table and falls back to a generic type.
 */
#include "devserver/Names.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace wendra::devserver {

namespace {

// ICU's reading of UTF-8: overlong forms, surrogates and values past U+10FFFF are ill-formed.
bool isValidUTF8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT advances i past the sequence it read and makes c negative if that was
        // ill-formed.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> normalizedName(std::string_view name, std::string& error) {
    if (name.empty()) { error = "The name is empty"; return std::nullopt; }
    if (name == "." || name == "..") { error = "The name \"" + std::string(name) + "\" is reserved"; return std::nullopt; }
    // This has to come before the conversion below, since fromUTF8 replaces ill-formed bytes with
    // U+FFFD instead of failing.
    if (!isValidUTF8(name)) { error = "The name is not UTF-8 text"; return std::nullopt; }
    // Looking at single bytes is enough: in valid UTF-8, the bytes of a multi-byte character are
    // all 0x80 or above.
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' ) { error = "A name can't contain \"/\""; return std::nullopt; }
        if (u < 0x20 || u == 0x7f) { error = "A name can't contain control characters"; return std::nullopt; }
    }
    UErrorCode status = U_ZERO_ERROR;
    // ICU owns this shared instance; it must not be deleted.
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) { error = "Unicode normalisation is unavailable"; return std::nullopt; }
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    const icu::UnicodeString normal = nfc->normalize(source, status);
    if (U_FAILURE(status)) { error = "The name can't be normalised"; return std::nullopt; }
    std::string out;
    normal.toUTF8String(out);
    // The limit applies to the normalised bytes: "e" plus U+0301 comes in as 3 bytes and counts as
    // 2.
    if (out.size() > 255) { error = "The name is longer than 255 bytes"; return std::nullopt; }
    return out;
}

std::string mimeForName(std::string_view name) {
    static const std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
        {"txt", "text/plain"}, {"md", "text/markdown"}, {"csv", "text/csv"},
        {"json", "application/json"}, {"pdf", "application/pdf"}, {"png", "image/png"},
        {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"gif", "image/gif"},
        {"webp", "image/webp"}, {"heic", "image/heic"}, {"svg", "image/svg+xml"},
        {"zip", "application/zip"}, {"html", "text/html"}, {"mp4", "video/mp4"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    }};
    const auto dot = name.rfind('.');
    // Only the text after the last dot counts: "a.tar.gz" looks up "gz" and finds nothing, "a."
    // has no extension, and ".png" gives image/png.
    if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
    std::string extension(name.substr(dot + 1));
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [key, type] : kTypes) {
        if (key == extension) return std::string(type);
    }
    return "application/octet-stream";
}

}  // namespace wendra::devserver
