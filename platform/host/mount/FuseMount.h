// FuseMount: one domain shown as a folder through the kernel's FUSE low-level interface.
// Inode numbers are the replica's local ids; listings and attributes are answered from the
// replica, contents from the content cache, and anything missing is asked of DomainSync.
// Requests run on a multi-threaded session loop, so a slow fetch never blocks a listing.
// Kernel invalidations are queued and sent from a thread of their own (never from inside a
// request). Owns the session and both threads; unmount() (or destruction) ends them.
// An open file outlives its item, as on a local disk: once the item is gone (unlinked, or
// replaced by a file renamed over it) its handles keep reading, writing and truncating the
// file they opened until the last one closes, and what they write goes nowhere.
// Locks: handlesMutex_, openFilesMutex_ and mutex_ are leaves, never held while calling
// DomainSync, the replica, the cache or the kernel.
// The host's whole lock order: platform/host/README.md, "Threads and locks".
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>
#include <ctime>

#include <sys/stat.h>

#include "platform/framework/Expected.h"
#include "platform/host/base/Mutex.h"
#include "platform/host/mount/BackgroundReaders.h"
#include "platform/host/sync/DomainSync.h"

struct fuse_session;

namespace fp::host {

struct FileHandle;

struct MountOptions {
    double entryTimeoutSeconds = 30;  // the kernel keeps names and attributes this long
    unsigned maxThreads = 32;         // requests served at once
    // Told (on the request's thread, which it must not hold up) of every folder opened.
    std::function<void(int64_t folderId)> folderOpened;
    // Called on the request's thread for every folder opened, and for one whose first listing
    // a lookup waited for, before the answer; it may hold the answer up, for a bounded time.
    std::function<void(int64_t folderId, const std::function<bool()>& cancelled)> firstLook;
    // Programs whose opens of a file whose contents are not here, and not pinned, fail at once
    // instead of downloading it; none when null.
    std::shared_ptr<BackgroundReaders> backgroundReaders;
    // Told once, from the mount's watcher thread (which it must not hold up), when the mount
    // went away without unmount(): unmounted or detached from outside (a file manager's eject,
    // fusermount3 -u, umount -l), or the kernel ended the connection. Why, in words.
    std::function<void(const std::string& why)> lost;
};

class FuseMount final : public KernelCache {
public:
    // Mounts at `mountpoint` and starts serving. A stale mount left by a crashed host is
    // detached first; the folder must hold nothing (see MountFolder), and refuses writes
    // again beneath the mount once it is on it. Hidden from the desktop's list of devices
    // (its source is "none"): the drive has an entry of its own, and ejecting it is no way to stop it.
    static Expected<std::shared_ptr<FuseMount>> mount(const std::string& mountpoint,
                                                      std::shared_ptr<DomainSync> sync, MountOptions options = {});
    ~FuseMount() override;
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    void invalidate(const ReplicaDelta& delta) override;
    // Stops serving and unmounts (lazily when the folder is still in use). Idempotent. Bounded:
    // a mount detached from outside while programs still use it cannot be woken through its
    // folder, so its connection is aborted; when even that fails the session is left as it is
    // (and stays allocated) and unmountedCleanly() says so: the process must end soon.
    void unmount();
    bool unmountedCleanly() const { return cleanly_; }

    const std::string& mountpoint() const { return mountpoint_; }

    // Used by the request handlers.
    DomainSync& sync() { return *sync_; }
    const MountOptions& options() const { return options_; }
    uid_t uid() const { return uid_; }
    // Handles given to the kernel; those it never releases (a session ending with folders or
    // files still open) are freed by unmount().
    void track(void* handle, bool folder);
    void untrack(void* handle);
    // An open file, also found by its inode until it is closed; `shown` are the attributes it
    // was opened with.
    void opened(FileHandle* handle, const struct stat& shown);
    // The attributes of an open file whose item is gone, from `handle`'s file when given, else
    // from any handle open on `ino`. False when none is open.
    bool openFileAttributes(int64_t ino, const FileHandle* handle, struct stat& st);
    // Truncates the file of `ino` through a handle open on it for writing (`preferred` when it
    // is one): 0 or an errno (ENOENT when none is open, EACCES when none writes).
    int truncateOpenFile(int64_t ino, off_t size, const FileHandle* preferred);
    // Ends an open file: records what a writer changed, closes, frees.
    void closeHandle(FileHandle* handle);
    // Shown as the time of items the provider gives no date (the root, virtual folders).
    const timespec& mountedAt() const { return mountedAt_; }
    gid_t gid() const { return gid_; }

private:
    FuseMount(std::string mountpoint, std::shared_ptr<DomainSync> sync, MountOptions options);
    void notifyLoop();
    // Watches the mount table and the session loop; calls options_.lost once.
    void watchLoop();
    // Whether the mount table shows this mount at its folder.
    bool stillMounted();
    // Ends the kernel's connection of this mount (through the FUSE control file system).
    bool abortConnection();

    const std::string mountpoint_;
    const std::shared_ptr<DomainSync> sync_;
    const MountOptions options_;
    const uid_t uid_;
    const gid_t gid_;
    timespec mountedAt_ {};
    fuse_session* session_ = nullptr;
    std::thread loop_;
    std::thread notifier_;
    std::thread watcher_;
    int wakeFd_ = -1;                 // an eventfd: the watcher is to look (loop ended, stopping)
    std::string device_;              // "major:minor" of the mount, as the mount table shows it
    std::atomic<bool> loopEnded_{false};
    std::atomic<bool> watching_{true};
    bool cleanly_ = true;

    Mutex handlesMutex_;  // guards handles_
    std::unordered_map<void*, bool> handles_ FP_GUARDED_BY(handlesMutex_);  // handle -> is a folder

    struct OpenFile {
        std::vector<FileHandle*> handles;
        struct stat shown;
    };
    Mutex openFilesMutex_;  // guards openFiles_
    std::unordered_map<int64_t, OpenFile> openFiles_ FP_GUARDED_BY(openFilesMutex_);  // by inode, while a handle is open

    Mutex mutex_;  // guards pending_, stopping_, unmounted_
    std::condition_variable_any cv_;  // the notifier waits on it for pending_ or stopping_; unmount() for loopEnded_
    std::deque<ReplicaDelta> pending_ FP_GUARDED_BY(mutex_);
    bool stopping_ FP_GUARDED_BY(mutex_) = false;
    bool unmounted_ FP_GUARDED_BY(mutex_) = false;
};

// Detaches whatever is mounted at `path` when it no longer answers (a host that died).
void detachStaleMount(const std::string& path);

}  // namespace fp::host
