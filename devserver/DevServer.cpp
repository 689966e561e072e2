#include "devserver/DevServer.h"

#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

#include "devserver/Hashing.h"

namespace wendra::devserver {

namespace {

// Workers serving requests; an open keep-alive connection holds one.
constexpr size_t kServerThreads = 32;

using nlohmann::json;
// Used both to register the API endpoints and to recognise API requests in the pre-routing
// handler, so the two stay in step.
constexpr const char* kPrefix = "/api/v1/files";

// A whole decimal integer, or absent (signs other than a leading "-" and trailing text refused).
std::optional<int64_t> parseInteger(const std::string& text) {
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The ptr test refuses trailing text: "12a" parses 12 but stops one character before the end.
    // A number beyond 64 bits sets ec, so it too comes back absent.
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

// A content type selects the raw bytes; otherwise a non-null body is sent as JSON. With neither,
// just the status is set, which is how the 204 replies stay without a body.
void send(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    if (!reply.contentType.empty()) {
        res.set_content(reply.raw, reply.contentType.c_str());
    } else if (!reply.body.is_null()) {
        res.set_content(reply.body.dump(), "application/json");
    }
}

void sendRefusal(httplib::Response& res, int status, const std::string& message) {
    send(res, Reply::refusal(status, message));
}

std::optional<std::string> bearer(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    // A header that holds the scheme and nothing after it counts as no token, so the returned text
    // is never empty. The scheme is compared with exact case.
    if (header.size() <= kScheme.size() || header.compare(0, kScheme.size(), kScheme) != 0) return std::nullopt;
    return header.substr(kScheme.size());
}

bool isLoopback(const std::string& address) {
    // The last form is the IPv4 loopback address as an IPv6 socket reports it.
    return address == "127.0.0.1" || address == "::1" || address == "::ffff:127.0.0.1";
}

// Closes the request's connection before any reply: finds our socket by its two ports and
// shuts it down, so the client sees the connection end without a response.
void dropConnection(const httplib::Request& req) {
    std::error_code ec;
    // Each entry in this directory is named after one open descriptor of the process, so the names
    // parse as integers.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const auto fd = parseInteger(entry.path().filename().string());
        if (!fd) continue;
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        // getsockname fails on descriptors that are not sockets and getpeername on sockets without
        // a peer, such as the listening one, so both kinds are passed over.
        if (getsockname(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (getpeername(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        const auto port = [](const sockaddr_storage& a) -> int {
            if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
            if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
            return -1;
        };
        // Both ports must match in this direction. If a client in the same process connects from
        // port 50000 to port 8080, its own socket has local 50000 and peer 8080, the reverse of
        // the server's end, and is left alone.
        if (port(local) == req.local_port && port(peer) == req.remote_port) {
            ::shutdown(static_cast<int>(*fd), SHUT_RDWR);
            return;
        }
    }
}

// Announces the whole body but sends only its first half, then ends the connection.
void truncateBody(httplib::Response& res) {
    if (res.body.empty()) return;
    // The provider runs after this function has returned, so the text moves into shared ownership
    // that the lambda keeps alive.
    auto full = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    // set_content_provider adds its own Content-Type; leaving the old header in place would send
    // two.
    res.headers.erase("Content-Type");
    const size_t half = full->size() / 2;
    res.set_content_provider(
        full->size(), type.c_str(),
        [full, half](size_t offset, size_t length, httplib::DataSink& sink) {
            // Returning false makes the library give up on the body. For an 11-byte body half is
            // 5: the header announces 11, five bytes go out, and the call at offset 5 ends the
            // transfer.
            if (offset >= half) return false;
            return sink.write(full->data() + offset, std::min(length, half - offset));
        });
}

// Collects 6 bits per character and emits a byte whenever 8 are present. "TWE=" gives 19, 22 and
// 4: after two characters 12 bits yield 77 (M) with 4 left, after the third 10 bits yield 97 (a)
// with 2 left, which are dropped. Padding and line breaks are skipped, and any other foreign
// character makes the whole text absent.
std::optional<std::string> decodeBase64(const std::string& text) {
    std::string out;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else if (c == '=' || c == '\n' || c == '\r') continue;
        else return std::nullopt;
        // Bits already emitted are shifted out at the top of the unsigned buffer or masked off by
        // 0xff, so the buffer needs no clearing.
        buffer = (buffer << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace

// Everything the handlers touch lives here. They capture this object's address, so it stays in one
// heap allocation while the owning pointer moves from start() into the DevServer.
struct DevServer::Impl {
    explicit Impl(std::unique_ptr<httplib::Server> listener) : ownedServer(std::move(listener)), server(*ownedServer) {}

    DevServerOptions options;
    std::unique_ptr<DriveStore> drive;
    FaultPlan faults;
    std::unique_ptr<httplib::Server> ownedServer;  // plain, or TLS when a certificate is given
    // Bound by dereferencing ownedServer, so it must be declared after it: members are initialised
    // in declaration order.
    httplib::Server& server;
    std::thread thread;
    int port = 0;
    mutable std::mutex portsMutex;
    std::set<int> clientPorts;  // guarded by portsMutex
    // The account's token as it is now (the admin interface can revoke it for a new one);
    // options.token stays the one given at start.
    std::atomic<int64_t> apiRequests{0};
    mutable std::mutex tokenMutex;
    std::string accountToken;  // guarded by tokenMutex
    // Returns a copy made under the lock, so the caller can compare it while another thread
    // replaces the token.
    std::string currentToken() const {
        std::lock_guard lock(tokenMutex);
        return accountToken;
    }

    using Handler = std::function<void(const httplib::Request&, httplib::Response&, bool truncate)>;

    // Registers one API endpoint with its fault hook and the wipe gate.
    void route(const char* method, const std::string& pattern, std::string name, Handler handler) {
        auto wrapped = [this, name = std::move(name), handler = std::move(handler)](const httplib::Request& req,
                                                                                    httplib::Response& res) {
            // The fault is taken before the wipe gate and the endpoint, so an injected answer
            // appears even while a wipe is pending. A delay applies to whatever follows; after it
            // drop comes before raw, and raw before status. A fault with none of these three lets
            // the normal handling run.
            const auto fault = faults.take(name);
            if (fault) {
                if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
                if (fault->drop) {
                    dropConnection(req);
                    res.status = 500;
                    return;
                }
                if (fault->raw) {
                    Reply reply;
                    reply.raw = *fault->raw;
                    // The content type is what makes send() use the raw bytes.
                    reply.contentType = "application/octet-stream";
                    send(res, std::move(reply));
                    return;
                }
                if (fault->status != 0) {
                    // A fault without a body of its own gets a plain message. The wipe flag is
                    // added just to objects, since other JSON values cannot take a member.
                    json body = fault->body.value_or(json{{"message", "Injected fault"}});
                    if (fault->wipe && body.is_object()) body["wipe"] = true;
                    if (fault->status == 429 || fault->status == 503) res.set_header("Retry-After", "1");
                    send(res, Reply::json(fault->status, std::move(body)));
                    // Refusals keep their body whole: the error handler must still see it.
                    if (fault->truncate && fault->status < 400) truncateBody(res);
                    return;
                }
            }
            // While a wipe is pending the API answers 410, except for the endpoint that confirms
            // it; gating that one too would leave the client no way to report the wipe.
            if (name != "wipe-confirmed" && drive->wipePending()) {
                send(res, Reply::json(410, {{"message", "This device must remove the drive"}, {"wipe", true}}));
                return;
            }
            // The flag is passed on for handlers that stream. Download shortens its own stream and
            // leaves res.body empty, so truncateBody below returns at once and the content is not
            // cut twice.
            handler(req, res, fault && fault->truncate);
            if (fault && fault->truncate && res.status < 400) truncateBody(res);
        };
        // The library matches this as a regular expression against the whole path, and its groups
        // become req.matches, with the first group at index 1.
        const std::string full = kPrefix + pattern;
        const std::string m = method;
        if (m == "GET") server.Get(full, wrapped);
        else if (m == "POST") server.Post(full, wrapped);
        else if (m == "PUT") server.Put(full, wrapped);
        else if (m == "PATCH") server.Patch(full, wrapped);
        else server.Delete(full, wrapped);
    }

    // The patterns admit digits alone, so this is absent when the number exceeds 64 bits. Callers
    // answer that with 404, as for an id that does not exist.
    static std::optional<int64_t> idAt(const httplib::Request& req, size_t index) {
        return parseInteger(req.matches[index].str());
    }

    // A query item as an integer: absent when not given, `bad` set when not an integer.
    static std::optional<int64_t> queryInteger(const httplib::Request& req, const char* key, bool& bad) {
        if (!req.has_param(key)) return std::nullopt;
        auto value = parseInteger(req.get_param_value(key));
        // The flag is set but never cleared, so a handler can share one flag among several queries
        // and test it once.
        if (!value) bad = true;
        return value;
    }

    // Sends the 400 itself when the body is unusable. A caller that gets nothing back must return
    // without writing another reply.
    static std::optional<json> jsonBody(const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) {
            sendRefusal(res, 400, "The body must be a JSON object");
            return std::nullopt;
        }
        return body;
    }

    void installAPI();
    void installMutations();
    void installAdmin();
    std::optional<std::pair<std::string, int64_t>> adminTarget(const json& body, const char* defaultType);
};

void DevServer::Impl::installAPI() {
    route("GET", "/me", "me", [this](const auto&, auto& res, bool) { send(res, drive->me()); });
    route("GET", "/sync/roots", "roots", [this](const auto&, auto& res, bool) { send(res, drive->roots()); });
    route("GET", R"(/sync/folders/(\d+)/children)", "children", [this](const auto& req, auto& res, bool) {
        const auto id = idAt(req, 1);
        send(res, id ? drive->children(*id) : Reply::refusal(404, "No such folder"));
    });
    route("GET", R"(/sync/items/(folder|file)/(\d+))", "item", [this](const auto& req, auto& res, bool) {
        const auto id = idAt(req, 2);
        send(res, id ? drive->item(req.matches[1].str(), *id) : Reply::refusal(404, "No such item"));
    });
    route("GET", "/sync/changes", "changes", [this](const auto& req, auto& res, bool) {
        bool bad = false;
        const auto cursor = queryInteger(req, "cursor", bad);
        const auto limit = queryInteger(req, "limit", bad);
        // The cursor is mandatory: an absent one is refused just like a negative one.
        if (bad || !cursor || *cursor < 0) return sendRefusal(res, 400, "cursor must be a non-negative integer");
        if (limit && *limit < 1) return sendRefusal(res, 400, "limit must be positive");
        // The limit is both defaulted and capped at 1000: absent gives 1000, 50 stays 50, and 5000
        // becomes 1000.
        send(res, drive->changes(*cursor, std::min<int64_t>(limit.value_or(1000), 1000)));
    });
    route("GET", R"(/files/(\d+)/thumbnail)", "thumbnail", [this](const auto& req, auto& res, bool) {
        bool bad = false;
        const auto id = idAt(req, 1);
        const auto version = queryInteger(req, "version", bad);
        // An absent size becomes 128 and the result is held between 16 and 256, so 5 gives 16 and
        // 1000 gives 256. The clamp runs on 64 bits before the cast to int, so a huge number
        // cannot wrap.
        const auto size = queryInteger(req, "size", bad);
        if (bad) return sendRefusal(res, 400, "version and size must be integers");
        if (!id) return sendRefusal(res, 404, "No such file");
        // Pictures stay small whatever is asked for.
        const int pixels = static_cast<int>(std::clamp<int64_t>(size.value_or(128), 16, 256));
        send(res, drive->thumbnail(*id, version, pixels));
    });
    route("GET", R"(/files/(\d+)/download)", "download", [this](const auto& req, auto& res, bool truncate) {
        bool bad = false;
        const auto id = idAt(req, 1);
        const auto version = queryInteger(req, "version", bad);
        if (bad) return sendRefusal(res, 400, "version must be an integer");
        if (!id) return sendRefusal(res, 404, "No such file");
        auto outcome = drive->download(*id, version);
        // The store answers with either a finished Reply, sent as it is, or a plan that lists the
        // pieces to stream.
        if (auto* refused = std::get_if<Reply>(&outcome)) return send(res, *refused);
        auto& plan = std::get<DownloadPlan>(outcome);
        res.status = 200;
        // An empty file has nothing to stream, so it is sent as an ordinary empty body with its
        // type.
        if (plan.size == 0) return res.set_content("", plan.mime.c_str());
        struct Stream {
            PieceReader reader;
            std::string buffer;
        };
        // The provider is stored in a std::function, which needs a copyable callable, while
        // PieceReader is move-only; the shared pointer bridges that. It also keeps reader and
        // buffer alive until the response has been sent.
        auto stream = std::make_shared<Stream>(Stream{PieceReader(drive->chunks(), std::move(plan.pieces)), {}});
        // The full size is still announced below. Stopping at half makes the client see a body
        // that ends early.
        const auto stopAt = static_cast<size_t>(truncate ? plan.size / 2 : plan.size);
        res.set_content_provider(
            static_cast<size_t>(plan.size), plan.mime.c_str(),
            [stream, stopAt](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= stopAt) return false;
                // One call hands over at most 1 MiB, which bounds the buffer. For 3,000,000 bytes
                // cut at 1,500,000 the calls send 1,048,576 and then 451,424 bytes, and the next
                // one returns false. Damaged stored data also ends the transfer early, because the
                // status line has already gone out.
                const size_t want = std::min({length, stopAt - offset, size_t{1} << 20});
                if (!stream->reader.read(static_cast<int64_t>(offset), want, stream->buffer)) return false;
                return sink.write(stream->buffer.data(), stream->buffer.size());
            });
    });
}

void DevServer::Impl::installMutations() {
    route("POST", "/folders", "create-folder", [this](const auto& req, auto& res, bool) {
        // On a bad body jsonBody has already replied, so there is no else branch here or in the
        // other handlers of this form.
        if (auto body = jsonBody(req, res)) send(res, drive->createFolder(*body));
    });
    route("PATCH", R"(/folders/(\d+))", "update-folder", [this](const auto& req, auto& res, bool) {
        const auto id = idAt(req, 1);
        if (!id) return sendRefusal(res, 404, "No such folder");
        if (auto body = jsonBody(req, res)) send(res, drive->updateFolder(*id, *body));
    });
    route("PATCH", R"(/files/(\d+))", "update-file", [this](const auto& req, auto& res, bool) {
        const auto id = idAt(req, 1);
        if (!id) return sendRefusal(res, 404, "No such file");
        if (auto body = jsonBody(req, res)) send(res, drive->updateFile(*id, *body));
    });
    route("DELETE", R"(/files/(\d+))", "delete-file", [this](const auto& req, auto& res, bool) {
        bool bad = false;
        const auto id = idAt(req, 1);
        // An absent base version is passed to the store as absent; a value that is not an integer
        // is refused, so a typing error is not mistaken for a delete without a base.
        const auto base = queryInteger(req, "base_version_id", bad);
        if (bad) return sendRefusal(res, 400, "base_version_id must be an integer");
        send(res, id ? drive->deleteFile(*id, base) : Reply::refusal(404, "No such file"));
    });
    route("DELETE", R"(/folders/(\d+))", "delete-folder", [this](const auto& req, auto& res, bool) {
        bool bad = false;
        const auto id = idAt(req, 1);
        const auto known = queryInteger(req, "known_cursor", bad);
        if (bad) return sendRefusal(res, 400, "known_cursor must be an integer");
        send(res, id ? drive->deleteFolder(*id, known) : Reply::refusal(404, "No such folder"));
    });
    route("POST", "/uploads", "upload-start", [this](const auto& req, auto& res, bool) {
        if (auto body = jsonBody(req, res)) send(res, drive->startUpload(*body));
    });
    // The chunk arrives as the raw request body, not as JSON, so the payload limit set in start()
    // must leave room for a full chunk.
    route("PUT", R"(/uploads/([A-Za-z0-9-]+)/chunks/(\d+))", "upload-chunk", [this](const auto& req, auto& res, bool) {
        const auto index = idAt(req, 2);
        if (!index) return sendRefusal(res, 404, "No such chunk in this upload");
        send(res, drive->putChunk(req.matches[1].str(), *index, req.body));
    });
    route("POST", R"(/uploads/([A-Za-z0-9-]+)/complete)", "upload-complete", [this](const auto& req, auto& res, bool) {
        send(res, drive->completeUpload(req.matches[1].str()));
    });
    route("POST", "/wipe-confirmed", "wipe-confirmed", [this](const auto&, auto& res, bool) { send(res, drive->wipeConfirmed()); });
}

// The item an admin request names: {"type", "id"} or {"path"}.
std::optional<std::pair<std::string, int64_t>> DevServer::Impl::adminTarget(const json& body, const char* defaultType) {
    // A path takes precedence over an id. When it finds nothing the result is absent, with no
    // fallback to an id in the same body.
    if (body.contains("path") && body["path"].is_string()) {
        const auto item = drive->find(body["path"].get<std::string>());
        if (!item) return std::nullopt;
        return std::pair{(*item)["type"].get<std::string>(), (*item)["id"].get<int64_t>()};
    }
    // The default type applies when the request gives none or one that is not a string, so {"id":
    // 5} sent to /edit means file 5.
    const std::string type = body.contains("type") && body["type"].is_string() ? body["type"].get<std::string>() : defaultType;
    if (!body.contains("id") || !body["id"].is_number_integer()) return std::nullopt;
    return std::pair{type, body["id"].get<int64_t>()};
}

void DevServer::Impl::installAdmin() {
    // Resolves a folder from a path or an id, with the path first. A path that leads to a file is
    // absent too, while an id is passed on without a lookup here.
    const auto folderOf = [this](const json& body, const char* idKey, const char* pathKey) -> std::optional<int64_t> {
        if (body.contains(pathKey) && body[pathKey].is_string()) {
            const auto item = drive->find(body[pathKey].get<std::string>());
            if (!item || (*item)["type"] != "folder") return std::nullopt;
            return (*item)["id"].get<int64_t>();
        }
        if (body.contains(idKey) && body[idKey].is_number_integer()) return body[idKey].get<int64_t>();
        return std::nullopt;
    };
    // File content from "text", "base64" or "generate": {"size", "seed"}.
    const auto contentOf = [](const json& body, Content& content) -> std::optional<std::string> {
        if (body.contains("text") && body["text"].is_string()) {
            content = body["text"].get<std::string>();
        } else if (body.contains("base64") && body["base64"].is_string()) {
            auto bytes = decodeBase64(body["base64"].get<std::string>());
            if (!bytes) return "base64 is not valid Base64";
            content = std::move(*bytes);
        } else if (body.contains("generate") && body["generate"].is_object() && body["generate"].value("size", json()).is_number_integer()) {
            content = GeneratedContent{body["generate"]["size"].get<int64_t>(), body["generate"].value("seed", uint64_t{1})};
        } else {
            return "give the content as text, base64 or generate: {size, seed}";
        }
        return std::nullopt;
    };
    // Registers an admin action with shared body handling. It goes straight to the server and not
    // through route(), so planned faults and a pending wipe do not block the admin interface.
    const auto post = [this](const std::string& path, std::function<Reply(const json&)> action) {
        server.Post("/admin" + path, [action = std::move(action)](const httplib::Request& req, httplib::Response& res) {
            // An empty body counts as an empty object, so actions whose members all have defaults,
            // such as /wipe, can be posted without one.
            json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
            if (body.is_discarded() || !body.is_object()) return sendRefusal(res, 400, "The body must be a JSON object");
            try {
                send(res, action(body));
            } catch (const json::exception& e) {
                // A member of the wrong type: the JSON library's reading of it fails.
                sendRefusal(res, 400, std::string("A member has the wrong type: ") + e.what());
            }
        });
    };
    // The handlers below capture this reply and folderOf by copy, because they run long after
    // installAdmin has returned.
    const Reply noTarget = Reply::refusal(404, "No such item");

    server.Get("/admin/state", [this](const httplib::Request&, httplib::Response& res) {
        send(res, Reply::json(200, {{"cursor", drive->cursor()}, {"access_key", drive->accessKey()},
                                    {"wipe_pending", drive->wipePending()}, {"wipe_confirmations", drive->wipeConfirmations()},
                                    {"chunk_size", drive->chunkSize()}}));
    });
    server.Get("/admin/find", [this](const httplib::Request& req, httplib::Response& res) {
        const auto item = drive->find(req.get_param_value("path"));
        send(res, item ? Reply::json(200, {{"item", *item}}) : Reply::refusal(404, "No such item"));
    });
    post("/folders", [=, this](const json& body) {
        const auto parent = folderOf(body, "parent_id", "parent_path");
        if (!parent) return noTarget;
        // A missing name reaches the store as an empty string; a name that is not a string throws
        // and becomes the 400 in post().
        return drive->adminCreateFolder(*parent, body.value("name", ""));
    });
    post("/files", [=, this](const json& body) {
        const auto folder = folderOf(body, "folder_id", "folder_path");
        if (!folder) return noTarget;
        Content content;
        if (auto bad = contentOf(body, content)) return Reply::refusal(400, *bad);
        std::optional<std::string> mime;
        if (body.contains("mime") && body["mime"].is_string()) mime = body["mime"].get<std::string>();
        return drive->adminCreateFile(*folder, body.value("name", ""), content, mime);
    });
    post("/edit", [=, this](const json& body) {
        const auto target = adminTarget(body, "file");
        // Only files have content to edit, so a target that turns out to be a folder gets the same
        // 404 as a missing one.
        if (!target || target->first != "file") return noTarget;
        Content content;
        if (auto bad = contentOf(body, content)) return Reply::refusal(400, *bad);
        return drive->adminEditFile(target->second, content);
    });
    post("/rename", [=, this](const json& body) {
        const auto target = adminTarget(body, "file");
        if (!target) return noTarget;
        return drive->adminRename(target->first, target->second, body.value("name", ""));
    });
    post("/move", [=, this](const json& body) {
        const auto target = adminTarget(body, "file");
        const auto parent = folderOf(body, "parent_id", "parent_path");
        // Both lookups must succeed before the store is asked to move anything.
        if (!target || !parent) return noTarget;
        return drive->adminMove(target->first, target->second, *parent);
    });
    post("/delete", [=, this](const json& body) {
        const auto target = adminTarget(body, "file");
        if (!target) return noTarget;
        return drive->adminDelete(target->first, target->second);
    });
    post("/lock", [=, this](const json& body) {
        const auto target = adminTarget(body, "file");
        if (!target || target->first != "file") return noTarget;
        std::optional<PersonRecord> by;
        // With locked set to false no person is filled in, and the store receives an absent
        // holder. Leaving locked out means lock.
        if (body.value("locked", true)) {
            by = PersonRecord{2, "Sam Okafor"};
            if (body.contains("by") && body["by"].is_object()) {
                by = PersonRecord{body["by"].value("id", int64_t{2}), body["by"].value("name", std::string("Sam Okafor"))};
            }
        }
        return drive->adminLock(target->second, by);
    });
    post("/access", [=, this](const json& body) {
        // Defaults to folder, unlike the other actions that use adminTarget. An access that is
        // absent, null or not a string is passed on as absent.
        const auto target = adminTarget(body, "folder");
        if (!target) return noTarget;
        std::optional<std::string> access;
        if (body.contains("access") && body["access"].is_string()) access = body["access"].get<std::string>();
        return drive->adminSetAccess(target->first, target->second, access);
    });
    post("/areas", [=, this](const json& body) {
        const std::string action = body.value("action", "");
        if (action == "add_project") return drive->adminAddProject(body.value("name", ""));
        if (action == "remove" || action == "set_drive") {
            const auto folder = folderOf(body, "folder_id", "path");
            // Removal needs an existing folder, whereas set_drive accepts having none, so the two
            // part here.
            if (action == "remove") return folder ? drive->adminRemoveArea(*folder) : noTarget;
            // Naming no area clears the mark; naming one that does not exist is an error.
            const bool named = (body.contains("path") && !body["path"].is_null()) ||
                               (body.contains("folder_id") && !body["folder_id"].is_null());
            if (named && !folder) return noTarget;
            return drive->adminSetDriveArea(folder);
        }
        return Reply::refusal(400, "action is add_project, remove or set_drive");
    });
    post("/wipe", [this](const json& body) {
        return drive->requestWipe(body.value("requested", true));
    });
    // The account's token is revoked for a new one: the old one is refused from now on, as a
    // server refuses a token that was withdrawn or expired. The admin token stays as it was.
    post("/token", [this](const json& body) {
        // An empty token is refused because bearer() cannot return one, so no request could match
        // it.
        if (!body.contains("token") || !body["token"].is_string() || body["token"].get<std::string>().empty())
            return Reply::refusal(400, "token must be a non-empty text");
        std::lock_guard lock(tokenMutex);
        accountToken = body["token"].get<std::string>();
        return Reply::json(204, nullptr);
    });
    post("/faults", [this](const json& body) {
        std::string error;
        // fromJSON explains a rejected description through error, which becomes the 400 text. An
        // accepted fault joins the plan that route() draws from by endpoint name.
        auto fault = Fault::fromJSON(body, error);
        if (!fault) return Reply::refusal(400, error);
        faults.add(std::move(*fault));
        return Reply::json(204, nullptr);
    });
    server.Delete("/admin/faults", [this](const httplib::Request&, httplib::Response& res) {
        faults.clear();
        res.status = 204;
    });
}

std::unique_ptr<DevServer> DevServer::start(DevServerOptions options, std::string& error) {
    // The options are checked before a listener is made or the store opened, so these refusals
    // leave nothing to undo. On each failure error is filled and the result is null.
    if (options.token.empty()) {
        error = "a token is required";
        return nullptr;
    }
    if (options.adminToken && options.adminToken->empty()) {
        error = "the admin token must not be empty";
        return nullptr;
    }
    // has_value on both sides makes this true when exactly one of the two files is given.
    if (options.tlsCertificateFile.has_value() != options.tlsKeyFile.has_value()) {
        error = "a TLS certificate needs its key, and a key its certificate";
        return nullptr;
    }
    std::unique_ptr<httplib::Server> listener;
    if (options.tlsCertificateFile) {
        auto tls = std::make_unique<httplib::SSLServer>(options.tlsCertificateFile->c_str(), options.tlsKeyFile->c_str());
        if (!tls->is_valid()) {
            error = "cannot use the TLS certificate " + *options.tlsCertificateFile + " with the key " + *options.tlsKeyFile;
            return nullptr;
        }
        listener = std::move(tls);
    } else {
        listener = std::make_unique<httplib::Server>();
    }
    auto impl = std::make_unique<Impl>(std::move(listener));
    // The options are moved here, so later lines must read them from impl->options; the parameter
    // no longer holds its values.
    impl->options = std::move(options);
    impl->accountToken = impl->options.token;
    impl->drive = DriveStore::open(impl->options.store, error);
    if (!impl->drive) return nullptr;

    // A raw pointer for the lambdas: impl itself is moved into the DevServer at the end, but the
    // object it points to stays where it is.
    Impl* self = impl.get();
    auto& server = impl->server;
    // Allows one chunk plus 1 MiB, and at least 64 MiB. A 4 MiB chunk size gives 64 MiB, a 100 MiB
    // one gives 101 MiB.
    server.set_payload_max_length(static_cast<size_t>(std::max<int64_t>(self->drive->chunkSize() + (1 << 20), 64 << 20)));
    server.set_tcp_nodelay(true);
    server.set_read_timeout(60, 0);
    server.set_write_timeout(60, 0);
    // A client keeps its connections for as many requests as it likes; each open connection
    // holds a worker, so there are enough for a few clients at once.
    server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    // The library takes ownership of the pool it gets from this factory, hence the bare new.
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(self->portsMutex);
            // Requests on a kept-alive connection share a remote port, so the set grows by one per
            // port and not per request.
            self->clientPorts.insert(req.remote_port);
        }
        const bool admin = req.path.rfind("/admin/", 0) == 0;
        const bool api = req.path.rfind(kPrefix, 0) == 0;
        // Other paths go on to normal routing without a token check; nothing is registered for
        // them, so they end as 404.
        if (!admin && !api) return httplib::Server::HandlerResponse::Unhandled;
        // Counted before the token check, so refused API calls are included; admin calls are not.
        if (api) self->apiRequests.fetch_add(1);
        if (admin && !isLoopback(req.remote_addr)) {
            sendRefusal(res, 403, "The admin interface answers only on this machine");
            return httplib::Server::HandlerResponse::Handled;
        }
        // Without an admin token the admin interface uses the token given at start, not the
        // current one. Replacing the account's token therefore does not lock the admin out.
        const std::string expected = admin ? self->options.adminToken.value_or(self->options.token) : self->currentToken();
        const auto given = bearer(req);
        // The presence test must come first, because the comparison dereferences given.
        if (!given || !constantTimeEquals(*given, expected)) {
            res.set_header("WWW-Authenticate", "Bearer");
            sendRefusal(res, 401, "Sign in again: the token is missing or not valid");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // A refusal that already has a body is left as it is; the fallback text is for errors the
        // library raised itself, such as an unknown path.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        sendRefusal(res, res.status, res.status == 404 ? "Not found" : "The request was refused");
        return httplib::Server::HandlerResponse::Handled;
    }));
    if (self->options.logRequests) {
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            // Streamed bodies (downloads) announce their length instead of holding it.
            const size_t bytes = res.content_provider_ ? res.content_length_ : res.body.size();
            std::fprintf(stderr, "%s %s %d %zu\n", req.method.c_str(), req.path.c_str(), res.status, bytes);
        });
    }
    impl->installAPI();
    impl->installMutations();
    impl->installAdmin();

