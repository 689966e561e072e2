#include "provider/ErrorMapping.h"

#include <cerrno>

namespace wendra {

namespace {

// The client's text, which ends in a bare colon when the server gave no message (downloads
// never keep one): then a few words of what the status means come after it.
std::string wordsOf(const DriveAPIError& e) {
    std::string text = e.text();
    if (e.kind != DriveAPIError::Kind::http || text.size() < 2 || text.compare(text.size() - 2, 2, ": ") != 0) return text;
    switch (e.status) {
    case 401: return text + "sign in again";
    case 403: return text + "not allowed";
    case 404: return text + "not found";
    case 409: return text + "changed elsewhere";
    case 410: return text + "this computer was signed out";
    case 413: return text + "not enough space on the server";
    case 426: return text + "this version is too old for the server";
    default: return text + "the request was refused";
    }
}

fp::Error fromDriveAPIError(const DriveAPIError& e) {
    // Every error carries the client's own words (its text), so that whoever shows it to the
    // user says what happened rather than a domain and a code.
    using Kind = DriveAPIError::Kind;
    switch (e.kind) {
    case Kind::network:
    case Kind::localChanged:
        return fp::serverUnreachableError(wordsOf(e));
    case Kind::notConfigured:
        return fp::notAuthenticatedError(wordsOf(e));
    case Kind::http:
        break;
    }
    if (e.status == 409 && e.conflict() == "stale") return fp::serverUnreachableError(wordsOf(e));
    switch (e.status) {
    case 426: return fp::serverUnreachableError(wordsOf(e));
    case 401:
    case 410: return fp::notAuthenticatedError(wordsOf(e));
    case 403: return fp::fileWriteNoPermissionError(e.text());
    case 404: return fp::noSuchItemError(wordsOf(e));
    case 409: return fp::filenameCollisionError(wordsOf(e));
    case 413: return fp::insufficientQuotaError(wordsOf(e));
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
    // Its words travel with it: those it was given, else the standard words of its code.
    return PlatformError{error.domain, error.code, error.localizedDescription()};
}

}  // namespace wendra
