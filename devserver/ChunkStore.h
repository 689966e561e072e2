// Content-addressed store of chunk files (one file per SHA-256, immutable once written) and
// the reader that streams a file version out of its pieces. The store may be used from any
// thread; a PieceReader belongs to one response and owns its open file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendra::devserver {

// One stored piece of a version: the SHA-256 of its bytes and its length.
struct Piece {
    std::string hash;
    int64_t size = 0;
};

class ChunkStore {
public:
    // Uses (and creates) `directory`/chunks and `directory`/incoming.
    explicit ChunkStore(std::filesystem::path directory);

    bool has(std::string_view hash) const;
    std::filesystem::path pathOf(std::string_view hash) const;

    // Stores bytes whose hash the caller has verified. Writing is atomic, so concurrent
    // writers of the same chunk are harmless. Returns an error text on failure.
    std::optional<std::string> put(std::string_view hash, std::string_view bytes) const;

    // Cuts bytes into chunks of `chunkSize`, stores them and returns the pieces.
    std::optional<std::vector<Piece>> putContent(std::string_view bytes, int64_t chunkSize, std::string& error) const;

    // Content hash of a version cut at `chunkSize`: SHA-256 over the concatenated chunk
    // hashes. Reads the stored bytes; absent when a chunk is missing or short.
    std::optional<std::string> contentHash(const std::vector<Piece>& pieces, int64_t chunkSize) const;

private:
    std::filesystem::path chunks_;
    std::filesystem::path incoming_;
};

// Sequential reader over the bytes of a version; move-only, closes its file on destruction.
class PieceReader {
public:
    PieceReader(const ChunkStore& store, std::vector<Piece> pieces);
    ~PieceReader();
    PieceReader(PieceReader&& other) noexcept;
    PieceReader& operator=(PieceReader&&) = delete;
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    int64_t size() const { return total_; }
    // Reads up to `max` bytes at `offset` into `out`; false when the stored data is damaged
    // or the offset lies outside the content.
    bool read(int64_t offset, size_t max, std::string& out);

private:
    bool openPiece(size_t index);
    void closeFile();

    const ChunkStore* store_;
    std::vector<Piece> pieces_;
    std::vector<int64_t> starts_;
    int64_t total_ = 0;
    size_t current_ = SIZE_MAX;
    int fd_ = -1;
};

}  // namespace wendra::devserver
