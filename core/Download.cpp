// Verified download: the body streams into a new file beside the destination, is checked
// against the expected content hash and only then renamed over the destination, so a failed
// or rejected download never touches it and leaves no file of its own behind.
#include <cstdio>
#include <string>
#include <utility>

#include "core/DriveAPI.h"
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

}  // namespace

Result<void> DriveAPI::download(int64_t fileId, std::optional<int64_t> versionId,
                                const std::optional<std::string>& expectedHash, const std::filesystem::path& to,
                                std::optional<int64_t> expectedSize) {
    Query query;
    if (versionId) query["version"] = std::to_string(*versionId);
    auto address = url("/files/" + std::to_string(fileId) + "/download", query);
    if (!address) return std::move(address).takeError();

    // Only the token: the download is not a JSON exchange.
    HTTPRequest request = makeRequest("GET", std::move(*address));
    request.maxBodyBytes = expectedSize;
    if (auto start = mayStart(request); !start) return std::move(start).takeError();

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

    if (expectedHash) {
        // A file that cannot be read back cannot be vouched for: that fails the download.
        auto fingerprint = DriveAPI::fingerprint(file.location(), chunkSize());
        if (!fingerprint) return std::move(fingerprint).takeError();
        if (fingerprint->contentHash != *expectedHash) return DriveAPIError::network(fingerprintMismatchError());
    }

    // rename replaces whatever file is at the destination in one step.
    if (std::rename(file.location().c_str(), to.c_str()) != 0) return fileSystemError("move a download to", to.string());
    file.handedOver();
    return {};
}

}  // namespace wendra
