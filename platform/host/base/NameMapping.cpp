#include "platform/host/base/NameMapping.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "common/Utf8.h"

namespace fp::host {

namespace {

constexpr std::string_view kSlashLookAlike = "\xEF\xBC\x8F";  // U+FF0F FULLWIDTH SOLIDUS
constexpr std::string_view kNulLookAlike = "\xE2\x90\x80";    // U+2400 SYMBOL FOR NULL
constexpr std::string_view kDotLookAlike = "\xEF\xBC\x8E";    // U+FF0E FULLWIDTH FULL STOP
constexpr std::string_view kMark = "\xE2\x90\x9B";            // U+241B SYMBOL FOR ESCAPE
static_assert(kSlashLookAlike.size() == kNulLookAlike.size());

// The longest prefix of `text` that fits in `bytes` without cutting a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Splits at the last "." that is not the first character; the extension includes the dot.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > 32) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// Keeps the extension and as much of the base as fits, then "~" and 16 hex digits of the
// full name's hash so that distinct long names stay distinct.
std::string shorten(std::string_view name, std::string_view full) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016zx", std::hash<std::string_view>{}(full));
    auto [base, ext] = splitExtension(name);
    const size_t room = kMaxNameBytes - ext.size() - std::char_traits<char>::length(hash);
    return std::string(utf8Prefix(base, room)) + hash + std::string(ext);
}

}  // namespace

// A name Linux can hold is itself, whatever it holds (marks and look-alikes included), so a name
// typed here is the name the provider gets. Only what Linux refuses is stood in for: each "/"
// and NUL by the mark then its look-alike, the whole names "", "." and ".." by the mark then
// nothing or their look-alikes. A stand-in may equal a name the folder holds: the replica keeps
// the provider's name beside the shown one and gives the later of two a duplicate suffix.
std::string displayNameFor(std::string_view providerName) {
    std::string out;
    if (providerName.empty()) {
        out = kMark;
    } else if (providerName == "." || providerName == "..") {
        out = std::string(kMark) + std::string(kDotLookAlike);
        if (providerName == "..") out += kDotLookAlike;
    } else {
        out.reserve(providerName.size());
        for (const char c : providerName) {
            if (c == '/') out += std::string(kMark) + std::string(kSlashLookAlike);
            else if (c == '\0') out += std::string(kMark) + std::string(kNulLookAlike);
            else out += c;
        }
    }
    if (out.size() > kMaxNameBytes) return shorten(out, providerName);
    return out;
}

std::string providerNameFor(std::string_view displayName) { return std::string(displayName); }

bool isItemName(std::string_view displayName) {
    const std::string name = providerNameFor(displayName);
    return common::isValidUTF8(name) && std::none_of(name.begin(), name.end(), [](char c) {
               const auto u = static_cast<unsigned char>(c);
               return u < 0x20 || u == 0x7F;
           });
}

std::string withDuplicateSuffix(std::string_view name, int n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    auto [base, ext] = splitExtension(name);
    const size_t room = kMaxNameBytes - ext.size() - suffix.size();
    return std::string(utf8Prefix(base, room)) + suffix + std::string(ext);
}

}  // namespace fp::host
