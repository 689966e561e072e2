// The line protocol between domain managers and the file-provider host, and the pending
// requests kept for a domain while no host listens. One JSON object per line:
//   {"op":"signal"|"reimport","domain":ID,"item":ITEM}  ->  {"ok":true} | {"ok":false,"error":TEXT}
//   {"op":"pause"|"resume","domain":ID}  ->  {"ok":true}: the host takes up the domain's pause setting
//   {"op":"pin"|"unpin"|"evict","domain":ID,"item":PATH}  ->  {"ok":true,"result":{...}} | {"ok":false,...}
// where PATH is relative to the domain's mount ("" for its root), by the names shown there.
// Free functions; thread-safe (pending files are changed under the registry lock).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/Expected.h"
#include "platform/manager/Locations.h"

namespace fp {

enum class HostOp { signal, reimport, pin, unpin, evict, pause, resume };

// Whether the op acts on items of a running host by path (and is never kept pending).
inline bool isItemOp(HostOp op) { return op == HostOp::pin || op == HostOp::unpin || op == HostOp::evict; }

struct HostRequest {
    HostOp op = HostOp::signal;
    std::string domain;
    std::string item;
    bool operator==(const HostRequest&) const = default;
};

inline constexpr size_t kMaxHostLineBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kDefaultHostTimeout{3000};

// Request lines, as sent by the manager; each ends with "\n".
std::string formatRequestLine(const HostRequest& request);
// The host's reading of one line (with or without its "\n"); a bad line is an error whose
// description the host sends back with errorReplyLine.
Expected<HostRequest> parseRequestLine(std::string_view line);

// Reply lines, as sent by the host; each ends with "\n".
std::string okReplyLine();
// With what the host did, a compact JSON object.
std::string okReplyLine(std::string_view resultJSON);
std::string errorReplyLine(std::string_view text);
// The manager's reading of a reply: success for ok, the host's error otherwise; fails when the
// line is not a reply.
Expected<Expected<void>> parseReplyLine(std::string_view line);

enum class Delivery { delivered, noHost };

// Connects to the host's socket, sends the request and waits for the reply, each step
// bounded by `timeout`. No listener (no socket file, or connection refused) is noHost;
// a host's refusal, a time-out or a broken reply is an error.
Expected<Delivery> sendToHost(const std::string& socketPath, const HostRequest& request,
                              std::chrono::milliseconds timeout = kDefaultHostTimeout);

// Like sendToHost for a request whose reply carries a result: the result's compact JSON
// ("{}" when the reply has none). No host listening is an error saying so.
Expected<std::string> askHost(const std::string& socketPath, const HostRequest& request,
                              std::chrono::milliseconds timeout = kDefaultHostTimeout);

// Adds the request to its domain's pending.json unless an equal one is already there.
// Fails when the domain is not registered, so removed domains leave nothing behind.
[[nodiscard]] Expected<void> recordPendingRequest(const Locations& locations, const HostRequest& request);
// The domain's pending requests in the order first recorded, removing them. A pending file
// that cannot be understood is moved to pending.json.corrupt and reported as an error.
Expected<std::vector<HostRequest>> takePendingRequests(const Locations& locations, const std::string& domain);

}  // namespace fp
