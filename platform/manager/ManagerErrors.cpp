/*
 * Builds the manager's errors through one helper, describedError, so that a factory only picks the
 * domain and code and words the message.
 */
#include "platform/manager/ManagerErrors.h"

#include <cstring>

namespace fp {

Error describedError(const char* domain, int64_t code, std::string description) {
    Error e;
    e.domain = domain;
    e.code = code;
    e.userInfo[kLocalizedDescriptionKey] = std::move(description);
    return e;
}

Error domainNotFoundError(const std::string& identifier) {
    return describedError(kFileProviderErrorDomain, ManagerErrorCode::providerDomainNotFound,
                          "The file provider domain \"" + identifier + "\" is not registered.");
}

// Takes errno as an argument, because the string work on the way here could overwrite the global.
Error fileSystemError(const std::string& action, const std::string& path, int errnoValue) {
    // Only the exact word "read" selects code 256; another action, "open" for instance, gets the
    // write code 512.
    const int64_t code = action == "read" ? ManagerErrorCode::fileReadUnknown : ManagerErrorCode::fileWriteUnknown;
    return describedError(kCocoaErrorDomain, code,
                          "Could not " + action + " " + path + ": " + std::strerror(errnoValue) + ".");
}

Error corruptFileError(const std::string& path, const std::string& detail) {
    return describedError(kCocoaErrorDomain, ManagerErrorCode::fileReadCorruptFile,
                          "The file " + path + " is corrupt (" + detail + ").");
}

Error invalidValueError(const std::string& detail) {
    // The detail becomes the whole message, without the framing text the other factories add.
    return describedError(kCocoaErrorDomain, ManagerErrorCode::fileWriteInvalidFileName, detail);
}

Error hostError(const std::string& detail) {
    return describedError(kFileProviderErrorDomain, ManagerErrorCode::cannotSynchronize,
                          "The file provider host could not take the request: " + detail);
}

}  // namespace fp
