/*
 * Keeps chunks as files named by their hash and reads file versions back from lists of such
 * pieces. A write goes to a uniquely named file under incoming and is renamed into chunks once
 * complete, so a chunk path never shows a half-written file. PieceReader maps an offset in the
 * whole content to one piece, keeps that piece's file open between reads and returns at most the
 * rest of it per call. contentHash uses this reader when the pieces were cut at another length.
 */
#include "devserver/ChunkStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "devserver/Hashing.h"

namespace wendra::devserver {

namespace fs = std::filesystem;

// Creation errors are not reported here; they surface later as an error text from put, when the
// temporary file cannot be opened or renamed.
ChunkStore::ChunkStore(fs::path directory)
    : chunks_(directory / "chunks"), incoming_(directory / "incoming") {
    std::error_code ec;
    fs::create_directories(chunks_, ec);
    fs::create_directories(incoming_, ec);
}

// The full hash remains the file name, so a hash starting ab12 lies in chunks/ab/ under its whole
// text.
fs::path ChunkStore::pathOf(std::string_view hash) const {
    // Two-level fan-out keeps directories small for large stores.
    return chunks_ / std::string(hash.substr(0, 2)) / std::string(hash);
}

bool ChunkStore::has(std::string_view hash) const {
    if (!isHexDigest(hash)) return false;
    std::error_code ec;
    return fs::is_regular_file(pathOf(hash), ec);
}

std::optional<std::string> ChunkStore::put(std::string_view hash, std::string_view bytes) const {
    // Checked before pathOf because the text becomes part of a file path.
    if (!isHexDigest(hash)) return "not a chunk hash";
    const fs::path target = pathOf(hash);
    std::error_code ec;
    // The name stands for the content, so an existing file already holds these bytes and the call
    // succeeds without writing.
    if (fs::is_regular_file(target, ec)) return std::nullopt;
    fs::create_directories(target.parent_path(), ec);

    const fs::path temporary = incoming_ / (std::string(hash) + "." + randomHex(8));
    // O_EXCL refuses an existing name, and with the random suffix two writers of the same chunk do
    // not share a temporary file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("cannot write chunk: ") + std::strerror(errno);
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::string error = std::string("cannot write chunk: ") + std::strerror(errno);
            ::close(fd);
            fs::remove(temporary, ec);
            return error;
        }
        // A write may take fewer bytes than asked, so the loop continues from where it stopped.
        written += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on close, so the chunk is not published until
    // close succeeds.
    if (::close(fd) != 0) {
        fs::remove(temporary, ec);
        return std::string("cannot write chunk: ") + std::strerror(errno);
    }
    fs::rename(temporary, target, ec);
    if (ec) {
        fs::remove(temporary, ec);
        return "cannot store chunk: " + ec.message();
    }
    return std::nullopt;
}

// With chunkSize 4, ten bytes become pieces of 4, 4 and 2; empty input gives an empty list, not a
// failure. The chunk size must be positive, as it is the loop's stride. On failure, pieces stored
// so far stay in the store.
std::optional<std::vector<Piece>> ChunkStore::putContent(std::string_view bytes, int64_t chunkSize,
                                                         std::string& error) const {
    std::vector<Piece> pieces;
    const size_t step = static_cast<size_t>(chunkSize);
    for (size_t offset = 0; offset < bytes.size(); offset += step) {
        const std::string_view piece = bytes.substr(offset, step);
        Piece stored{sha256Hex(piece), static_cast<int64_t>(piece.size())};
        if (auto failure = put(stored.hash, piece)) {
            error = *failure;
            return std::nullopt;
        }
        pieces.push_back(std::move(stored));
    }
    return pieces;
}

std::optional<std::string> ChunkStore::contentHash(const std::vector<Piece>& pieces, int64_t chunkSize) const {
    bool cutAtChunkSize = true;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const bool last = i + 1 == pieces.size();
        // Every piece but the last must be exactly chunkSize long; the last may be shorter. For
        // chunkSize 4, sizes 4, 4, 2 qualify and the stored hashes can be reused, while 4, 2, 4 do
        // not.
        if (last ? pieces[i].size > chunkSize : pieces[i].size != chunkSize) cutAtChunkSize = false;
    }
    Sha256 whole;
    if (cutAtChunkSize) {
        for (const auto& piece : pieces) whole.update(piece.hash);
        return whole.finishHex();
    }
    // Stored under another chunk length: cut the bytes again.
    PieceReader reader(*this, pieces);
    Sha256 chunk;
    int64_t inChunk = 0;
    std::string buffer;
    for (int64_t offset = 0; offset < reader.size();) {
        // Never asks past the current chunk's end, and caps the buffer at 1 MiB for large chunks.
        const size_t want = static_cast<size_t>(std::min<int64_t>(chunkSize - inChunk, 1 << 20));
        if (!reader.read(offset, want, buffer)) return std::nullopt;
        chunk.update(buffer);
        offset += static_cast<int64_t>(buffer.size());
        inChunk += static_cast<int64_t>(buffer.size());
        // Pieces of 6 and 4 with chunkSize 4 are read as 4, 2 + 2 and 2 bytes, closing a chunk at
        // offsets 4, 8 and 10. The hasher is used again afterwards, so finishHex has to leave it
        // ready for new input.
        if (inChunk == chunkSize || offset == reader.size()) {
            whole.update(chunk.finishHex());
            inChunk = 0;
        }
    }
    return whole.finishHex();
}

PieceReader::PieceReader(const ChunkStore& store, std::vector<Piece> pieces)
    : store_(&store), pieces_(std::move(pieces)) {
    starts_.reserve(pieces_.size());
    for (const auto& piece : pieces_) {
        starts_.push_back(total_);
        total_ += piece.size;
    }
}

PieceReader::~PieceReader() { closeFile(); }

// Takes the descriptor and leaves -1 behind, so the source's destructor does not close the file
// this reader now owns.
PieceReader::PieceReader(PieceReader&& other) noexcept
    : store_(other.store_),
      pieces_(std::move(other.pieces_)),
      starts_(std::move(other.starts_)),
      total_(other.total_),
      current_(std::exchange(other.current_, SIZE_MAX)),
      fd_(std::exchange(other.fd_, -1)) {}

void PieceReader::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    current_ = SIZE_MAX;
}

bool PieceReader::openPiece(size_t index) {
    // Consecutive reads within one piece reuse the open file. Otherwise the old file is closed
    // first, so a failed open leaves no current piece and the next call tries again.
    if (current_ == index) return true;
    closeFile();
    fd_ = ::open(store_->pathOf(pieces_[index].hash).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return false;
    current_ = index;
    return true;
}

bool PieceReader::read(int64_t offset, size_t max, std::string& out) {
    out.clear();
    if (offset < 0 || offset >= total_ || max == 0) return false;
    // Finds the last piece starting at or before the offset. With sizes 4, 4, 2 the starts are 0,
    // 4, 8; offset 5 gives index 1 and position 1 within it, so at most 3 bytes are returned.
    // Callers must advance by out.size(), not by max.
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const size_t index = static_cast<size_t>(it - starts_.begin()) - 1;
    if (!openPiece(index)) return false;
    const int64_t within = offset - starts_[index];
    const size_t length = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), pieces_[index].size - within));
    out.resize(length);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd_, out.data() + got, length - got, within + static_cast<int64_t>(got));
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ends before the recorded size; the partial bytes are dropped so that
        // false always comes with an empty buffer.
        if (n <= 0) {
            out.clear();
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace wendra::devserver
