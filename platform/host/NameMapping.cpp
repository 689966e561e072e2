#include "host/NameMapping.h"

#include <cstdio>
#include <functional>

namespace fp::host {

namespace {

constexpr std::string_view kSlashLookAlike = "\xEF\xBC\x8F";  // U+FF0F FULLWIDTH SOLIDUS
constexpr std::string_view kNulLookAlike = "\xE2\x90\x80";    // U+2400 SYMBOL FOR NULL
constexpr std::string_view kDotLookAlike = "\xEF\xBC\x8E";    // U+FF0E FULLWIDTH FULL STOP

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

std::string displayNameFor(std::string_view providerName) {
    if (providerName.empty()) return std::string(kNulLookAlike);
    if (providerName == ".") return std::string(kDotLookAlike);
    if (providerName == "..") return std::string(kDotLookAlike) + std::string(kDotLookAlike);
    std::string out;
    out.reserve(providerName.size());
    for (char c : providerName) {
        if (c == '/') out += kSlashLookAlike;
        else if (c == '\0') out += kNulLookAlike;
        else out += c;
    }
    if (out.size() > kMaxNameBytes) return shorten(out, providerName);
    return out;
}

std::string providerNameFor(std::string_view displayName) {
    if (displayName == kNulLookAlike) return "";
    if (displayName == kDotLookAlike) return ".";
    if (displayName.size() == 2 * kDotLookAlike.size() && displayName.substr(0, kDotLookAlike.size()) == kDotLookAlike &&
        displayName.substr(kDotLookAlike.size()) == kDotLookAlike)
        return "..";
    std::string out;
    out.reserve(displayName.size());
    for (size_t i = 0; i < displayName.size();) {
        if (displayName.substr(i, kSlashLookAlike.size()) == kSlashLookAlike) {
            out += '/';
            i += kSlashLookAlike.size();
        } else if (displayName.substr(i, kNulLookAlike.size()) == kNulLookAlike) {
            out += '\0';
            i += kNulLookAlike.size();
        } else {
            out += displayName[i++];
        }
    }
    return out;
}

std::string withDuplicateSuffix(std::string_view name, int n) {
    const std::string suffix = " (" + std::to_string(n) + ")";
    auto [base, ext] = splitExtension(name);
    const size_t room = kMaxNameBytes - ext.size() - suffix.size();
    return std::string(utf8Prefix(base, room)) + suffix + std::string(ext);
}

}  // namespace fp::host
