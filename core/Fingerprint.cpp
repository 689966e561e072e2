// The fingerprint of a local file: SHA-256 per chunk, and the content hash over the
// concatenated hexadecimal chunk hashes.
#include <algorithm>
#include <memory>

#include "DriveAPI.h"
#include "FileHandle.h"
#include "Sha256.h"
#include "TransferErrors.h"

namespace wendra {

namespace {

// Chunks are hashed as they stream through this buffer, so memory stays bounded whatever
// chunk length the server announces.
constexpr int64_t kReadBufferSize = 256 << 10;

}  // namespace

Result<Fingerprint> DriveAPI::fingerprint(const std::filesystem::path& of, int64_t chunkSize) {
    if (chunkSize <= 0) return invalidChunkSizeError(chunkSize);
    auto file = FileHandle::openForReading(of);
    if (!file) return std::move(file).takeError();

    const auto bufferSize = static_cast<size_t>(std::min(chunkSize, kReadBufferSize));
    auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);

    Fingerprint result;
    result.chunkSize = chunkSize;
    Sha256 chunkHash;
    Sha256 contentHash;
    int64_t inChunk = 0;

    auto endChunk = [&] {
        Chunk chunk{static_cast<int64_t>(result.chunks.size()), chunkHash.finishHex(), inChunk};
        contentHash.update(chunk.hash);
        result.chunks.push_back(std::move(chunk));
        inChunk = 0;
    };

    for (;;) {
        const auto wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufferSize), chunkSize - inChunk));
        auto count = file->read(buffer.get(), wanted);
        if (!count) return std::move(count).takeError();
        if (*count == 0) break;
        chunkHash.update(buffer.get(), *count);
        inChunk += static_cast<int64_t>(*count);
        result.size += static_cast<int64_t>(*count);
        if (inChunk == chunkSize) endChunk();
    }
    if (inChunk > 0) endChunk();

    result.contentHash = contentHash.finishHex();
    return result;
}

}  // namespace wendra
