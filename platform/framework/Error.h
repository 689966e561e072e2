// Error values reported across the file-provider boundary, modelled on domain/code/user-info errors.
// Plain value type: copyable, no shared state, safe to pass between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace fp {

inline constexpr const char* kFileProviderErrorDomain = "NSFileProviderErrorDomain";
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

// Codes in kFileProviderErrorDomain.
namespace FileProviderErrorCode {
inline constexpr int64_t notAuthenticated = -1000;
inline constexpr int64_t filenameCollision = -1001;
inline constexpr int64_t insufficientQuota = -1003;
inline constexpr int64_t serverUnreachable = -1004;
inline constexpr int64_t noSuchItem = -1005;
inline constexpr int64_t deletionRejected = -1006;
}  // namespace FileProviderErrorCode

// Codes in kCocoaErrorDomain.
namespace CocoaErrorCode {
inline constexpr int64_t fileWriteUnknown = 512;
inline constexpr int64_t fileWriteNoPermission = 513;
inline constexpr int64_t fileWriteOutOfSpace = 640;  // the local disk is full
inline constexpr int64_t userCancelled = 3072;
// Loading a plug-in: the library could not be loaded, lacks its entry point, or was built
// against another version of this contract.
inline constexpr int64_t executableRuntimeMismatch = 3586;
inline constexpr int64_t executableLoad = 3587;
inline constexpr int64_t executableLink = 3588;
}  // namespace CocoaErrorCode

struct Error {
    std::string domain;
    int64_t code = 0;
    std::map<std::string, std::string> userInfo;

    // The user-info description when present, else the standard words of the code ("The
    // server cannot be reached."), the system's text of an errno, or "The operation could not
    // be completed." Never a domain or a number: users read it.
    std::string localizedDescription() const;

    bool is(const std::string& d, int64_t c) const { return domain == d && code == c; }

    friend bool operator==(const Error&, const Error&) = default;
};

// Factories. An empty description leaves the user info without kLocalizedDescriptionKey.
Error makeError(std::string domain, int64_t code, std::string description = {});
Error fileProviderError(int64_t code, std::string description = {});
Error cocoaError(int64_t code, std::string description = {});

Error notAuthenticatedError(std::string description = {});
Error filenameCollisionError(std::string description = {});
Error insufficientQuotaError(std::string description = {});
Error serverUnreachableError(std::string description = {});
Error noSuchItemError(std::string description = {});
Error deletionRejectedError(std::string description = {});
Error fileWriteUnknownError(std::string description = {});
Error fileWriteNoPermissionError(std::string description = {});
Error fileWriteOutOfSpaceError(std::string description = {});
Error userCancelledError(std::string description = {});

}  // namespace fp
