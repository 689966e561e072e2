// The content cache: materialized file contents of one domain, one file per item (named by
// its inode) under the domain's data folder, recorded in the replica with the content
// version they hold. Least recently used contents are evicted beyond the size limit; a
// content that is open is never evicted. Thread-safe.
// Lock order: ContentCache::mutex_ before Replica's lock (the cache records what it holds in
// the replica under its lock, so that eviction never removes contents being opened).
// The host's whole lock order: platform/host/README.md, "Threads and locks".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/framework/Expected.h"
#include "platform/host/base/Mutex.h"
#include "platform/host/store/Replica.h"
#include "platform/host/cache/WriteDigests.h"

namespace fp::host {

class ContentCache {
public:
    // Creates the folder and removes files the replica does not record (left by a crash).
    static Expected<std::unique_ptr<ContentCache>> open(std::filesystem::path folder, Replica& replica, int64_t limitBytes);

    // The cached file of `localId` holding `contentVersion`, opened read-only and counted as
    // open until release(); absent when not materialized at that version.
    std::optional<int> openMaterialized(int64_t localId, const std::string& contentVersion);
    // Takes over a downloaded file as the content of `localId` at `contentVersion`, then
    // evicts what exceeds the limit, except this content (its opener is about to open it).
    [[nodiscard]] Expected<void> adopt(int64_t localId, const std::string& contentVersion,
                                       const std::filesystem::path& downloaded);
    // The cached file of `localId` opened for reading and writing (created when missing,
    // emptied when `truncate`), counted as open until release(); -errno on failure. With
    // `detach` the file is first replaced by a new one, so whoever reads the old one (an
    // upload) keeps reading the bytes it started with.
    int openWritable(int64_t localId, bool truncate, bool detach = false);
    // Turns a descriptor from openMaterialized into one for writing; the use continues.
    // With `detach`, writes go to a copy that replaces the file.
    int reopenWritable(int64_t localId, int readFd, bool detach = false);

    // Copies `from` to a new file `to` (0600): a reflink or an in-kernel copy where the file
    // system offers one. Absent on success, else what failed.
    static std::optional<std::string> copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
    // Counts a use of contents still arriving (read before they are adopted) until release().
    void hold(int64_t localId);
    // Ends one use begun by openMaterialized, openWritable, hold or adopt.
    void release(int64_t localId);
    // Removes the files of contents the replica has forgotten.
    void forget(const std::vector<int64_t>& localIds);
    // Evicts least recently used contents that are not open (nor `spare`) until the total
    // fits the limit.
    void evict(std::optional<int64_t> spare = std::nullopt);

    // Frees the cached file of `localId` unless it is open, no longer at `contentVersion`, or
    // holds a change not sent yet; true when it was freed.
    bool drop(int64_t localId, const std::string& contentVersion);

    // The digests of contents as their writers wrote them (forgotten with the contents).
    WriteDigests& digests() { return digests_; }

    int64_t limit() const { return limit_; }
    std::filesystem::path pathOf(int64_t localId) const { return folder_ / std::to_string(localId); }

private:
    ContentCache(std::filesystem::path folder, Replica& replica, int64_t limit)
        : folder_(std::move(folder)), replica_(replica), limit_(limit) {}
    int64_t tick() FP_REQUIRES(mutex_);

    const std::filesystem::path folder_;
    Replica& replica_;
    const int64_t limit_;
    Mutex mutex_ FP_ACQUIRED_BEFORE(replica_.writerLock());  // guards openCounts_ and lastUse_
    std::unordered_map<int64_t, int> openCounts_ FP_GUARDED_BY(mutex_);
    int64_t lastUse_ FP_GUARDED_BY(mutex_) = 0;  // a counter, not a time: the order in which contents were last used
    WriteDigests digests_;  // thread-safe itself
};

}  // namespace fp::host
