// HTTPSession on libcurl. One shared connection cache (keep-alive across requests and
// threads) and a small pool of handles, each used by one exchange at a time and reused by the
// next; TLS always verified, redirects never followed so the bearer token only ever goes to
// the configured origin. The trusted authorities are the system's, or the file SSL_CERT_FILE
// names when it is set as the session is made (plus the system's certificate folder). Thread-safe; the session owns its curl handles.
#pragma once

#include <memory>

#include "core/HTTPSession.h"

namespace wendra {

class CurlSession final : public HTTPSession {
public:
    explicit CurlSession(SessionConfiguration configuration);
    ~CurlSession() override;
    CurlSession(const CurlSession&) = delete;
    CurlSession& operator=(const CurlSession&) = delete;

    Result<HTTPResponse> perform(const HTTPRequest& request) override;
    Result<DownloadResponse> download(const HTTPRequest& request,
                                      const std::filesystem::path& directory) override;

private:
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

}  // namespace wendra
