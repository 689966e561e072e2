// Errors of the domain manager: codes of the file-provider and Cocoa domains and the
// factories that give each a user-facing description. Plain functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "platform/framework/Error.h"

namespace fp {

namespace ManagerErrorCode {
// kFileProviderErrorDomain
inline constexpr int64_t cannotSynchronize = -2005;
inline constexpr int64_t providerDomainNotFound = -2013;
// kCocoaErrorDomain
inline constexpr int64_t fileReadUnknown = 256;
inline constexpr int64_t fileReadCorruptFile = 259;
inline constexpr int64_t fileWriteUnknown = 512;
inline constexpr int64_t fileWriteInvalidFileName = 514;
}  // namespace ManagerErrorCode

// An error with kLocalizedDescriptionKey set to `description`.
Error describedError(const char* domain, int64_t code, std::string description);

// No registered domain has this identifier.
Error domainNotFoundError(const std::string& identifier);
// A file operation failed with `errnoValue`; `action` is e.g. "write", `path` the file.
Error fileSystemError(const std::string& action, const std::string& path, int errnoValue);
// A state file exists but cannot be understood.
Error corruptFileError(const std::string& path, const std::string& detail);
// A domain property or item identifier that cannot be stored or used as given.
Error invalidValueError(const std::string& detail);
// The host was reached but did not carry out the request.
Error hostError(const std::string& detail);

}  // namespace fp
