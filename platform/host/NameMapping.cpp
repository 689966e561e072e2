#include "platform/host/NameMapping.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "platform/manager/Utf8.h"

namespace fp::host {

namespace {

constexpr std::string_view kSlashLookAlike = "\xEF\xBC\x8F";  // U+FF0F FULLWIDTH SOLIDUS
constexpr std::string_view kNulLookAlike = "\xE2\x90\x80";    // U+2400 SYMBOL FOR NULL
constexpr std::string_view kDotLookAlike = "\xEF\xBC\x8E";    // U+FF0E FULLWIDTH FULL STOP
constexpr std::string_view kMark = "\xE2\x90\x9B";            // U+241B SYMBOL FOR ESCAPE
static_assert(kSlashLookAlike.size() == kNulLookAlike.size());

// How many marks `text` starts with.
size_t marksAt(std::string_view text) {
    size_t n = 0;
    while (text.substr(n * kMark.size(), kMark.size()) == kMark) ++n;
    return n;
}

std::string marks(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += kMark;
    return out;
}

// A whole name of `marks` marks then `tail`: its mark count, else absent.
std::optional<size_t> marksBefore(std::string_view name, std::string_view tail) {
    const size_t n = marksAt(name);
    if (name.size() != n * kMark.size() + tail.size() || name.substr(n * kMark.size()) != tail) return std::nullopt;
    return n;
}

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

// The two directions are exact inverses. A run of k marks before "/" is shown as 2k+1 marks
// before its look-alike, a run of k marks before a literal look-alike as 2k marks before it
// (NUL likewise), so a look-alike without a mark is always itself. The whole names "", "."
// and ".." are one mark, then nothing or their look-alikes; whole names made only of marks,
// or of one or more marks then "．" or "．．", take one mark more. Everything else is itself.
std::string displayNameFor(std::string_view providerName) {
    const std::string dot(kDotLookAlike), dots = dot + dot;
    std::string out;
    const size_t allMarks = marksAt(providerName);
    if (allMarks * kMark.size() == providerName.size()) {
        out = marks(allMarks + 1);
    } else if (providerName == "." || providerName == "..") {
        out = std::string(kMark) + (providerName == "." ? dot : dots);
    } else if (auto n = marksBefore(providerName, dot); n && *n > 0) {
        out = marks(*n + 1) + dot;
    } else if (auto m = marksBefore(providerName, dots); m && *m > 0) {
        out = marks(*m + 1) + dots;
    } else {
        out.reserve(providerName.size());
        for (size_t i = 0; i < providerName.size();) {
            const size_t run = marksAt(providerName.substr(i));
            const std::string_view rest = providerName.substr(i + run * kMark.size());
            if (!rest.empty() && rest[0] == '/') {
                out += marks(2 * run + 1) + std::string(kSlashLookAlike);
                i += run * kMark.size() + 1;
            } else if (!rest.empty() && rest[0] == '\0') {
                out += marks(2 * run + 1) + std::string(kNulLookAlike);
                i += run * kMark.size() + 1;
            } else if (rest.starts_with(kSlashLookAlike) || rest.starts_with(kNulLookAlike)) {
                out += marks(2 * run) + std::string(rest.substr(0, kSlashLookAlike.size()));
                i += run * kMark.size() + kSlashLookAlike.size();
            } else if (run > 0) {
                out += marks(run);
                i += run * kMark.size();
            } else {
                out += providerName[i++];
            }
        }
    }
    if (out.size() > kMaxNameBytes) return shorten(out, providerName);
    return out;
}

std::string providerNameFor(std::string_view displayName) {
    const std::string dot(kDotLookAlike), dots = dot + dot;
    const size_t allMarks = marksAt(displayName);
    if (allMarks > 0 && allMarks * kMark.size() == displayName.size()) return marks(allMarks - 1);
    for (const std::string& tail : {dot, dots}) {
        if (auto n = marksBefore(displayName, tail)) {
            if (*n == 0) return tail;
            if (*n == 1) return tail == dot ? "." : "..";
            return marks(*n - 1) + tail;
        }
    }
    std::string out;
    out.reserve(displayName.size());
    for (size_t i = 0; i < displayName.size();) {
        const size_t run = marksAt(displayName.substr(i));
        const std::string_view rest = displayName.substr(i + run * kMark.size());
        const bool slash = rest.starts_with(kSlashLookAlike), nul = rest.starts_with(kNulLookAlike);
        if (slash || nul) {
            out += marks(run / 2);
            if (run % 2 == 1) out += slash ? '/' : '\0';
            else out += slash ? kSlashLookAlike : kNulLookAlike;
            i += run * kMark.size() + kSlashLookAlike.size();
        } else if (run > 0) {
            out += marks(run);
            i += run * kMark.size();
        } else {
            out += displayName[i++];
        }
    }
    return out;
}

bool isItemName(std::string_view displayName) {
    const std::string name = providerNameFor(displayName);
    return isValidUTF8(name) && std::none_of(name.begin(), name.end(), [](char c) {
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
