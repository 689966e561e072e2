/*
 * Keeps one file per item in a folder in step with the replica's records of which content version
 * each file holds. A fetched file enters through adopt, which moves it into place, records it and
 * then evicts; openMaterialized later serves it only at the exact version recorded. Every opener
 * raises a count under mutex_, and eviction and drop pass over counted items, so each successful
 * open or hold has to be paired with one release. Removal deletes the replica's record before the
 * file, and at startup open() reconciles whatever the two sides disagree on.
 */
#include "platform/host/cache/ContentCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/host/store/Sqlite.h"
#include "platform/manager/FileOps.h"

namespace fp::host {

namespace {

Error fileError(const std::string& what, const std::filesystem::path& path, int err) {
    return cocoaError(err == ENOSPC ? CocoaErrorCode::fileWriteOutOfSpace : CocoaErrorCode::fileWriteUnknown,
                      "content cache: " + what + " " + path.string() + ": " + std::strerror(err));
}

// Moves `from` to `to`, copying when they are on different file systems. Nothing here follows a
// link: a link put into the cache must not turn a write of contents into a write elsewhere.
[[nodiscard]] Expected<void> moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    if (errno != EXDEV) return fileError("move", from, errno);
    // The copy is built beside the target, on the target's file system, so the final rename
    // replaces it in one step and the target's name never shows a half-copied file.
    const std::filesystem::path temporary = to.string() + ".part";
    if (ContentCache::copyFile(from, temporary)) return fileError("copy", from, errno ? errno : EIO);
    if (::rename(temporary.c_str(), to.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return fileError("move", temporary, err);
    }
    ::unlink(from.c_str());
    return {};
}

}  // namespace

Expected<std::unique_ptr<ContentCache>> ContentCache::open(std::filesystem::path folder, Replica& replica, int64_t limitBytes) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fileError("create", folder, ec.value());
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    std::unique_ptr<ContentCache> cache(new ContentCache(folder, replica, limitBytes));
    // Continues the use counter from the replica's, so that uses in this run rank after those
    // already recorded.
    const int64_t lastUse = replica.contentClock();
    {
        MutexLock lock(cache->mutex_);
        cache->lastUse_ = lastUse;
    }
    // Only plain files are contents: anything else (a link above all) is removed, not followed.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        // The whole name has to be a number: "42" is looked up as item 42, while "42.part" or
        // "42.new", left by an interrupted copy, stops at the dot and is removed.
        const long long id = std::strtoll(name.c_str(), &end, 10);
        const bool recorded = end && *end == '\0' && !name.empty() && replica.content(id).has_value();
        // symlink_status looks at the entry itself, so a link to a plain file does not pass for
        // one.
        if (!recorded || !std::filesystem::is_regular_file(entry.symlink_status(ec)))
            std::filesystem::remove(entry.path(), ec);
    }
    // Records whose file is gone are forgotten too.
    for (const auto& record : replica.contentsByAge())
        if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(cache->pathOf(record.localId), ec)))
            if (auto removed = replica.removeContent(record.localId); !removed) return std::move(removed).takeError();
    return cache;
}

// The first use after a clock of 41 gets 42; a larger number means more recently used.
int64_t ContentCache::tick() { return ++lastUse_; }

std::optional<int> ContentCache::openMaterialized(int64_t localId, const std::string& contentVersion) {
    MutexLock lock(mutex_);
    // Lookup, open and count happen under one lock, so eviction cannot remove the file between the
    // version check and the count.
    const auto record = replica_.content(localId);
    if (!record || record->contentVersion != contentVersion) return std::nullopt;
    const int fd = detail::openOwnFile(pathOf(localId), O_RDONLY);
    if (fd < 0) {
        // A record that cannot be dropped now is replaced by the fetch that follows.
        (void)replica_.removeContent(localId);
        return std::nullopt;
    }
    ++openCounts_[localId];
    // The use only orders eviction: not noting it costs nothing else.
    (void)replica_.touchContent(localId, tick());
    return fd;
}

Expected<void> ContentCache::adopt(int64_t localId, const std::string& contentVersion,
                                   const std::filesystem::path& downloaded) {
    {
        MutexLock lock(mutex_);
        const auto target = pathOf(localId);
        // The move replaces any earlier file of this item; descriptors already open on it keep
        // reading the old bytes. When the move fails the download is deleted as well, so nothing
        // is left for the caller to clean up.
        if (auto moved = moveFile(downloaded, target); !moved) {
            std::error_code ec;
            std::filesystem::remove(downloaded, ec);
            return moved;
        }
        ::chmod(target.c_str(), 0600);
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0) return fileError("read", target, errno);
        if (auto recorded = replica_.recordContent(ContentRecord{localId, contentVersion, st.st_size, tick()}); !recorded)
            return std::move(recorded).takeError();
    }
    // Called once the block above has released mutex_, because evict locks it itself.
    evict(localId);
    return {};
}

