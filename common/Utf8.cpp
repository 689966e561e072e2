/*
 * Decodes from the lead byte, which gives the length and the top bits, and validates by repeating
 * that until the text ends or a sequence fails.
 */
#include "common/Utf8.h"

namespace common {

size_t utf8Sequence(std::string_view text, uint32_t& cp) {
    if (text.empty()) return 0;
    const auto c = static_cast<unsigned char>(text[0]);
    size_t extra = 0;
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text stops here, before the loop could read past it.
    if (text.size() <= extra) return 0;
    for (size_t k = 1; k <= extra; ++k) {
        const auto cc = static_cast<unsigned char>(text[k]);
        if ((cc & 0xC0) != 0x80) return 0;
        // E2 82 AC runs 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0, below the two-byte minimum 0x80; cp has been overwritten even so.
    if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return extra + 1;
}

bool isValidUTF8(std::string_view text) {
    uint32_t cp = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8Sequence(text.substr(i), cp);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace common
