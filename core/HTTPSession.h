// The HTTP seam of the client: one exchange with the whole reply in memory (up to a limit),
// or a reply streamed into a new file. Implementations must allow concurrent calls from any
// thread and reuse connections between them. The caller owns downloaded files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Result.h"

namespace wendra {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SessionConfiguration {
    std::chrono::seconds requestTimeout{60};      // idle time-out: no byte for this long fails
    std::chrono::seconds resourceTimeout{21600};  // the whole transfer
    Headers additionalHeaders;                    // sent with every request of the session
    // A reply held in memory that grows past this fails the exchange (a body that never ends
    // must not take the process's memory with it). Downloads go to disk and are not limited here.
    int64_t maxReplyBytes = int64_t{64} << 20;
    // A folder's listing, read in pages as it arrives, may be this long (DriveAPI::listChildren).
    int64_t maxListingBytes = int64_t{1} << 30;

    static SessionConfiguration defaultConfiguration() { return {}; }
};

// A request body produced while it is sent, for bodies too large to hold in memory. An error
// from `read` aborts the transfer before its last byte leaves, and the exchange fails with it.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual int64_t length() const = 0;
    // Fills up to `size` bytes; fewer only when the body is complete.
    virtual Result<size_t> read(char* into, size_t size) = 0;
    // Back to the first byte, for a request sent again on a new connection.
    virtual Result<void> rewind() = 0;
};

struct HTTPRequest {
    std::string method;
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    BodySource* streamedBody = nullptr;  // not owned; used instead of `body` when set
    std::chrono::seconds timeout{60};
    // Set from any thread: the exchange stops at once and fails as cancelled.
    std::shared_ptr<const std::atomic<bool>> cancelled;
    // Told, on the calling thread, how many reply bytes arrived so far, as they arrive.
    std::function<void(int64_t)> received;
    // Downloads only: a reply body longer than this fails (the expected size bounds a file).
    std::optional<int64_t> maxBodyBytes;
    // Downloads only, told on the calling thread of a successful (2xx) reply's body: where it
    // goes, before its first byte is written, then each piece once it is in the file. An
    // error from `bodyWritten` stops the transfer and the download fails with it.
    std::function<void(const std::filesystem::path&)> bodyLanding;
    std::function<Result<void>(const char* data, size_t size)> bodyWritten;
};

struct HTTPResponse {
    bool isHTTP = true;  // false when the peer did not speak HTTP
    int64_t status = 0;
    std::string body;
};

struct DownloadResponse {
    bool isHTTP = true;
    int64_t status = 0;
    std::filesystem::path location;  // the new file holding the reply body
};

class HTTPSession {
public:
    virtual ~HTTPSession() = default;
    // A transport failure (no reply) is a DriveAPIError::network with the transport's error;
    // a reply longer than the session's limit and a cancellation are too.
    virtual Result<HTTPResponse> perform(const HTTPRequest& request) = 0;
    // Streams the reply body into a new file inside `directory`; never holds it in memory.
    virtual Result<DownloadResponse> download(const HTTPRequest& request,
                                              const std::filesystem::path& directory) = 0;
};

}  // namespace wendra
