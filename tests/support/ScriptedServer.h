// A scripted HTTP server on 127.0.0.1 for tests: records every request and answers from a
// per-test script. Thread-safe; the server thread lives as long as the object.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/Constants.h"

namespace wendra::test {

struct RecordedRequest {
    std::string method;
    std::string path;                              // without the query
    std::map<std::string, std::string> query;      // decoded
    bool hasQuery = false;                         // the target carried a "?"
    std::map<std::string, std::string> headers;    // names lower-cased
    std::string body;
    int remotePort = 0;

    std::string header(const std::string& name) const;  // "" when absent
    bool hasHeader(const std::string& name) const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};
    bool truncate = false;  // announce the full length, send half, then drop the connection
    bool endless = false;   // send `body` again and again, never ending the reply
    // When set, the body instead: pieces(0), pieces(1), ... up to `pieces` count (for ever when
    // negative), made as they are sent, so a reply of any length costs the server no memory.
    std::function<std::string(int64_t)> pieces = nullptr;
    int64_t pieceCount = -1;
};

class ScriptedServer {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    ScriptedServer();
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::string baseUrl() const;  // http://127.0.0.1:PORT
    int port() const { return port_; }

    // Scripts the reply for one method and path (the path as the client sends it, including
    // "/api/v1/files"). Unscripted requests get 404 with an empty body.
    void on(const std::string& method, const std::string& path, Reply reply);
    void on(const std::string& method, const std::string& path, Handler handler);
    // Same, for a path under /api/v1/files.
    void onAPI(const std::string& method, const std::string& path, Reply reply) { on(method, kAPIPrefix + path, std::move(reply)); }
    void onAPI(const std::string& method, const std::string& path, Handler h) { on(method, kAPIPrefix + path, std::move(h)); }

    std::vector<RecordedRequest> requests() const;
    size_t connectionsOpened() const;  // distinct client ports seen
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace wendra::test
