/*
 * Sends every routed request through one shared handler, which copies it into a record, then under
 * the mutex stores the record and looks up the script. The scripted handler runs and the response
 * is built with the mutex released. The constructor returns once the listening thread is running,
 * and the destructor stops the server and joins that thread. The script, the requests and the
 * ports are shared between the server's threads and the test's, so each access takes the mutex.
 */
#include "tests/support/ScriptedServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace wendra::test {

std::string RecordedRequest::header(const std::string& name) const {
    std::string lower = name;
    // Taking unsigned char matters: std::tolower is undefined for a negative char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = headers.find(lower);
    // An absent header and one sent empty both give ""; hasHeader() tells them apart.
    return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::hasHeader(const std::string& name) const {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return headers.count(lower) > 0;
}

struct ScriptedServer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> script;
    std::vector<RecordedRequest> requests;
    std::set<int> ports;
};

ScriptedServer::ScriptedServer() : impl_(std::make_unique<Impl>()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.hasQuery = req.target.find('?') != std::string::npos;
        // A parameter given twice keeps its last value: "a=1&a=2" records a as "2".
        for (const auto& [k, v] : req.params) r.query[k] = v;
        for (const auto& [k, v] : req.headers) {
            std::string lower = k;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            r.headers[lower] = v;
        }
        r.body = req.body;
        r.remotePort = req.remote_port;
        // A copy, so that it can run after the lock is gone: a handler that blocks, as those of
        // Silence do, holds up neither on() nor requests(), and on() may replace the entry
        // meanwhile.
        Handler handler;
        {
            std::lock_guard lock(impl_->mutex);
            // Recorded before the reply is made, so a client that has its answer finds its request
            // in requests().
            impl_->requests.push_back(r);
            impl_->ports.insert(req.remote_port);
            auto it = impl_->script.find({req.method, req.path});
            if (it != impl_->script.end()) handler = it->second;
        }
        Reply reply = handler ? handler(r) : Reply{404, "", "text/plain"};
        // Nothing has been sent yet, so the client waits this long even for the status line.
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        res.status = reply.status;
        if (reply.pieces) {
            // The provider is called after this handler has returned, so the counter lives on the
            // heap, one for each response.
            auto next = std::make_shared<int64_t>(0);
            res.set_chunked_content_provider(
                reply.contentType, [next, pieces = reply.pieces, count = reply.pieceCount](size_t, httplib::DataSink& sink) {
                    // With a count of 2, the calls send pieces(0) and pieces(1), and the third
                    // ends the reply. A count of 0 ends it at once.
                    if (count >= 0 && *next >= count) {
                        sink.done();
                        return true;
                    }
                    const std::string piece = pieces((*next)++);
                    return sink.write(piece.data(), piece.size());  // false once the client is gone
                });
        } else if (reply.endless) {
            auto piece = std::make_shared<std::string>(reply.body);
            res.set_chunked_content_provider(reply.contentType, [piece](size_t, httplib::DataSink& sink) {
                return sink.write(piece->data(), piece->size());  // false once the client is gone
            });
        } else if (reply.truncate) {
            auto body = std::make_shared<std::string>(reply.body);
            // A body of 10 bytes is announced as 10, but 5 are sent before the provider gives up.
            res.set_content_provider(body->size(), reply.contentType,
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset == 0) sink.write(body->data(), body->size() / 2);
                                         return false;  // drop the connection mid-body
                                     });
        } else {
            res.set_content(reply.body, reply.contentType);
        }
    };
    // The pattern matches any path, so the choice is left to the script map and on() works while
    // the server runs.
    for (auto* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        std::string m = method;
        if (m == "GET") impl_->server.Get(".*", handle);
        else if (m == "POST") impl_->server.Post(".*", handle);
        else if (m == "PUT") impl_->server.Put(".*", handle);
        else if (m == "PATCH") impl_->server.Patch(".*", handle);
        else impl_->server.Delete(".*", handle);
    }
    // The server closes a connection that reaches this limit; a high one keeps such closes out of
    // connectionsOpened().
    impl_->server.set_keep_alive_max_count(100000);
    impl_->server.set_tcp_nodelay(true);
    // Binding before the thread starts makes the port known to baseUrl() as soon as the
    // constructor returns.
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ScriptedServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedServer::on(const std::string& method, const std::string& path, Reply reply) {
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void ScriptedServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // Scripting the same method and path again replaces the earlier handler.
    impl_->script[{method, path}] = std::move(handler);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

size_t ScriptedServer::connectionsOpened() const {
    std::lock_guard lock(impl_->mutex);
    // Counts ports, not requests: five requests over one kept-alive connection count as 1.
    return impl_->ports.size();
}

void ScriptedServer::clear() {
    std::lock_guard lock(impl_->mutex);
    // The script stays. A connection still open counts again at its next request, since ports are
    // noted per request.
    impl_->requests.clear();
    impl_->ports.clear();
}

}  // namespace wendra::test
