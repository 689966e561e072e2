/*
 * Makes text printable on one log line by walking it one UTF-8 sequence at a time. Bytes that are
 * not well-formed and ASCII controls are escaped byte by byte, characters that could break or
 * reorder the line by code point, and the rest is copied.
 */
#include "platform/host/LogText.h"

#include <cstdint>
#include <cstdio>

namespace fp::host {

namespace {

// The length of the well-formed UTF-8 sequence `text` starts with, 0 when it is not one; its
// code point in `cp`.
size_t utf8Sequence(std::string_view text, uint32_t& cp) {
    // The text must not be empty; logLineText calls this only while bytes remain.
    const auto c = static_cast<unsigned char>(text[0]);
    size_t extra = 0;
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return 0;
    if (text.size() <= extra) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(text[k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms, surrogates and values beyond Unicode: C0 AF decodes to 0x2F, below
    // the two-byte minimum 0x80, so it yields 0.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return extra + 1;
}

// The highest match is 0x2069, so four hex digits suffice and the escape fits the caller's 8-byte
// buffer.
bool breaksOrReordersLines(uint32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string logLineText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char escaped[8];
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = 0;
        const size_t length = utf8Sequence(text.substr(i), cp);
        if (length == 0 || (length == 1 && (cp < 0x20 || cp == 0x7F))) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte == '\n') out += "\\n";
            else if (byte == '\r') out += "\\r";
            else if (byte == '\t') out += "\\t";
            else {
                std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
                out += escaped;
            }
            ++i;
            continue;
        }
        // Doubled so that a literal backslash followed by n differs from an escaped newline.
        if (cp == '\\') {
            out += "\\\\";
        } else if (breaksOrReordersLines(cp)) {
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(cp));
            out += escaped;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace fp::host
