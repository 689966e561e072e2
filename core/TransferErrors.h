// The errors the content transfers raise themselves, beyond the client's and the file
// system's: domain "Wendra" values with fixed codes and texts, and the transport's own
// limits (silence, cancellation, reply length) in the transport's domain. Pure functions.
#pragma once

#include <cstdint>

#include "core/PlatformError.h"

namespace wendra {

inline constexpr int64_t kFingerprintMismatchCode = -1;
inline constexpr int64_t kInvalidChunkSizeCode = -2;
inline constexpr int64_t kChunkOffsetOverflowCode = -3;

// A download whose content does not hash to the expected content hash.
PlatformError fingerprintMismatchError();
// A chunk length of zero or less cannot cut a file into chunks.
PlatformError invalidChunkSizeError(int64_t chunkSize);
// A chunk whose byte offset is negative or does not fit a signed 64-bit integer.
PlatformError chunkOffsetOverflowError(int64_t index, int64_t chunkSize);

// An exchange of the same operation already waited out the server's silence.
PlatformError waitedOutError();
// The caller gave up on the operation.
PlatformError cancelledError();
// The reply body grew past what the exchange accepts.
PlatformError replyTooLongError(int64_t limit);

}  // namespace wendra
