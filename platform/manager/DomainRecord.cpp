/*
 * Checks a domain's texts before they are used as path components or as a plug-in path. One helper
 * holds the component rules and returns the tail of a sentence, which the callers complete with
 * the name of the field. Checks stop at the first problem, so an error names one fault even when
 * several fields are bad.
 */
#include "platform/manager/DomainRecord.h"

#include "platform/manager/ManagerErrors.h"
#include "common/Utf8.h"

namespace fp {

namespace {

// Both the identifier and the display name become single path components.
constexpr size_t kMaxComponentBytes = 200;

std::optional<std::string> componentProblem(const std::string& text) {
    if (text.empty()) return "is empty";
    if (text == "." || text == "..") return "is \"" + text + "\"";
    // Counts bytes, not characters: 100 two-byte characters fit, 101 do not.
    if (text.size() > kMaxComponentBytes) return "is longer than " + std::to_string(kMaxComponentBytes) + " bytes";
    if (!common::isValidUTF8(text)) return "is not UTF-8";
    // Unsigned, because bytes of multi-byte characters are 0x80 and up; as negative signed values
    // they would pass for control characters.
    for (unsigned char c : text) {
        if (c == '/') return "contains \"/\"";
        if (c < 0x20 || c == 0x7f) return "contains a control character";
    }
    return std::nullopt;
}

}  // namespace

Expected<void> validateIdentifier(const std::string& identifier) {
    if (auto problem = componentProblem(identifier)) return invalidValueError("The domain identifier " + *problem + ".");
    return {};
}

Expected<void> validateDomain(const DomainRecord& domain) {
    if (auto valid = validateIdentifier(domain.identifier); !valid) return valid;
    if (auto problem = componentProblem(domain.displayName)) return invalidValueError("The domain display name " + *problem + ".");
    if (domain.providerPath.empty() || domain.providerPath.front() != '/')
        return invalidValueError("The provider path \"" + domain.providerPath + "\" is not absolute.");
    if (!common::isValidUTF8(domain.providerPath) || domain.providerPath.find('\0') != std::string::npos)
        return invalidValueError("The provider path is not UTF-8 text.");
    return {};
}

}  // namespace fp