    const int requested = impl->options.port;
    // Port 0 lets the system choose a free one, and the chosen number is kept in impl->port. Both
    // branches signal failure with a value that is not positive.
    if (requested == 0) {
        impl->port = server.bind_to_any_port("127.0.0.1");
    } else {
        impl->port = server.bind_to_port("127.0.0.1", requested) ? requested : -1;
    }
    if (impl->port <= 0) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(requested);
        return nullptr;
    }
    // Binding was done on the calling thread, so a port already in use is reported through error
    // before this thread exists.
    impl->thread = std::thread([self] { self->server.listen_after_bind(); });
    // Gives the new thread up to 5000 waits of 1 ms, about five seconds, to begin listening, so a
    // caller can normally connect as soon as start() returns.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::unique_ptr<DevServer>(new DevServer(std::move(impl)));
}

DevServer::DevServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevServer::~DevServer() { stop(); }

// May be called repeatedly, as by a caller and then the destructor: after the join the thread is
// no longer joinable and nothing happens. The join must finish before impl_ is destroyed, because
// the listening thread uses the server inside it.
void DevServer::stop() {
    if (impl_->thread.joinable()) {
        impl_->server.stop();
        impl_->thread.join();
    }
}

int64_t DevServer::apiRequests() const { return impl_->apiRequests.load(); }

// Takes effect at the next token check; a request already past the check runs to its end. The
// token in options stays unchanged.
void DevServer::replaceToken(std::string token) {
    std::lock_guard lock(impl_->tokenMutex);
    impl_->accountToken = std::move(token);
}

std::string DevServer::baseUrl() const {
    std::string url = impl_->options.tlsCertificateFile ? "https://127.0.0.1:" : "http://127.0.0.1:";
    // Uses the bound port and not the requested one, which may be 0.
    url += std::to_string(impl_->port);
    return url;
}
int DevServer::port() const { return impl_->port; }
// This reference and the one from faults() point into impl_, so they must not be used after the
// DevServer is gone.
DriveStore& DevServer::drive() { return *impl_->drive; }
FaultPlan& DevServer::faults() { return impl_->faults; }
// Counts distinct client ports seen in requests. A connection that sent no request is not
// included, and a port number used again later adds nothing.
size_t DevServer::connectionsOpened() const {
    std::lock_guard lock(impl_->portsMutex);
    return impl_->clientPorts.size();
}

}  // namespace wendra::devserver
