// ContentDigests: what a host learnt of a contents file while it was written, handed to the
// provider with the file so that the provider need not read it once more to fingerprint it.
// A plain value; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fp {

// The file the digests describe, as fstat showed it when they were complete. A provider that
// uses the digests reads the contents through a descriptor whose fstat shows the same values;
// when it does not, the file was replaced or changed since, and the provider hashes what it reads.
struct ContentIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;  // st_mtim in nanoseconds since the epoch

    bool operator==(const ContentIdentity&) const = default;
};

// SHA-256 of each consecutive block of `blockSize` bytes of the file, in lower-case
// hexadecimal, the last block shorter when the size is not a multiple (an empty file has none).
struct ContentDigests {
    int64_t blockSize = 0;
    std::vector<std::string> blocks;
    ContentIdentity identity;

    bool operator==(const ContentDigests&) const = default;
};

}  // namespace fp
