// Where a chunk of a fingerprinted file starts. Pure function, any thread.
#pragma once

#include <cstdint>

#include "core/Result.h"

namespace wendra {

// chunkSize × index, or a clear error when that does not fit a signed 64-bit offset.
Result<int64_t> chunkOffset(int64_t index, int64_t chunkSize);

}  // namespace wendra
