/*
 * Copies text through one UTF-8 sequence at a time, as utf8Sequence measures it, and swaps
 * whatever could disturb a log line for a printable escape.
 */
#include "common/LogText.h"

#include <cstdint>
#include <cstdio>

#include "common/Utf8.h"

namespace common {

namespace {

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
        // Only the first byte of a malformed sequence is escaped, so decoding resumes at the next:
        // E2 41 gives \xE2, then A.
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
        // Doubled, so a backslash in the text cannot pass for an escape.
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

}  // namespace common
