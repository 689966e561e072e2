/*
 * Turns host requests and replies into single lines of JSON and back, carries one request per
 * connection over a Unix socket, and keeps requests in a file per domain. sendToHost and askHost
 * both go through exchange, which sends the request, waits for one reply line and reports a
 * missing listener as an absent value instead of an error. Neither records anything on its own:
 * the caller decides whether recordPendingRequest follows. Recording and taking both do their file
 * work inside DomainRegistry::update, so that the two cannot interleave.
 */
#include "platform/manager/HostProtocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/manager/DomainRegistry.h"
#include "platform/manager/FileOps.h"
#include "platform/manager/ManagerErrors.h"
#include "common/Utf8.h"

namespace fp {

namespace {

using nlohmann::json;

// Passed to readSmallFile for pending files, so a file over 1 MiB is an error and is not loaded.
constexpr size_t kMaxPendingBytes = 1024 * 1024;

// The indent of -1 puts the whole value on one line, and line breaks inside strings are escaped,
// so a message cannot contain a raw newline. Bytes that are not UTF-8 become U+FFFD; the default
// handler would throw.
std::string dumpCompact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Read in both directions, by opName and opFromName. A new HostOp needs an entry here, or it is
// written as "signal".
constexpr std::pair<HostOp, const char*> kOpNames[] = {{HostOp::signal, "signal"}, {HostOp::reimport, "reimport"},
                                                       {HostOp::pin, "pin"},       {HostOp::unpin, "unpin"},
                                                       {HostOp::evict, "evict"}, {HostOp::pause, "pause"},
                                                       {HostOp::resume, "resume"}};

const char* opName(HostOp op) {
    for (const auto& [o, name] : kOpNames)
        if (o == op) return name;
    // Reached only by a value that is not in the table, which now holds each enumerator.
    return "signal";
}

std::optional<HostOp> opFromName(const std::string& name) {
    for (const auto& [op, n] : kOpNames)
        if (name == n) return op;
    return std::nullopt;
}

// Strips at most one "\n" and then at most one "\r", so "{}\r\n" and "{}\n" both give "{}". The
// order matters, as the "\r" is last only once the "\n" is gone.
std::string_view withoutLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Owns one socket descriptor.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    // Two owners would close the same descriptor number twice, and the second close could hit a
    // descriptor opened in between.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    // The result of ::socket is stored before it is checked, so a failed call leaves -1 here and
    // there is nothing to close.
    ~Socket() { if (fd_ >= 0) ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

std::string describeErrno(const std::string& step, int err) {
    // A blocking call that runs into SO_SNDTIMEO fails with EAGAIN, whose usual text would not
    // tell the user that time ran out.
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return step + " timed out";
    return step + " failed: " + std::strerror(err);
}

// The domain is left out because the file belongs to a single domain; decodePending puts it back
// from its argument.
json pendingEntry(const HostRequest& r) { return {{"op", opName(r.op)}, {"item", r.item}}; }

// All or nothing: one malformed entry or unknown op refuses the whole file, and no partial list is
// returned.
Expected<std::vector<HostRequest>> decodePending(const std::string& text, const std::string& domain,
                                                 const std::string& path) {
    // With exceptions turned off, bad JSON comes back as a discarded value. The contains checks
    // come before each [] because reading a missing key of a const object is undefined.
    const auto root = json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object() || !root.contains("requests") || !root["requests"].is_array())
        return corruptFileError(path, "no \"requests\" list");
    std::vector<HostRequest> requests;
    for (const auto& e : root["requests"]) {
        if (!e.is_object() || !e.contains("op") || !e["op"].is_string() || !e.contains("item") || !e["item"].is_string())
            return corruptFileError(path, "a request is not {\"op\",\"item\"}");
        auto op = opFromName(e["op"].get<std::string>());
        if (!op) return corruptFileError(path, "unknown op \"" + e["op"].get<std::string>() + "\"");
        requests.push_back(HostRequest{*op, domain, e["item"].get<std::string>()});
    }
    return requests;
}

std::string encodePending(const std::vector<HostRequest>& requests) {
    json list = json::array();
    for (const auto& r : requests) list.push_back(pendingEntry(r));
    return dumpCompact(json{{"requests", std::move(list)}});
}

bool isRegistered(const std::vector<DomainRecord>& domains, const std::string& identifier) {
    return std::any_of(domains.begin(), domains.end(), [&](const DomainRecord& d) { return d.identifier == identifier; });
}

}  // namespace

// Keys come out in alphabetical order, for example {"domain":"a","item":"b","op":"signal"}, which
// is harmless because the reader looks them up by name. The item is written for each op, even when
// it is empty.
std::string formatRequestLine(const HostRequest& request) {
    return dumpCompact(json{{"op", opName(request.op)}, {"domain", request.domain}, {"item", request.item}}) + "\n";
}

Expected<HostRequest> parseRequestLine(std::string_view line) {
    // The length is checked before parsing, so an oversized line costs no parsing work. The count
    // includes the line end.
    if (line.size() > kMaxHostLineBytes) return invalidValueError("The request line is too long.");
    const auto j = json::parse(withoutLineEnd(line), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return invalidValueError("The request is not a JSON object.");
    // All three keys must be there as strings whatever the op is; an empty item passes.
    for (const char* key : {"op", "domain", "item"}) {
        if (!j.contains(key) || !j[key].is_string())
            return invalidValueError(std::string("The request has no text \"") + key + "\".");
    }
    auto op = opFromName(j["op"].get<std::string>());
    if (!op) return invalidValueError("The request's op \"" + j["op"].get<std::string>() + "\" is unknown.");
    HostRequest r{*op, j["domain"].get<std::string>(), j["item"].get<std::string>()};
    // The domain is later used to build folder paths, so it has to be a valid identifier before
    // the request is handed on.
    if (auto valid = validateIdentifier(r.domain); !valid) return valid.error();
    if (!common::isValidUTF8(r.item)) return invalidValueError("The request's item is not UTF-8 text.");
    return r;
}

std::string okReplyLine() { return "{\"ok\":true}\n"; }

std::string okReplyLine(std::string_view resultJSON) {
    auto result = json::parse(resultJSON, nullptr, false);
    // Text that does not parse is replaced by {}, so the reply stays well formed. Other JSON
    // passes unchanged, though askHost takes only an object as a result.
    if (result.is_discarded()) result = json::object();
    return dumpCompact(json{{"ok", true}, {"result", std::move(result)}}) + "\n";
}

std::string errorReplyLine(std::string_view text) {
    return dumpCompact(json{{"ok", false}, {"error", std::string(text)}}) + "\n";
}

// The outer error means that the line is no reply at all, the inner one that the host understood
// the request and refused it.
Expected<Expected<void>> parseReplyLine(std::string_view line) {
    const auto j = json::parse(withoutLineEnd(line), nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("ok") || !j["ok"].is_boolean())
        return hostError("its reply is not {\"ok\":...}.");
    if (j["ok"].get<bool>()) return Expected<void>();
    std::string text = j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "no reason given";
    // Wrapped explicitly as the inner value; returning the bare error would make it the outer one.
    return Expected<void>(hostError(text));
}

namespace {

// Sends the request and reads the reply line; absent when no host listens.
Expected<std::optional<std::string>> exchange(const std::string& socketPath, const HostRequest& request,
                                              std::chrono::milliseconds timeout) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path the host could not bind either means no host can be listening there.
    if (socketPath.size() >= sizeof address.sun_path) return std::optional<std::string>();
    // The extra byte is the terminating NUL. It fits because the path was just found to be shorter
    // than sun_path.
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);

    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) return hostError(describeErrno("creating a socket", errno));
    timeval tv{};
    // Splits the milliseconds into whole seconds and the rest in microseconds: 3500 gives 3 and
    // 500000.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    // On Unix sockets the send time-out also bounds a blocking connect.
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    while (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINTR) continue;
        // ENOENT means there is no socket file, ECONNREFUSED that a file is there but nobody
        // listens on it. Both are the normal state of a stopped host, so they give an absent
        // value; other failures are errors.
        if (errno == ENOENT || errno == ECONNREFUSED) return std::optional<std::string>();
        return hostError(describeErrno("connecting to " + socketPath, errno));
    }

    const std::string line = formatRequestLine(request);
    size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL turns a connection closed by the host into an EPIPE error; without it
        // SIGPIPE could end the process. A send may take only part of the line, hence the loop.
        const ssize_t n = ::send(socket.fd(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return hostError(describeErrno("sending the request", errno));
        }
        sent += static_cast<size_t>(n);
    }

    // Starts only after the request is out, so the reply gets the full timeout however long
    // connecting and sending took. The steady clock is not moved by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string reply;
    while (reply.find('\n') == std::string::npos) {
        // Worked out anew on each turn, so a reply that arrives in small pieces cannot stretch the
        // wait. Less than one millisecond rounds down to 0 and counts as timed out; a negative
        // value must not reach poll, which would wait without limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return hostError("waiting for the reply timed out");
        pollfd p{socket.fd(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return hostError(describeErrno("waiting for the reply", errno));
        }
        if (ready == 0) return hostError("waiting for the reply timed out");
        char buffer[4096];
        // poll also wakes for a hang-up or a socket error, so recv is what tells data, the end of
        // the connection and failure apart.
        const ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return hostError(describeErrno("reading the reply", errno));
        }
        // The host closed before sending a newline; whatever part of a line had arrived is
        // dropped.
        if (n == 0) return hostError("it closed the connection without a reply");
        reply.append(buffer, static_cast<size_t>(n));
        // Bounds the memory used for a host that never ends its line.
        if (reply.size() > kMaxHostLineBytes) return hostError("its reply is too long");
    }
    // Only the first line counts; bytes received after the newline are ignored.
    auto parsed = parseReplyLine(std::string_view(reply).substr(0, reply.find('\n')));
    if (!parsed) return std::move(parsed).takeError();
    // The host's refusal becomes this function's own error, so a returned line is always one with
    // "ok" true.
    if (!*parsed) return parsed->error();
    reply.resize(reply.find('\n'));
    return std::optional<std::string>(std::move(reply));
}

}  // namespace

