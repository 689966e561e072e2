#include "provider/ErrorMapping.h"

#include <cerrno>

namespace wendra {

namespace {

fp::Error fromDriveAPIError(const DriveAPIError& e) {
    // Every error carries the client's own words (its text), so that whoever shows it to the
    // user says what happened rather than a domain and a code.
    using Kind = DriveAPIError::Kind;
    switch (e.kind) {
    case Kind::network:
    case Kind::localChanged:
        return fp::serverUnreachableError(e.text());
    case Kind::notConfigured:
        return fp::notAuthenticatedError(e.text());
    case Kind::http:
        break;
    }
    if (e.status == 409 && e.conflict() == "stale") return fp::serverUnreachableError(e.text());
    switch (e.status) {
    case 426: return fp::serverUnreachableError(e.text());
    case 401:
    case 410: return fp::notAuthenticatedError(e.text());
    case 403: return fp::fileWriteNoPermissionError(e.text());
    case 404: return fp::noSuchItemError(e.text());
    case 409: return fp::filenameCollisionError(e.text());
    case 413: return fp::insufficientQuotaError(e.text());
    default: return fp::fileWriteUnknownError(e.text());
    }
}

}  // namespace

fp::Error fpError(const Error& error) {
    if (auto e = error.as<DriveAPIError>()) return fromDriveAPIError(*e);
    if (auto e = error.as<PlatformError>()) return fp::makeError(e->domain, e->code, e->localizedDescription.value_or(""));
    if (auto e = error.as<DecodingError>()) return fp::cocoaError(kCocoaCoderReadCorruptError, e->text());
    const auto& fs = *error.as<FileSystemError>();
    return fp::makeError(kPOSIXErrorDomain, fs.code != 0 ? fs.code : EIO, fs.text());
}

Error extensionError(const fp::Error& error) {
    // Its words travel with it: those it was given, else the standard words of its code.
    return PlatformError{error.domain, error.code, error.localizedDescription()};
}

}  // namespace wendra
