/*
 * Builds error values and turns them into the sentence a user reads. Each named factory fixes one
 * code and goes through fileProviderError or cocoaError, which fix the domain, to makeError, which
 * stores the description if there is one. localizedDescription reads the result back, trying the
 * stored description, the standard words for the domain and code, the system's errno text and last
 * a general sentence. No state is shared between calls.
 */
#include "platform/framework/Error.h"

#include <cstring>

namespace fp {

namespace {

// The standard words of the codes this contract names, for an error that brings none of its
// own. A user reads these, so no domain or number appears in them (the code stays in the error).
const char* standardText(const std::string& domain, int64_t code) {
    // A code means something only within its domain, so the domain is compared first. Null tells
    // the caller that there are no standard words and that it should try its next source.
    if (domain == kFileProviderErrorDomain) {
        switch (code) {
        case FileProviderErrorCode::notAuthenticated: return "You need to sign in again.";
        case FileProviderErrorCode::filenameCollision: return "An item with this name already exists.";
        case FileProviderErrorCode::insufficientQuota: return "There is not enough space on the server.";
        case FileProviderErrorCode::serverUnreachable: return "The server cannot be reached.";
        case FileProviderErrorCode::noSuchItem: return "The item no longer exists.";
        case FileProviderErrorCode::deletionRejected: return "The deletion was refused.";
        default: return nullptr;
        }
    }
    if (domain == kCocoaErrorDomain) {
        switch (code) {
        case CocoaErrorCode::fileWriteUnknown: return "The file could not be saved.";
        case CocoaErrorCode::fileWriteNoPermission: return "You don't have permission to change this item.";
        case CocoaErrorCode::fileWriteOutOfSpace: return "There is not enough space on this computer.";
        case CocoaErrorCode::userCancelled: return "The operation was cancelled.";
        // The three loading failures share one sentence; callers that need to tell them apart use
        // the code.
        case CocoaErrorCode::executableRuntimeMismatch:
        case CocoaErrorCode::executableLoad:
        case CocoaErrorCode::executableLink: return "The provider's plug-in could not be loaded.";
        default: return nullptr;
        }
    }
    return nullptr;
}

}  // namespace

std::string Error::localizedDescription() const {
    // A stored description wins even when it is empty. makeError never stores an empty one, but
    // userInfo is public and can be filled directly.
    if (auto it = userInfo.find(kLocalizedDescriptionKey); it != userInfo.end()) return it->second;
    if (const char* text = standardText(domain, code)) return text;
    // The range check comes before the cast to int, so a large 64-bit code cannot be cut down to
    // some unrelated errno. Code 2 gives the text for ENOENT, while 0, negative codes and 4096 get
    // the general sentence below.
    if (domain == "NSPOSIXErrorDomain" && code > 0 && code < 4096) {
        char buffer[256];
        // The GNU strerror_r returns the text, in the buffer or a static one.
        return ::strerror_r(static_cast<int>(code), buffer, sizeof buffer);
    }
    return "The operation could not be completed.";
}

Error makeError(std::string domain, int64_t code, std::string description) {
    // The initialisers follow the member order of Error: domain, code, userInfo.
    Error error{std::move(domain), code, {}};
    // Leaving the key out is what lets the standard words show: serverUnreachableError() reads
    // "The server cannot be reached.", whereas a stored empty string would be returned as it is.
    if (!description.empty()) error.userInfo.emplace(kLocalizedDescriptionKey, std::move(description));
    return error;
}

Error fileProviderError(int64_t code, std::string description) {
    return makeError(kFileProviderErrorDomain, code, std::move(description));
}

Error cocoaError(int64_t code, std::string description) {
    return makeError(kCocoaErrorDomain, code, std::move(description));
}

// Called with no argument, each of these yields the standard words of its code; a given text
// replaces those words but leaves domain and code the same, so Error::is still matches.
Error notAuthenticatedError(std::string d) { return fileProviderError(FileProviderErrorCode::notAuthenticated, std::move(d)); }
Error filenameCollisionError(std::string d) { return fileProviderError(FileProviderErrorCode::filenameCollision, std::move(d)); }
Error insufficientQuotaError(std::string d) { return fileProviderError(FileProviderErrorCode::insufficientQuota, std::move(d)); }
Error serverUnreachableError(std::string d) { return fileProviderError(FileProviderErrorCode::serverUnreachable, std::move(d)); }
Error noSuchItemError(std::string d) { return fileProviderError(FileProviderErrorCode::noSuchItem, std::move(d)); }
Error deletionRejectedError(std::string d) { return fileProviderError(FileProviderErrorCode::deletionRejected, std::move(d)); }
Error fileWriteUnknownError(std::string d) { return cocoaError(CocoaErrorCode::fileWriteUnknown, std::move(d)); }
Error fileWriteNoPermissionError(std::string d) { return cocoaError(CocoaErrorCode::fileWriteNoPermission, std::move(d)); }
Error fileWriteOutOfSpaceError(std::string d) { return cocoaError(CocoaErrorCode::fileWriteOutOfSpace, std::move(d)); }
Error userCancelledError(std::string d) { return cocoaError(CocoaErrorCode::userCancelled, std::move(d)); }

}  // namespace fp
