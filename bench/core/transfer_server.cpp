// A loopback server for the transfer benchmarks: serves one file for download, takes chunked
// uploads (remembering which chunk hashes it holds) and plain PUT bodies, hashing everything
// it receives so both clients face the same server-side work. Prints its port and serves
// until killed. Not for production: no authentication.
#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Sha256.h"

namespace {

using nlohmann::json;

// Shared by the handlers, which the HTTP library runs on several threads, so each access to it is
// made under `mutex`. `held` is not tied to one upload: a chunk received under one id counts as
// present for later ones.
struct State {
    std::mutex mutex;
    std::set<std::string> held;                                  // chunk hashes the server has
    std::map<std::string, std::vector<std::string>> uploads;     // upload id -> chunk hashes
    // Not set back by /reset, so an upload id is not handed out twice in one run.
    int next = 0;
};

// Streams the request body through SHA-256 without keeping it.
std::string hashBody(const httplib::ContentReader& reader) {
    wendra::Sha256 hash;
    reader([&](const char* data, size_t size) {
        hash.update(data, size);
        return true;
    });
    return hash.finishHex();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE-TO-SERVE\n", argv[0]);
        return 2;
    }
    const std::string served = argv[1];
    auto state = std::make_shared<State>();
    httplib::Server server;
    const std::string api = "/api/v1/files";

    server.Get(api + "/files/1/download", [served](const httplib::Request&, httplib::Response& res) {
        int fd = ::open(served.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            res.status = 404;
            return;
        }
        // Seeking to the end gives the size. The position it leaves behind does not matter, since
        // `pread` below takes its own offset.
        auto size = static_cast<size_t>(::lseek(fd, 0, SEEK_END));
        // The content provider runs after this handler has returned, so the descriptor is closed
        // only when the last copy of the provider goes.
        auto descriptor = std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
        res.set_content_provider(size, "application/octet-stream",
                                 [descriptor](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // At most 1 MiB a call; the library calls again from the new
                                     // offset until `size` bytes are out. A 2.5 MiB file takes
                                     // reads at 0, 1 MiB and 2 MiB, the last one half full.
                                     std::vector<char> buffer(std::min<size_t>(length, 1 << 20));
                                     ssize_t n = ::pread(*descriptor, buffer.data(), buffer.size(), static_cast<off_t>(offset));
                                     // End of file counts as failure too: the length is already
                                     // promised, so a file that shrank must end the transfer.
                                     if (n <= 0) return false;
                                     return sink.write(buffer.data(), static_cast<size_t>(n));
                                 });
    });

    server.Put("/raw", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
        res.set_content(hashBody(reader), "text/plain");
    });

    server.Post("/reset", [state](const httplib::Request&, httplib::Response&) {
        std::lock_guard lock(state->mutex);
        state->held.clear();
        state->uploads.clear();
    });

    server.Post(api + "/uploads", [state](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        // Parsing does not throw here: malformed text gives a value that is not an object, and an
        // absent "chunks" reads as null, so both end in 400.
        if (!body.is_object() || !body["chunks"].is_array()) {
            res.status = 400;
            return;
        }
        std::lock_guard lock(state->mutex);
        std::string id = "u";
        id.append(std::to_string(state->next++));  // not `"u" + ...`, which g++ 12 at -O3 misreads as an overlapping copy
        json missing = json::array();
        auto& hashes = state->uploads[id];
        // A hash's place in this list is the index the chunk route checks against, so chunks must
        // come in index order from 0. With hashes A, B, A and only B held, the answer is missing 0
        // and 2: listing a chunk does not make it held.
        for (const auto& chunk : body["chunks"]) {
            hashes.push_back(chunk["hash"].get<std::string>());
            if (!state->held.contains(hashes.back())) missing.push_back(chunk["index"]);
        }
        res.set_content(json{{"upload_id", id}, {"missing", missing}}.dump(), "application/json");
    });

    server.Put(api + R"(/uploads/([^/]+)/chunks/(\d+))",
               [state](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                   // Hashed before the lock is taken, so chunks sent in parallel do not wait for
                   // each other's bodies.
                   std::string hash = hashBody(reader);
                   std::lock_guard lock(state->mutex);
                   auto upload = state->uploads.find(req.matches[1]);
                   size_t index = std::stoul(req.matches[2]);
                   if (upload == state->uploads.end() || index >= upload->second.size() || upload->second[index] != hash) {
                       res.status = 400;
                       return;
                   }
                   state->held.insert(hash);
               });

    server.Post(api + R"(/uploads/([^/]+)/complete)", [state](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(state->mutex);
        auto upload = state->uploads.find(req.matches[1]);
        if (upload == state->uploads.end()) {
            res.status = 404;
            return;
        }
        // The upload stays recorded, so completing it again, say after a 409 and the absent
        // chunks, works.
        for (const auto& hash : upload->second) {
            if (!state->held.contains(hash)) {
                res.status = 409;
                return;
            }
        }
        res.set_content(R"({"file":{"id":1}})", "application/json");
    });

    server.Get(api + "/sync/items/file/1", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"item":{"type":"file","id":1,"name":"big.bin","deleted":false}})", "application/json");
    });

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    // Printed once the port is bound, and flushed because the next call blocks and a piped stdout
    // would hold the line back.
    std::printf("%d\n", port);
    std::fflush(stdout);
    return server.listen_after_bind() ? 0 : 1;
}