// Only whether a reply came matters here; its text is dropped. Because exchange has already turned
// a refusal into an error, a present value means the host accepted the request.
Expected<Delivery> sendToHost(const std::string& socketPath, const HostRequest& request,
                              std::chrono::milliseconds timeout) {
    auto reply = exchange(socketPath, request, timeout);
    if (!reply) return std::move(reply).takeError();
    return reply->has_value() ? Delivery::delivered : Delivery::noHost;
}

Expected<std::string> askHost(const std::string& socketPath, const HostRequest& request,
                              std::chrono::milliseconds timeout) {
    auto reply = exchange(socketPath, request, timeout);
    if (!reply) return std::move(reply).takeError();
    if (!reply->has_value()) return hostError("fileproviderd is not running (nothing listens on " + socketPath + ").");
    const auto j = json::parse(**reply, nullptr, false);
    // exchange has already parsed this line successfully, so only the result can be missing or of
    // another type, and both cases give "{}".
    if (j.is_object() && j.contains("result") && j["result"].is_object()) return dumpCompact(j["result"]);
    return std::string("{}");
}

// Reads, extends and rewrites the list under the registry lock, so two processes recording at once
// do not lose each other's request.
Expected<void> recordPendingRequest(const Locations& locations, const HostRequest& request) {
    if (auto valid = validateIdentifier(request.domain); !valid) return valid;
    DomainRegistry registry(locations);
    return registry.update([&](std::vector<DomainRecord>& domains) -> Expected<bool> {
        // Checked before the folder is created, since otherwise a late request would bring back
        // the folder of a removed domain.
        if (!isRegistered(domains, request.domain)) return domainNotFoundError(request.domain);
        if (auto made = detail::ensurePrivateDirectory(locations.domainFolder(request.domain)); !made)
            return made.error();
        const std::string path = locations.pendingPath(request.domain);
        auto text = detail::readSmallFile(path, kMaxPendingBytes);
        if (!text) return std::move(text).takeError();
        std::vector<HostRequest> pending;
        if (text->has_value()) {
            auto decoded = decodePending(**text, request.domain, path);
            // An undecodable file stops the recording here; going on with an empty list would
            // overwrite the requests it holds.
            if (!decoded) return std::move(decoded).takeError();
            pending = std::move(*decoded);
        }
        // The earlier entry keeps its place: recording A, B and A again leaves A, B. Returning
        // false also tells update that the domain records did not change.
        if (std::find(pending.begin(), pending.end(), request) != pending.end()) return false;
        pending.push_back(request);
        if (auto written = detail::replaceFileAtomically(path, encodePending(pending)); !written) return written.error();
        return false;  // the registry itself is unchanged
    });
}