int ContentCache::openWritable(int64_t localId, bool truncate, bool detach) {
    MutexLock lock(mutex_);
    const auto path = pathOf(localId);
    int fd;
    if (detach) {
        const auto fresh = path.string() + ".new";
        fd = detail::openOwnFile(fresh, O_RDWR | O_CREAT | O_TRUNC);
        // The first open only created the file empty. To keep the old contents they are copied in,
        // and the file is opened again because copyFile closes its own descriptors.
        if (fd >= 0 && !truncate) {
            ::close(fd);
            fd = copyFile(path, fresh) ? -1 : detail::openOwnFile(fresh, O_RDWR);
        }
        // The descriptor follows the file, not its name, so after the rename it writes to what is
        // now the cached file.
        if (fd >= 0 && ::rename(fresh.c_str(), path.c_str()) != 0) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) {
            // The result must be negative: an errno of 0 would be returned as 0, which reads as a
            // valid descriptor.
            const int err = errno ? errno : EIO;
            ::unlink(fresh.c_str());
            return -err;
        }
    } else {
        fd = detail::openOwnFile(path, O_RDWR | O_CREAT | (truncate ? O_TRUNC : 0));
        if (fd < 0) return -errno;
    }
    ++openCounts_[localId];
    return fd;
}

int ContentCache::reopenWritable(int64_t localId, int readFd, bool detach) {
    ::close(readFd);
    // The new use is counted before the old one ends, so the count goes 1, 2, 1 and never reaches
    // 0, where an eviction could take the file. If opening fails, the reader's use ends all the
    // same and the caller holds nothing.
    const int fd = openWritable(localId, false, detach);
    // The reader's use becomes this writer's.
    release(localId);
    return fd;
}


std::optional<std::string> ContentCache::copyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = detail::openOwnFile(from, O_RDONLY);
    if (in < 0) return "open " + from.string() + ": " + std::strerror(errno);
    const int out = detail::openOwnFile(to, O_WRONLY | O_CREAT | O_TRUNC);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return "create " + to.string() + ": " + std::strerror(err);
    }
    std::optional<std::string> failure;
    bool inKernel = true;
    std::vector<char> buffer;
    while (true) {
        ssize_t n;
        if (inKernel) {
            // Null offsets make the call advance both descriptors' own positions. A fallback to
            // read and write therefore carries on where the kernel copy stopped. Each call copies
            // at most 1 GiB, and 0 means the end of the source.
            n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                inKernel = false;
                buffer.resize(1 << 20);
                continue;
            }
        } else {
            n = ::read(in, buffer.data(), buffer.size());
            if (n > 0) {
                for (ssize_t done = 0; done < n;) {
                    const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w < 0) {
                        failure = "write " + to.string() + ": " + std::strerror(errno);
                        break;
                    }
                    done += w;
                }
                if (failure) break;
            }
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = "copy " + from.string() + ": " + std::strerror(errno);
            break;
        }
        if (n == 0) break;
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too. A failed
    // copy is removed, so no partial file stays behind.
    if (::close(out) != 0 && !failure) failure = "write " + to.string() + ": " + std::strerror(errno);
    if (failure) ::unlink(to.c_str());
    return failure;
}


void ContentCache::hold(int64_t localId) {
    MutexLock lock(mutex_);
    ++openCounts_[localId];
}

void ContentCache::release(int64_t localId) {
    {
        MutexLock lock(mutex_);
        auto it = openCounts_.find(localId);
        // Entries at zero are erased, so the mere presence of an id in openCounts_ means it is
        // open; drop and evict rely on that.
        if (it != openCounts_.end() && --it->second == 0) openCounts_.erase(it);
    }
    // Contents that were over the limit but in use may have just become evictable.
    evict();
}

// Open counts are left alone, so handles still open on a forgotten item balance them with their
// own release.
void ContentCache::forget(const std::vector<int64_t>& localIds) {
    MutexLock lock(mutex_);
    for (int64_t id : localIds) {
        // An open descriptor keeps reading the old bytes; the name is free for the next fetch.
        ::unlink(pathOf(id).c_str());
        digests_.forget(id);
    }
}

bool ContentCache::drop(int64_t localId, const std::string& contentVersion) {
    MutexLock lock(mutex_);
    // Versions starting with kLocalContentPrefix are refused outright, whatever the replica says.
    if (openCounts_.count(localId) || contentVersion.rfind(kLocalContentPrefix, 0) == 0) return false;
    // Looked at again under the lock that every opener takes: a writer may have come meanwhile.
    const auto record = replica_.content(localId);
    if (!record || record->contentVersion != contentVersion) return false;
    const auto node = replica_.node(localId);
    if (!node || node->localState != LocalState::clean || replica_.pendingChange(localId)) return false;
    if (!replica_.removeContent(localId)) return false;
    ::unlink(pathOf(localId).c_str());
    return true;
}

void ContentCache::evict(std::optional<int64_t> spare) {
    MutexLock lock(mutex_);
    int64_t total = replica_.totalContentSize();
    if (total <= limit_) return;
    // With a limit of 100 and records of 20, 20 (open) and 30 out of a total of 130, the first
    // brings it to 110, the second is skipped and the third brings it to 80, which ends the loop.
    // If too much is open or spared, the total stays above the limit until a later call.
    for (const auto& record : replica_.contentsByAge()) {
        if (total <= limit_) break;
        if (openCounts_.count(record.localId) || record.localId == spare) continue;
        // Kept on disk while the replica still lists it, so the two never disagree.
        if (!replica_.removeContent(record.localId)) continue;
        ::unlink(pathOf(record.localId).c_str());
        total -= record.size;
    }
}

}  // namespace fp::host
