/*
 * Gives a chunk's byte offset, turning a bad size, a negative index or a 64-bit overflow into an
 * error.
 */
#include "core/Chunking.h"

#include "core/TransferErrors.h"

namespace wendra {

Result<int64_t> chunkOffset(int64_t index, int64_t chunkSize) {
    if (chunkSize <= 0) return invalidChunkSizeError(chunkSize);
    int64_t offset = 0;
    if (index < 0 || __builtin_mul_overflow(chunkSize, index, &offset)) return chunkOffsetOverflowError(index, chunkSize);
    return offset;
}

}  // namespace wendra
