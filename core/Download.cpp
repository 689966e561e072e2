// Verified download: the body streams into a new file beside the destination, is fingerprinted
// on its way in, checked against the expected content hash and only then renamed over the
// destination, so a failed or rejected download never touches it and leaves no file of its
// own behind.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/DriveAPI.h"
#include "core/Sha256.h"
#include "core/TransferErrors.h"

namespace wendra {

namespace {

// Removes the downloaded file unless it was handed over to the destination.
class DownloadedFile {
public:
    explicit DownloadedFile(std::filesystem::path location) : location_(std::move(location)) {}
    ~DownloadedFile() {
        if (!location_.empty()) std::remove(location_.c_str());
    }
    DownloadedFile(const DownloadedFile&) = delete;
    DownloadedFile& operator=(const DownloadedFile&) = delete;

    const std::filesystem::path& location() const { return location_; }
    void handedOver() { location_.clear(); }

private:
    std::filesystem::path location_;
};

// The content hash of bytes given in order: SHA-256 per chunk, then over the hexadecimal chunk
// hashes, as DriveAPI::fingerprint takes it from a file.
class RunningContentHash {
public:
    explicit RunningContentHash(int64_t chunkSize) : chunkSize_(chunkSize) {}

    void update(const char* data, size_t size) {
        while (size > 0) {
            const auto take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), chunkSize_ - inChunk_));
            chunk_.update(data, take);
            inChunk_ += static_cast<int64_t>(take);
            data += take;
            size -= take;
            if (inChunk_ == chunkSize_) endChunk();
        }
    }
    std::string finishHex() {
        if (inChunk_ > 0) endChunk();
        return contents_.finishHex();
    }

private:
    void endChunk() {
        contents_.update(chunk_.finishHex());
        inChunk_ = 0;
    }

    const int64_t chunkSize_;
    int64_t inChunk_ = 0;
    Sha256 chunk_;
    Sha256 contents_;
};

// The same, taken on a thread of its own so that hashing overlaps the transfer instead of
// following each piece: the pieces are copied into a queue that holds at most kMaxQueued
// bytes (a transfer faster than the hash waits for it). Not thread-safe itself: one caller.
// Locks: mutex_ guards the fields below it and is a leaf.
class PipelinedContentHash {
public:
    static constexpr size_t kMaxQueued = 32 << 20;

    explicit PipelinedContentHash(int64_t chunkSize) : hash_(chunkSize), worker_([this] { run(); }) {}
    ~PipelinedContentHash() { finish(); }
    PipelinedContentHash(const PipelinedContentHash&) = delete;
    PipelinedContentHash& operator=(const PipelinedContentHash&) = delete;

    void update(const char* data, size_t size) {
        std::unique_lock lock(mutex_);
        hasRoom_.wait(lock, [&] { return queuedBytes_ < kMaxQueued; });
        const bool wasEmpty = queue_.empty();
        queue_.emplace_back(data, size);
        queuedBytes_ += size;
        if (wasEmpty) hasWork_.notify_one();
    }
    std::string finishHex() {
        finish();
        return hash_.finishHex();
    }

private:
    void finish() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        hasWork_.notify_one();
        if (worker_.joinable()) worker_.join();
    }
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            hasWork_.wait(lock, [&] { return ended_ || !queue_.empty(); });
            if (queue_.empty()) return;  // ended, and everything given is hashed
            std::string piece = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            hash_.update(piece.data(), piece.size());
            lock.lock();
            const bool wasFull = queuedBytes_ >= kMaxQueued;
            queuedBytes_ -= piece.size();
            if (wasFull && queuedBytes_ < kMaxQueued) hasRoom_.notify_one();
        }
    }

    RunningContentHash hash_;  // the worker's until it has ended
    std::mutex mutex_;
    // Each is notified only when its waiter may have to go on: the transfer when the queue has
    // room again, the worker when the queue stops being empty or the end comes.
    std::condition_variable hasRoom_;
    std::condition_variable hasWork_;
    std::deque<std::string> queue_;
    size_t queuedBytes_ = 0;
    bool ended_ = false;
    std::thread worker_;  // last: starts once the fields it uses are made
};

// Below this size a thread of its own costs more than the hash it would overlap.
constexpr int64_t kPipelinedHashFrom = 8 << 20;

}  // namespace

Result<void> DriveAPI::download(int64_t fileId, std::optional<int64_t> versionId,
                                const std::optional<std::string>& expectedHash, const std::filesystem::path& to,
                                std::optional<int64_t> expectedSize, const DownloadWatch& watch) {
    const int64_t chunk = chunkSize();
    if (expectedHash && chunk <= 0) return invalidChunkSizeError(chunk);
    Query query;
    if (versionId) query["version"] = std::to_string(*versionId);
    auto address = url("/files/" + std::to_string(fileId) + "/download", query);
    if (!address) return std::move(address).takeError();

    // Only the token: the download is not a JSON exchange.
    HTTPRequest request = makeRequest("GET", std::move(*address));
    request.maxBodyBytes = expectedSize;
    if (auto start = mayStart(request); !start) return std::move(start).takeError();
    std::optional<RunningContentHash> hash;
    std::optional<PipelinedContentHash> pipelined;
    if (expectedHash && expectedSize && *expectedSize >= kPipelinedHashFrom) pipelined.emplace(chunk);
    else if (expectedHash) hash.emplace(chunk);
    int64_t written = 0;
    request.bodyLanding = watch.landing;
    request.bodyWritten = [&](const char* data, size_t size) -> Result<void> {
        if (hash) hash->update(data, size);
        if (pipelined) pipelined->update(data, size);
        written += static_cast<int64_t>(size);
        if (watch.written) watch.written(written);
        return {};
    };

    // In the destination's own directory the final rename is atomic and never copies.
    std::filesystem::path directory = to.parent_path();
    if (directory.empty()) directory = ".";
    auto reply = session_->download(request, directory);
    if (!reply) {
        noteFailure(reply.error());
        return std::move(reply).takeError();
    }
    DownloadedFile file(reply->location);

    const int64_t status = reply->isHTTP ? reply->status : 0;
    if (status >= 500) return DriveAPIError::network(PlatformError{kWendraErrorDomain, status, std::nullopt});
    if (status < 200 || status > 299) return DriveAPIError::http(status);

    const std::optional<std::string> got = hash ? hash->finishHex() : pipelined ? pipelined->finishHex() : std::optional<std::string>();
    if (got && *got != *expectedHash) return DriveAPIError::network(fingerprintMismatchError());

    // rename replaces whatever file is at the destination in one step.
    if (std::rename(file.location().c_str(), to.c_str()) != 0) return fileSystemError("move a download to", to.string());
    file.handedOver();
    return {};
}

}  // namespace wendra
