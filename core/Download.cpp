// Verified download: the body streams into a new file beside the destination, is fingerprinted
// on its way in, checked against the expected content hash and only then renamed over the
// destination, so a failed or rejected download never touches it and leaves no file of its
// own behind.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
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
    if (expectedHash) hash.emplace(chunk);
    int64_t written = 0;
    request.bodyLanding = watch.landing;
    request.bodyWritten = [&](const char* data, size_t size) -> Result<void> {
        if (hash) hash->update(data, size);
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

    if (hash && hash->finishHex() != *expectedHash) return DriveAPIError::network(fingerprintMismatchError());

    // rename replaces whatever file is at the destination in one step.
    if (std::rename(file.location().c_str(), to.c_str()) != 0) return fileSystemError("move a download to", to.string());
    file.handedOver();
    return {};
}

}  // namespace wendra
