#include "devserver/Names.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace wendra::devserver {

namespace {

bool isValidUTF8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xe0) == 0xc0) { extra = 1; cp = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { extra = 2; cp = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { extra = 3; cp = c & 0x07; }
        else return false;
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        static constexpr std::array<uint32_t, 4> kMinimum{0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> normalizedName(std::string_view name, std::string& error) {
    if (name.empty()) { error = "The name is empty"; return std::nullopt; }
    if (name == "." || name == "..") { error = "The name \"" + std::string(name) + "\" is reserved"; return std::nullopt; }
    if (!isValidUTF8(name)) { error = "The name is not UTF-8 text"; return std::nullopt; }
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' ) { error = "A name can't contain \"/\""; return std::nullopt; }
        if (u < 0x20 || u == 0x7f) { error = "A name can't contain control characters"; return std::nullopt; }
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) { error = "Unicode normalisation is unavailable"; return std::nullopt; }
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    const icu::UnicodeString normal = nfc->normalize(source, status);
    if (U_FAILURE(status)) { error = "The name can't be normalised"; return std::nullopt; }
    std::string out;
    normal.toUTF8String(out);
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
    if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& [key, type] : kTypes) {
        if (key == extension) return std::string(type);
    }
    return "application/octet-stream";
}

}  // namespace wendra::devserver
