/*
 * Builds error values and turns them into readable text. The named factories at the end pair a
 * fixed code with its domain and pass through one of two domain helpers to makeError, which alone
 * decides whether a description is stored. localizedDescription later reads that same user-info
 * entry, or composes a text from domain and code when it is absent.
 */
#include "platform/framework/Error.h"

namespace fp {

std::string Error::localizedDescription() const {
    // Presence decides, not content: an empty string put into userInfo directly is returned as it
    // is.
    if (auto it = userInfo.find(kLocalizedDescriptionKey); it != userInfo.end()) return it->second;
    // For example, notAuthenticatedError() without a description gives "(NSFileProviderErrorDomain
    // error -1000.)" at the end.
    return "The operation couldn’t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

Error makeError(std::string domain, int64_t code, std::string description) {
    Error error{std::move(domain), code, {}};
    // Storing an empty text would hide the generic sentence, since the lookup above stops at any
    // entry found.
    if (!description.empty()) error.userInfo.emplace(kLocalizedDescriptionKey, std::move(description));
    return error;
}

Error fileProviderError(int64_t code, std::string description) {
    return makeError(kFileProviderErrorDomain, code, std::move(description));
}

Error cocoaError(int64_t code, std::string description) {
    return makeError(kCocoaErrorDomain, code, std::move(description));
}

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
