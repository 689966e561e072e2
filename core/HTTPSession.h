// The HTTP seam of the client: one exchange with the whole reply in memory, or a reply
// streamed into a new file. Implementations must allow concurrent calls from any thread and
// reuse connections between them. The caller owns downloaded files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Result.h"

namespace wendra {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SessionConfiguration {
    std::chrono::seconds requestTimeout{60};      // idle time-out: no byte for this long fails
    std::chrono::seconds resourceTimeout{21600};  // the whole transfer
    Headers additionalHeaders;                    // sent with every request of the session

    static SessionConfiguration defaultConfiguration() { return {}; }
};

struct HTTPRequest {
    std::string method;
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    std::chrono::seconds timeout{60};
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
    // A transport failure (no reply) is a DriveAPIError::network with the transport's error.
    virtual Result<HTTPResponse> perform(const HTTPRequest& request) = 0;
    // Streams the reply body into a new file inside `directory`; never holds it in memory.
    virtual Result<DownloadResponse> download(const HTTPRequest& request,
                                              const std::filesystem::path& directory) = 0;
};

}  // namespace wendra
