// Pinning: "keep on this device" and "free up space" for one domain. A pinned item (recorded
// in the replica, so it survives restarts) has everything below it downloaded, kept out of
// the content cache's eviction, and what arrives there later (through listings or the change
// feed) downloaded too. A worker thread does the downloads one at a time through DomainSync,
// so an opener waiting for the same file shares the fetch; the requests only record and queue.
// Progress and failures go to the host's log and to `data/pinning.json`, which
// `fileproviderctl status` shows.
// Thread-safety: every public call is safe from any thread. mutex_ is a leaf: never held while
// calling the replica, the cache, DomainSync or the provider.
// Ownership: DomainHost owns it; it shares the DomainSync and stops its worker in stop().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/framework/Expected.h"
#include "platform/host/base/Mutex.h"
#include "platform/host/sync/DomainSync.h"

namespace fp::host {

struct PinningOptions {
    // Downloads that failed are tried again after this (sooner when something arrives).
    std::chrono::milliseconds retryInterval{60000};
};

class Pinning : public std::enable_shared_from_this<Pinning> {
public:
    // Starts the worker, which first catches up with what the pins recorded still lack.
    static std::shared_ptr<Pinning> start(std::shared_ptr<DomainSync> sync, std::filesystem::path statusPath,
                                          PinningOptions options = {});
    ~Pinning();
    Pinning(const Pinning&) = delete;
    Pinning& operator=(const Pinning&) = delete;
    // Ends the worker (a download under way is abandoned) and waits for it.
    void stop();

    // Each takes a path relative to the mount's root ("" is the root) and answers with a
    // compact JSON object for the requester, or fails with the reason.
    // Records the pin and queues what it needs: {"pinned":PATH,"waiting":N}.
    Expected<std::string> pin(const std::string& relativePath);
    // Removes the pins at and below: {"unpinned":N}. Fails when a folder above keeps it pinned.
    Expected<std::string> unpin(const std::string& relativePath);
    // Unpins, then frees every cached content at and below that is neither open nor holds a
    // change not sent yet: {"freedFiles":N,"freedBytes":N,"unpinned":N,"skipped":[{"path","reason"}]}.
    // Fails when a folder above keeps it pinned.
    Expected<std::string> evict(const std::string& relativePath);

    // Something arrived from the provider: the worker looks again.
    void wake();

private:
    Pinning(std::shared_ptr<DomainSync> sync, std::filesystem::path statusPath, PinningOptions options)
        : sync_(std::move(sync)), statusPath_(std::move(statusPath)), options_(options) {}
    void run();
    // One pass over what the pins lack; failures are kept for the next pass.
    void catchUp();
    void writeStatus(int64_t waiting);
    bool stopping();
    Expected<Node> resolve(const std::string& relativePath);
    // Why `node` cannot be unpinned or freed alone: a folder above it is pinned.
    std::optional<Error> pinnedAbove(const Node& node, const std::string& relativePath, const char* advice);

    const std::shared_ptr<DomainSync> sync_;
    const std::filesystem::path statusPath_;
    const PinningOptions options_;
    // What the status file holds, as last written; the worker's own (no lock).
    std::string writtenStatus_;

    Mutex mutex_;  // guards the fields below
    std::condition_variable_any cv_;
    bool wanted_ FP_GUARDED_BY(mutex_) = true;   // look again
    bool stopping_ FP_GUARDED_BY(mutex_) = false;
    std::map<int64_t, std::string> failures_ FP_GUARDED_BY(mutex_);  // by local id: why its last download or listing failed
    std::thread worker_;
};

}  // namespace fp::host
