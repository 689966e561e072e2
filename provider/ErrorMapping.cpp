/*
 * Maps failures to host errors by testing the concrete type held in the Error: client failures go
 * through a table of kinds and HTTP statuses, the rest are rebuilt from domain, code and text. The
 * way back wraps a host error as a PlatformError, which fpError then unwraps.
 */
#include "provider/ErrorMapping.h"

#include <cerrno>

namespace wendra {

namespace {

fp::Error fromDriveAPIError(const DriveAPIError& e) {
    using Kind = DriveAPIError::Kind;
    switch (e.kind) {
    case Kind::network:
    case Kind::localChanged:
        return fp::serverUnreachableError();
    case Kind::notConfigured:
        return fp::notAuthenticatedError();
    case Kind::http:
        break;
    }
    // Tested ahead of the switch, where a stale refusal would otherwise be reported as a file name
    // collision like other 409s.
    if (e.status == 409 && e.conflict() == "stale") return fp::serverUnreachableError();
    switch (e.status) {
    case 426: return fp::serverUnreachableError();
    case 401:
    case 410: return fp::notAuthenticatedError();
    case 403: return fp::fileWriteNoPermissionError(e.text());
    case 404: return fp::noSuchItemError();
    case 409: return fp::filenameCollisionError();
    case 413: return fp::insufficientQuotaError();
    default: return fp::fileWriteUnknownError(e.text());
    }
}

}  // namespace

fp::Error fpError(const Error& error) {
    if (auto e = error.as<DriveAPIError>()) return fromDriveAPIError(*e);
    if (auto e = error.as<PlatformError>()) return fp::makeError(e->domain, e->code, e->localizedDescription.value_or(""));
    if (auto e = error.as<DecodingError>()) return fp::cocoaError(kCocoaCoderReadCorruptError, e->text());
    // Dereferenced without a check as the last remaining kind, so a kind added to Error needs its
    // own branch above.
    const auto& fs = *error.as<FileSystemError>();
    // A code of 0 would read as success in errno terms, so EIO replaces it.
    return fp::makeError(kPOSIXErrorDomain, fs.code != 0 ? fs.code : EIO, fs.text());
}

Error extensionError(const fp::Error& error) {
    PlatformError platform{error.domain, error.code, std::nullopt};
    // Of the user info, just the description is carried over.
    if (auto it = error.userInfo.find(fp::kLocalizedDescriptionKey); it != error.userInfo.end())
        platform.localizedDescription = it->second;
    return platform;
}

}  // namespace wendra
