#include "TransferErrors.h"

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

}  // namespace wendra
