// The fingerprint of a local file: SHA-256 per chunk, and the content hash over the
// concatenated hexadecimal chunk hashes. Hashing is what a fingerprint costs (the file is
// usually in the page cache), so the chunks of a large file are hashed on several threads.
#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/Chunking.h"
#include "core/DriveAPI.h"
#include "core/FileHandle.h"
#include "core/Sha256.h"
#include "core/TransferErrors.h"

namespace wendra {

namespace {

// Chunks are hashed as they stream through this buffer, so memory stays bounded whatever
// chunk length the server announces.
constexpr int64_t kReadBufferSize = 256 << 10;
constexpr unsigned kMostHashers = 4;

struct ChunkDigest {
    std::string hash;
    int64_t size = 0;  // short only at the end of the file
};

// The chunk at `index`: read at its offset, or from the file's position when `positional` is
// false (chunks then come one after another, on one thread).
Result<ChunkDigest> hashChunk(FileHandle& file, int64_t index, int64_t chunkSize, bool positional, char* buffer,
                              size_t bufferSize) {
    auto offset = chunkOffset(index, chunkSize);
    if (!offset) return std::move(offset).takeError();
    Sha256 hash;
    ChunkDigest digest;
    while (digest.size < chunkSize) {
        const auto wanted = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bufferSize), chunkSize - digest.size));
        auto count = positional ? file.readAt(buffer, wanted, *offset + digest.size) : file.read(buffer, wanted);
        if (!count) return std::move(count).takeError();
        hash.update(buffer, *count);
        digest.size += static_cast<int64_t>(*count);
        if (*count < wanted) break;
    }
    digest.hash = hash.finishHex();
    return digest;
}

// Chunks handed out in order to whichever hasher is free; the first short chunk (or failure)
// ends the file, so chunks past it are neither started nor used.
class ChunkHashing {
public:
    ChunkHashing(FileHandle& file, int64_t chunkSize, bool positional)
        : file_(file), chunkSize_(chunkSize), positional_(positional) {}

    void run() {
        const auto bufferSize = static_cast<size_t>(std::min(chunkSize_, kReadBufferSize));
        auto buffer = std::make_unique_for_overwrite<char[]>(bufferSize);
        for (;;) {
            const int64_t index = next_.fetch_add(1);
            if (index > end_.load()) return;
            auto digest = hashChunk(file_, index, chunkSize_, positional_, buffer.get(), bufferSize);
            const bool last = !digest || digest->size < chunkSize_;
            std::lock_guard lock(mutex_);
            if (last) end_.store(std::min(end_.load(), index));
            digests_.emplace(index, std::move(digest));
        }
    }

    // Every chunk up to the end, in order; the first failure among them if any.
    Result<Fingerprint> collect() && {
        Fingerprint result;
        result.chunkSize = chunkSize_;
        Sha256 contentHash;
        for (auto& [index, digest] : digests_) {
            if (index > end_.load()) break;
            if (!digest) return std::move(digest).takeError();
            if (digest->size > 0) {
                contentHash.update(digest->hash);
                result.size += digest->size;
                result.chunks.push_back(Chunk{index, std::move(digest->hash), digest->size});
            }
        }
        result.contentHash = contentHash.finishHex();
        return result;
    }

private:
    FileHandle& file_;
    const int64_t chunkSize_;
    const bool positional_;
    std::atomic<int64_t> next_{0};
    std::atomic<int64_t> end_{std::numeric_limits<int64_t>::max()};
    std::mutex mutex_;
    std::map<int64_t, Result<ChunkDigest>> digests_;
};

}  // namespace

Result<Fingerprint> DriveAPI::fingerprint(const std::filesystem::path& of, int64_t chunkSize) {
    if (chunkSize <= 0) return invalidChunkSizeError(chunkSize);
    auto file = FileHandle::openForReading(of);
    if (!file) return std::move(file).takeError();
    auto size = file->size();
    if (!size) return std::move(size).takeError();

    // A pipe or device is read front to back on this thread.
    const int64_t chunks = *size < 0 ? 1 : *size / chunkSize + 1;
    const auto hashers = std::min(chunks, static_cast<int64_t>(std::clamp(std::thread::hardware_concurrency(), 1u, kMostHashers)));
    ChunkHashing hashing(*file, chunkSize, hashers > 1);
    std::vector<std::thread> helpers;
    for (int64_t i = 1; i < hashers; ++i) {
        try {
            helpers.emplace_back([&hashing] { hashing.run(); });
        } catch (const std::system_error&) {
            break;  // fewer threads; this one hashes whatever is left
        }
    }
    hashing.run();
    for (auto& helper : helpers) helper.join();
    return std::move(hashing).collect();
}

}  // namespace wendra