// Does not ask whether the domain is registered; a domain without a pending file yields an empty
// list.
Expected<std::vector<HostRequest>> takePendingRequests(const Locations& locations, const std::string& domain) {
    if (auto valid = validateIdentifier(domain); !valid) return valid.error();
    std::vector<HostRequest> taken;
    DomainRegistry registry(locations);
    auto updated = registry.update([&](std::vector<DomainRecord>&) -> Expected<bool> {
        const std::string path = locations.pendingPath(domain);
        auto text = detail::readSmallFile(path, kMaxPendingBytes);
        // Folds three outcomes into one value: a failed read stays an error, a missing file
        // becomes an empty list, and text is decoded.
        auto decoded = !text                 ? Expected<std::vector<HostRequest>>(text.error())
                       : !text->has_value() ? Expected<std::vector<HostRequest>>(std::vector<HostRequest>{})
                                            : decodePending(**text, domain, path);
        if (!decoded) {
            // Kept aside for inspection; left in place it would refuse every later request.
            if (decoded.error().code == ManagerErrorCode::fileReadCorruptFile)
                ::rename(path.c_str(), (path + ".corrupt").c_str());
            return std::move(decoded).takeError();
        }
        if (!text->has_value()) return false;
        // The file goes before the list is handed out. If removing it fails, the caller gets an
        // error and no requests, so the same ones are not both returned now and found again later.
        if (auto removed = detail::removeFile(path); !removed) return removed.error();
        taken = std::move(*decoded);
        return false;
    });
    if (!updated) return updated.error();
    return taken;
}

}  // namespace fp
