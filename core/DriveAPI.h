// DriveAPI: the one client of the drive API. Every operation is a blocking call that returns
// the result or one error; any number may run at once from any thread on one client (share it
// through std::shared_ptr). `config` is fixed; `chunkSize` is atomic. The client never retries
// and never logs: callers decide what a failure means. Exchanges made inside an OperationScope
// share its deadline and cancellation.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/DriveConfig.h"
#include "core/FileHandle.h"
#include "core/HTTPSession.h"
#include "core/Result.h"
#include "core/WireDecoding.h"
#include "core/WireModel.h"

namespace wendra {

// Query items; an absent value drops the item.
using Query = std::map<std::string, std::optional<std::string>>;

// The fingerprint of a file taken as it was written, and the file it describes.
struct KnownFingerprint {
    Fingerprint fingerprint;
    FileIdentity of;
};

// Arguments of an upload: a new file (folderId + name) or a new version (fileId + baseVersionId).
struct UploadArguments {
    std::filesystem::path fileURL;
    std::optional<int64_t> folderId;
    std::optional<std::string> name;
    std::optional<int64_t> fileId;
    std::optional<int64_t> baseVersionId;
    std::optional<std::string> mime;
    std::optional<int64_t> knownCursor;
    // Used instead of reading the file to fingerprint it when the file opened for sending is
    // still the one described and the chunk length is the client's; its chunks then leave
    // without being hashed again.
    std::optional<KnownFingerprint> known = std::nullopt;
};

class DriveAPI {
public:
    static constexpr int64_t kDefaultChunkSize = 4194304;

    DriveAPI(DriveConfig config, SessionConfiguration sessionConfiguration = SessionConfiguration::defaultConfiguration());
    // Injects another transport (tests drive faults through it).
    DriveAPI(DriveConfig config, std::shared_ptr<HTTPSession> session);
    DriveAPI(const DriveAPI&) = delete;
    DriveAPI& operator=(const DriveAPI&) = delete;

    const DriveConfig config;

    int64_t chunkSize() const { return chunkSize_.load(std::memory_order_relaxed); }
    void setChunkSize(int64_t value) { chunkSize_.store(value, std::memory_order_relaxed); }

    static std::string userAgent(const DriveConfig& config);

    // The absolute URL of an endpoint path; fails (without a request) when it is not a valid URL.
    Result<std::string> url(std::string_view path, const Query& query = {}) const;

    // One exchange; the body of a 2xx reply, else the classified error. `json` wins over `body`.
    Result<std::string> request(std::string_view method, std::string_view path, const Query& query = {},
                                const std::optional<nlohmann::json>& json = std::nullopt,
                                std::optional<std::string> body = std::nullopt,
                                const std::optional<std::string>& contentType = std::nullopt);
    // One exchange whose raw body is read from `body` as it is sent.
    Result<std::string> request(std::string_view method, std::string_view path, BodySource& body);

    // GET decoded as T; a body that does not decode fails with the DecodingError itself.
    template <class T>
    Result<T> get(std::string_view path, const Query& query = {}) {
        auto body = request("GET", path, query);
        if (!body) return std::move(body).takeError();
        return decode<T>(*body);
    }

    // Sync endpoints.
    Result<RootsResponse> roots();
    Result<ItemsResponse> children(int64_t of);
    // The same listing read in pages of at most `pageSize` items, each handed to `page` as it
    // is read (an error from it stops the listing); the listing's cursor at the end. The reply
    // may be up to the session's maxListingBytes long, else it fails with the reply's length
    // error; memory holds one page whatever its length.
    using ChildrenPage = std::function<Result<void>(std::vector<SyncItem>)>;
    Result<std::optional<int64_t>> listChildren(int64_t of, size_t pageSize, const ChildrenPage& page);
    Result<SyncItem> item(std::string_view type, int64_t id);
    Result<ChangesResponse> changes(int64_t since);
    // The image bytes, or absent for an empty reply.
    Result<std::optional<std::string>> thumbnail(int64_t fileId, std::optional<int64_t> versionId, int64_t size);
    Result<SyncItem> createFolder(int64_t parentId, std::string_view name, std::optional<int64_t> knownCursor);
    Result<SyncItem> updateFolder(int64_t id, std::optional<std::string> name, std::optional<int64_t> parentId,
                                  std::optional<int64_t> knownCursor);
    Result<SyncItem> updateFile(int64_t id, std::optional<std::string> name, std::optional<int64_t> folderId,
                                std::optional<int64_t> knownCursor);
    Result<void> deleteFile(int64_t id, std::optional<int64_t> baseVersionId);
    Result<void> deleteFolder(int64_t id, std::optional<int64_t> knownCursor);

    // Content transfers.
    static Result<Fingerprint> fingerprint(const std::filesystem::path& of, int64_t chunkSize);
    // Told on the downloading thread, before the download is verified: where its bytes land
    // (a file beside the destination, renamed to it once verified) and how many are in.
    struct DownloadWatch {
        std::function<void(const std::filesystem::path&)> landing;
        std::function<void(int64_t)> written;
    };
    // A reply longer than `expectedSize` (when known) fails before more of it is written.
    // The fingerprint is taken from the bytes as they arrive, not read back afterwards.
    Result<void> download(int64_t fileId, std::optional<int64_t> versionId,
                          const std::optional<std::string>& expectedHash, const std::filesystem::path& to,
                          std::optional<int64_t> expectedSize = std::nullopt, const DownloadWatch& watch = {});
    Result<SyncItem> upload(const UploadArguments& arguments);

private:
    HTTPRequest makeRequest(std::string method, std::string url) const;
    // An API request (JSON replies) for an endpoint path; fails when the URL is not valid.
    Result<HTTPRequest> apiRequest(std::string_view method, std::string_view path, const Query& query) const;
    Result<std::string> exchange(const HTTPRequest& request);
    // Fails without a request once the operation waited out the server or was cancelled.
    static Result<void> mayStart(const HTTPRequest& request);
    // Remembers in the operation's scope that an exchange waited out the server's silence.
    static void noteFailure(const Error& error);

    // The idle time-out of every exchange: the session's, or the default one for an injected session.
    const std::chrono::seconds requestTimeout_ = SessionConfiguration{}.requestTimeout;
    const int64_t maxListingBytes_ = SessionConfiguration{}.maxListingBytes;
    std::shared_ptr<HTTPSession> session_;
    std::atomic<int64_t> chunkSize_{kDefaultChunkSize};
};

// Classifies an HTTP outcome: the body of a 2xx reply, the busy error for 408/429/5xx, else
// http with the status and the body read as a refusal when it decodes as one.
Result<std::string> classifyResponse(const HTTPResponse& response);

}  // namespace wendra
