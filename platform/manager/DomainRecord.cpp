#include "platform/manager/DomainRecord.h"

#include "platform/manager/ManagerErrors.h"

namespace fp {

namespace {

// Both the identifier and the display name become single path components.
constexpr size_t kMaxComponentBytes = 200;

std::optional<std::string> componentProblem(const std::string& text) {
    if (text.empty()) return "is empty";
    if (text == "." || text == "..") return "is \"" + text + "\"";
    if (text.size() > kMaxComponentBytes) return "is longer than " + std::to_string(kMaxComponentBytes) + " bytes";
    if (!isValidUTF8(text)) return "is not UTF-8";
    for (unsigned char c : text) {
        if (c == '/') return "contains \"/\"";
        if (c < 0x20 || c == 0x7f) return "contains a control character";
    }
    return std::nullopt;
}

}  // namespace

bool isValidUTF8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xe0) == 0xc0) { extra = 1; cp = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { extra = 2; cp = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { extra = 3; cp = c & 0x07; }
        else return false;
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;
        if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
        i += extra + 1;
    }
    return true;
}

Expected<void> validateIdentifier(const std::string& identifier) {
    if (auto problem = componentProblem(identifier)) return invalidValueError("The domain identifier " + *problem + ".");
    return {};
}

Expected<void> validateDomain(const DomainRecord& domain) {
    if (auto valid = validateIdentifier(domain.identifier); !valid) return valid;
    if (auto problem = componentProblem(domain.displayName)) return invalidValueError("The domain display name " + *problem + ".");
    if (domain.providerPath.empty() || domain.providerPath.front() != '/')
        return invalidValueError("The provider path \"" + domain.providerPath + "\" is not absolute.");
    if (!isValidUTF8(domain.providerPath) || domain.providerPath.find('\0') != std::string::npos)
        return invalidValueError("The provider path is not UTF-8 text.");
    return {};
}

}  // namespace fp
