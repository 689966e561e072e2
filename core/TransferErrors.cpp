/*
 * Builds the error values of transfers in two domains. Fingerprint and chunk problems carry the
 * client's own codes under kWendraErrorDomain, while time-outs, cancellations and overlong replies
 * carry libcurl's codes under kTransportErrorDomain.
 */
#include "core/TransferErrors.h"

#include <curl/curl.h>

#include <string>

namespace wendra {

PlatformError fingerprintMismatchError() {
    return PlatformError{kWendraErrorDomain, kFingerprintMismatchCode, "Download didn't match its fingerprint"};
}

PlatformError invalidChunkSizeError(int64_t chunkSize) {
    return PlatformError{kWendraErrorDomain, kInvalidChunkSizeCode,
                         "Invalid chunk length " + std::to_string(chunkSize) + " (it must be at least 1 byte)"};
}

PlatformError chunkOffsetOverflowError(int64_t index, int64_t chunkSize) {
    return PlatformError{kWendraErrorDomain, kChunkOffsetOverflowCode,
                         "Chunk " + std::to_string(index) + " of length " + std::to_string(chunkSize) +
                             " lies beyond the largest possible file offset"};
}

// Uses the code libcurl gives a real time-out, so an exchange failed without waiting reports the
// same code.
PlatformError waitedOutError() {
    return PlatformError{kTransportErrorDomain, CURLE_OPERATION_TIMEDOUT, "The server did not answer in time"};
}

// This is libcurl's code for a transfer stopped by one of its callbacks.
PlatformError cancelledError() {
    return PlatformError{kTransportErrorDomain, CURLE_ABORTED_BY_CALLBACK, "The request was cancelled"};
}

PlatformError replyTooLongError(int64_t limit) {
    return PlatformError{kTransportErrorDomain, CURLE_FILESIZE_EXCEEDED,
                         "The server's reply is longer than " + std::to_string(limit) + " bytes"};
}

}  // namespace wendra
