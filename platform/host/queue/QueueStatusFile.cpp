#include "platform/host/queue/QueueStatusFile.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/host/base/HostLog.h"
#include "platform/manager/FileOps.h"

namespace fp::host {

namespace {

// Items kept back that the status file names, at the most (the counts are always complete).
constexpr size_t kMaxListedInStatus = 200;

}  // namespace

std::string isoTimeOfMs(int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    struct tm t {};
    if (::gmtime_r(&seconds, &t) == nullptr) return "1970-01-01T00:00:00Z";
    char text[32];
    if (::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t) == 0) return "1970-01-01T00:00:00Z";
    return text;
}

void QueueStatusFile::update(Replica& replica, const RefusedCopies& refused, const SyncActivity& activity,
                             HostClock::WallTime now, const ConnectionState& connection) {
    const auto status = replica.queueStatus(kMaxListedInStatus);
    nlohmann::json j = {{"domain", domain_}, {"pid", static_cast<int64_t>(::getpid())}, {"pending", status.pending},
                        {"parked", status.parked}, {"paused", activity.paused()}};
    // What is left: to send, every change not parked and the bytes of the contents among them;
    // to fetch, the downloads in flight and their bytes not yet here.
    nlohmann::json transfers = nlohmann::json::array();
    int64_t fetchItems = 0, fetchBytes = 0, sentBytes = 0;
    for (const auto& t : activity.transfers()) {
        const bool fetch = t.direction == SyncActivity::Direction::fetch;
        transfers.push_back({{"direction", fetch ? "fetch" : "send"}, {"name", t.name}, {"bytesDone", t.bytesDone},
                             {"bytesTotal", t.bytesTotal}});
        if (fetch) {
            ++fetchItems;
            fetchBytes += t.bytesTotal - t.bytesDone;
        } else {
            sentBytes += t.bytesDone;
        }
    }
    j["toSend"] = {{"items", status.pending - status.parked}, {"bytes", std::max<int64_t>(0, status.bytesToSend - sentBytes)}};
    j["toFetch"] = {{"items", fetchItems}, {"bytes", fetchBytes}};
    j["transfers"] = std::move(transfers);
    const int64_t nowMs = millisecondsSinceEpoch(now);
    if (status.retryAtMs && *status.retryAtMs > nowMs) j["retryInSeconds"] = (*status.retryAtMs - nowMs) / 1000 + 1;
    j["lastError"] = status.lastError ? nlohmann::json(*status.lastError) : nlohmann::json(nullptr);
    // Whether the provider can be reached, as the host last found it.
    const bool online = connection.state == Reachability::online;
    j["connection"] = reachabilityName(connection.state);
    j["connectionSince"] = connection.sinceMs ? nlohmann::json(isoTimeOfMs(*connection.sinceMs)) : nlohmann::json(nullptr);
    j["connectionReason"] = !online && connection.reason ? nlohmann::json(*connection.reason) : nlohmann::json(nullptr);
    j["connectionError"] = !online && connection.errorDomain && connection.errorCode
                               ? nlohmann::json{{"domain", *connection.errorDomain}, {"code", *connection.errorCode}}
                               : nlohmann::json(nullptr);
    // The next attempt to reach it: the host's probe, or a change's own retry when sooner.
    std::optional<int64_t> nextTry;
    if (!online) {
        nextTry = connection.nextTryMs;
        if (connection.state == Reachability::offline && status.retryAtMs && (!nextTry || *status.retryAtMs < *nextTry))
            nextTry = status.retryAtMs;
    }
    j["nextTry"] = nextTry ? nlohmann::json(isoTimeOfMs(std::max(*nextTry, nowMs))) : nlohmann::json(nullptr);
    // Everything kept back, so that the user can find it: items parked where they are in the
    // mount, and the local edits of items gone from the provider, kept as copies.
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& k : status.keptBack) {
        nlohmann::json entry = {{"reason", k.reason}};
        if (k.path) entry["path"] = *k.path;
        else if (k.identifier) entry["identifier"] = *k.identifier;
        kept.push_back(std::move(entry));
    }
    const size_t room = kMaxListedInStatus > kept.size() ? kMaxListedInStatus - kept.size() : 0;
    for (const auto& copy : refused.list(room))
        kept.push_back({{"copy", copy.string()}, {"reason", "local edits of an item deleted on the server"}});
    j["keptBack"] = std::move(kept);
    nlohmann::json waiting = nlohmann::json::array();
    for (const auto& w : status.waiting) {
        nlohmann::json entry = {{"change", w.change}};
        if (w.path) entry["path"] = *w.path;
        else if (w.identifier) entry["identifier"] = *w.identifier;
        waiting.push_back(std::move(entry));
    }
    j["waiting"] = std::move(waiting);
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (text == lastText_) return;
    // Not flushed: it only shows the replica's state, and the queue writes it afresh on start.
    if (auto written = detail::replaceFileAtomically(path_.string(), text, detail::Durability::forReadersOnly); !written)
        hostLog(domain_, "cannot write the status: " + written.error().localizedDescription());
    else lastText_ = text;
}

}  // namespace fp::host
