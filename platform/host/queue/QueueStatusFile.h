// QueueStatusFile: `data/status.json`, what the change queue shows the user: the pending and
// parked counts, the last error, the seconds to the next retry and `keptBack` (every parked
// item with its path in the mount and the reason, and every copy of refused local edits),
// what the sync is doing: whether it is paused, what is left to send and to fetch (items and
// bytes) and each transfer in flight with its bytes done of its total, `waiting` (the changes
// not yet taken) and the connection: online, offline or sign-in needed, since when, why in
// the provider's words, and when the host tries again.
// Rewritten atomically (never flushed: it is written afresh on start), and only when its text
// changed. Used by one thread at a time.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>

#include "platform/host/base/HostClock.h"
#include "platform/host/queue/RefusedCopies.h"
#include "platform/host/store/Replica.h"
#include "platform/host/base/SyncActivity.h"
#include "platform/host/queue/rules/Connection.h"

namespace fp::host {

class QueueStatusFile {
public:
    QueueStatusFile(std::string domain, std::filesystem::path path) : domain_(std::move(domain)), path_(std::move(path)) {}

    // Writes what `replica` and `refused` hold now; a failure is logged (the queue goes on).
    void update(Replica& replica, const RefusedCopies& refused, const SyncActivity& activity, HostClock::WallTime now,
                const ConnectionState& connection = {});

private:
    const std::string domain_;
    const std::filesystem::path path_;
    std::string lastText_;
};

// Wall time in ms as status.json writes it: ISO 8601 UTC to whole seconds, "2027-01-04T13:50:00Z".
std::string isoTimeOfMs(int64_t ms);

}  // namespace fp::host
