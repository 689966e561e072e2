// Serves a domain's replica as a read-only FUSE file system through libfuse's low-level API. The
// loop thread started by FuseMount::mount dispatches kernel requests through kOperations, and the
// handlers find their FuseMount in the request and answer from the replica. Opening a folder or
// file puts a heap handle in fi->fh, which later reads use and release frees, while handles_
// remembers it for unmount. Replica changes travel the other way: invalidate queues deltas, and
// notifyLoop tells the kernel to drop what it cached. Both threads use session_, so unmount joins
// them before destroying it.
#define FUSE_USE_VERSION 312
#include "host/FuseMount.h"

#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "host/HostLog.h"

namespace fp::host {

namespace {

// The user data is the raw pointer mount() gave to fuse_session_new, so the FuseMount must outlive
// the session.
FuseMount& mountOf(fuse_req_t req) { return *static_cast<FuseMount*>(fuse_req_userdata(req)); }

// The callback keeps the bare request handle, which libfuse frees on reply, so it must not be
// called once the request has been answered.
DomainSync::Cancelled interruptedBy(fuse_req_t req) {
    return [req] { return fuse_req_interrupted(req) != 0; };
}

// Derives the mode bits from the item's capabilities. The mount uses default_permissions, so the
// kernel itself enforces these bits against the uid and gid given here; group and others get none.
struct stat attributesOf(const FuseMount& m, const Node& n) {
    struct stat st {};
    st.st_ino = static_cast<ino_t>(n.localId);
    st.st_uid = m.uid();
    st.st_gid = m.gid();
    mode_t permissions = 0;
    if (n.isFolder) {
        // A readable folder also gets the execute bit (0500), without which the kernel would
        // refuse to look up names inside it.
        if (n.can(ItemCapabilities::reading)) permissions |= 0500;
        if (n.can(ItemCapabilities::writing)) permissions |= 0200;
        st.st_mode = S_IFDIR | permissions;
        st.st_nlink = 2;
        st.st_size = 0;
    } else {
        if (n.can(ItemCapabilities::reading)) permissions |= 0400;
        if (n.can(ItemCapabilities::writing)) permissions |= 0200;
        st.st_mode = S_IFREG | permissions;
        st.st_nlink = 1;
        // An unknown size is reported as 0.
        st.st_size = n.size.value_or(0);
    }
    st.st_blksize = 128 * 1024;
    // st_blocks counts 512-byte units, rounded up: a size of 1000 gives (1000 + 511) / 512 = 2.
    st.st_blocks = (st.st_size + 511) / 512;
    // The times are nanoseconds since the epoch: 1500000000 becomes 1 second and 500000000
    // nanoseconds. The creation time stands in for a missing modification time.
    if (const auto ns = n.modifiedAt ? n.modifiedAt : n.createdAt) {
        st.st_mtim.tv_sec = *ns / 1000000000;
        st.st_mtim.tv_nsec = *ns % 1000000000;
    } else {
        // The mount time is fixed for the life of the mount, so an item without dates shows the
        // same time on every call.
        st.st_mtim = m.mountedAt();
    }
    st.st_ctim = st.st_mtim;
    st.st_atim = st.st_mtim;
    return st;
}

// Builds the reply that binds a name to an inode. The generation is constant, so localId alone has
// to tell items apart. Attributes and name share one timeout, within which the kernel may answer
// without asking again unless notifyLoop invalidates them.
fuse_entry_param entryOf(const FuseMount& m, const Node& n) {
    fuse_entry_param e {};
    e.ino = static_cast<fuse_ino_t>(n.localId);
    e.generation = 1;
    e.attr = attributesOf(m, n);
    e.attr_timeout = m.options().entryTimeoutSeconds;
    e.entry_timeout = m.options().entryTimeoutSeconds;
    return e;
}

// The name is held apart from the node because "." and ".." carry the nodes of the folder and its
// parent under other names.
struct DirEntry {
    std::string name;
    Node node;
};

// A snapshot taken by opOpendir. Reads of one open folder index into it, so their offsets stay
// valid when the replica changes in between.
struct DirHandle {
    std::vector<DirEntry> entries;  // "." and ".." first
};

// What closeContents needs to undo one openContents: the descriptor and the item it was opened
// for.
struct FileHandle {
    int fd;
    int64_t localId;
};

// ---- Lookups and attributes ----

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    FuseMount& m = mountOf(req);
    if (std::strlen(name) > 255) return (void)fuse_reply_err(req, ENAMETOOLONG);
    // The folder is listed before the replica is searched, since a missing child is reported below
    // as a cacheable absence. A nonzero result is an errno and goes straight to the caller.
    if (int err = m.sync().ensureListed(static_cast<int64_t>(parent), interruptedBy(req)))
        return (void)fuse_reply_err(req, err);
    const auto child = m.sync().replica().child(static_cast<int64_t>(parent), name);
    if (!child) {
        // A negative entry: the kernel remembers the absence until the replica says otherwise.
        fuse_entry_param e {};
        // Leaving ino at 0 is what makes this successful reply a negative entry; a plain ENOENT
        // error would not be cached.
        e.entry_timeout = m.options().entryTimeoutSeconds;
        return (void)fuse_reply_entry(req, &e);
    }
    const auto e = entryOf(m, *child);
    fuse_reply_entry(req, &e);
}

// Answers from the replica alone, without listing or opening anything.
void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FuseMount& m = mountOf(req);
    const auto node = m.sync().replica().node(static_cast<int64_t>(ino));
    if (!node) return (void)fuse_reply_err(req, ENOENT);
    const auto st = attributesOf(m, *node);
    fuse_reply_attr(req, &st, m.options().entryTimeoutSeconds);
}

// ---- Folders ----

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FuseMount& m = mountOf(req);
    const auto self = m.sync().replica().node(static_cast<int64_t>(ino));
    if (!self) return (void)fuse_reply_err(req, ENOENT);
    if (!self->isFolder) return (void)fuse_reply_err(req, ENOTDIR);
    if (!self->can(ItemCapabilities::reading)) return (void)fuse_reply_err(req, EACCES);
    if (int err = m.sync().ensureListed(self->localId, interruptedBy(req))) return (void)fuse_reply_err(req, err);
    auto handle = std::make_unique<DirHandle>();
    auto children = m.sync().replica().children(self->localId);
    handle->entries.reserve(children.size() + 2);
    handle->entries.push_back({".", *self});
    // A parentId of 0 means there is no parent, and ".." then repeats the folder itself, as it
    // does when the parent is not in the replica.
    const auto parent = self->parentId ? m.sync().replica().node(self->parentId) : std::nullopt;
    handle->entries.push_back({"..", parent.value_or(*self)});
    for (auto& child : children) {
        // The name is copied, not moved, so the node stored beside it keeps its own displayName.
        std::string name = child.displayName;
        handle->entries.push_back({std::move(name), std::move(child)});
    }
    // Tracked before the reply, because another worker may get the release as soon as the kernel
    // has the handle. Tracking afterwards could leave a freed pointer in handles_ for unmount to
    // delete again.
    m.track(handle.get(), true);
    fi->fh = reinterpret_cast<uint64_t>(handle.get());
    // The kernel keeps no copy of the listing, so each newly opened folder is read from its own
    // fresh snapshot.
    fi->cache_readdir = 0;
    if (fuse_reply_open(req, fi) != 0) {
        m.untrack(handle.get());
        return;  // the opener went away; nobody will release this handle
    }
    // From here the kernel's open folder owns the handle, until opReleasedir or unmount deletes
    // it.
    handle.release();
}

// Fills one reply buffer with as many entries as fit. The offset is the index of the first entry
// to send, and each entry carries the index after its own: entry 0 is sent with 1, so a reader
// that stopped there resumes at entry 1.
void readdirCommon(fuse_req_t req, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    FuseMount& m = mountOf(req);
    auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
    std::vector<char> buffer(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(offset); i < handle->entries.size(); ++i) {
        const DirEntry& entry = handle->entries[i];
        const bool dot = i < 2;
        size_t added;
        if (plus) {
            fuse_entry_param e {};
            // The dot entries give only an inode number and type. Their e.ino stays 0, so the
            // kernel takes no lookup reference on them.
            if (dot) {
                e.attr.st_ino = static_cast<ino_t>(entry.node.localId);
                e.attr.st_mode = S_IFDIR;
            } else {
                e = entryOf(m, entry.node);
            }
            added = fuse_add_direntry_plus(req, buffer.data() + used, size - used, entry.name.c_str(), &e,
                                           static_cast<off_t>(i + 1));
        } else {
            const auto st = attributesOf(m, entry.node);
            added = fuse_add_direntry(req, buffer.data() + used, size - used, entry.name.c_str(), &st,
                                      static_cast<off_t>(i + 1));
        }
        // The libfuse call returns the space an entry needs even when it did not write it. Such an
        // entry is left for the next call, which starts at its index.
        if (added > size - used) break;
        used += added;
    }
    // Once the offset is past the last entry, used is 0, and the empty reply marks the end of the
    // folder.
    fuse_reply_buf(req, buffer.data(), used);
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    readdirCommon(req, size, offset, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    readdirCommon(req, size, offset, fi, true);
}

// Untracks before deleting, so handles_ never holds a pointer to freed memory.
void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    mountOf(req).untrack(reinterpret_cast<void*>(fi->fh));
    delete reinterpret_cast<DirHandle*>(fi->fh);
    fuse_reply_err(req, 0);
}

// ---- Files ----

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FuseMount& m = mountOf(req);
    const auto node = m.sync().replica().node(static_cast<int64_t>(ino));
    if (!node) return (void)fuse_reply_err(req, ENOENT);
    if (node->isFolder) return (void)fuse_reply_err(req, EISDIR);
    const int access = fi->flags & O_ACCMODE;
    // O_TRUNC is refused even with O_RDONLY, since it would change the contents.
    if (access != O_RDONLY || (fi->flags & O_TRUNC)) {
        // Writing arrives with the write side; until then the mount is read-only.
        return (void)fuse_reply_err(req, node->can(ItemCapabilities::writing) ? EROFS : EACCES);
    }
    if (!node->can(ItemCapabilities::reading)) return (void)fuse_reply_err(req, EACCES);
    DomainSync::Opened opened;
    if (int err = m.sync().openContents(*node, interruptedBy(req), opened)) return (void)fuse_reply_err(req, err);
    auto* handle = new FileHandle{opened.fd, node->localId};
    m.track(handle, false);
    fi->fh = reinterpret_cast<uint64_t>(handle);
    // With 1 the kernel keeps the pages cached by earlier opens; with 0 it drops them, so that
    // this open reads the contents anew.
    fi->keep_cache = opened.keepCache ? 1 : 0;
    if (fuse_reply_open(req, fi) != 0) {
        // The opener went away (interrupted): nobody will release this handle.
        m.untrack(handle);
        // Balances the successful openContents above, as opRelease would have done.
        m.sync().closeContents(handle->localId, handle->fd);
        delete handle;
    }
}

// Hands libfuse the descriptor instead of a filled buffer, so the data can be spliced to the
// kernel without a copy through this process. FUSE_BUF_FD_SEEK makes it read at pos, so parallel
// reads on one handle do not disturb each other's position. A read across the end of the file
// gives a short reply.
void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
    fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
    buf.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    buf.buf[0].fd = handle->fd;
    buf.buf[0].pos = offset;
    fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    FuseMount& m = mountOf(req);
    auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
    m.untrack(handle);
    m.sync().closeContents(handle->localId, handle->fd);
    delete handle;
    fuse_reply_err(req, 0);
}

// ---- Changes: refused by capability, otherwise not carried out yet (read-only host) ----

int refusal(FuseMount& m, fuse_ino_t ino, ItemCapabilities needed, int refusedErrno) {
    const auto node = m.sync().replica().node(static_cast<int64_t>(ino));
    if (!node) return ENOENT;
    if (!node->can(needed)) return refusedErrno;
    return EROFS;
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char*, mode_t) {
    fuse_reply_err(req, refusal(mountOf(req), parent, ItemCapabilities::writing, EACCES));
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char*, mode_t, dev_t) {
    fuse_reply_err(req, refusal(mountOf(req), parent, ItemCapabilities::writing, EACCES));
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char*, mode_t, fuse_file_info*) {
    fuse_reply_err(req, refusal(mountOf(req), parent, ItemCapabilities::writing, EACCES));
}

void opSymlink(fuse_req_t req, const char*, fuse_ino_t parent, const char*) {
    FuseMount& m = mountOf(req);
    const int err = refusal(m, parent, ItemCapabilities::writing, EACCES);
    fuse_reply_err(req, err == EROFS ? EPERM : err);  // items are files and folders only
}

void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// Shared by unlink and rmdir. The deleting capability of the child decides, not the writing
// capability of its folder.
void removal(fuse_req_t req, fuse_ino_t parent, const char* name) {
    FuseMount& m = mountOf(req);
    const auto child = m.sync().replica().child(static_cast<int64_t>(parent), name);
    if (!child) return (void)fuse_reply_err(req, ENOENT);
    fuse_reply_err(req, refusal(m, static_cast<fuse_ino_t>(child->localId), ItemCapabilities::deleting, EPERM));
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removal(req, parent, name); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removal(req, parent, name); }

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char*, unsigned int) {
    FuseMount& m = mountOf(req);
    const auto child = m.sync().replica().child(static_cast<int64_t>(parent), name);
    if (!child) return (void)fuse_reply_err(req, ENOENT);
    // A new name in the same folder needs renaming; a move to another folder needs reparenting,
    // even when the name changes too.
    const auto needed = parent == newParent ? ItemCapabilities::renaming : ItemCapabilities::reparenting;
    int err = refusal(m, static_cast<fuse_ino_t>(child->localId), needed, EPERM);
    // The target folder is checked only once the item itself may move, so a refusal by the item
    // takes precedence.
    if (err == EROFS && parent != newParent) err = refusal(m, newParent, ItemCapabilities::writing, EACCES);
    fuse_reply_err(req, err);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
    fuse_reply_err(req, refusal(mountOf(req), ino, ItemCapabilities::writing, EACCES));
}

// Reports no block or file counts, only the block sizes and the name limit, which matches the 255
// bytes opLookup accepts.
void opStatfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

// Each capability is requested only if the kernel offers it, because libfuse aborts the session
// when an unsupported one is wanted.
void opInit(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    // The kernel's page cache stays valid across opens unless told otherwise (keep_cache).
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

// Operations not set here stay null, and libfuse then answers for them itself.
const fuse_lowlevel_ops kOperations = [] {
    fuse_lowlevel_ops ops {};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir = opReleasedir;
    ops.open = opOpen;
    ops.read = opRead;
    ops.release = opRelease;
    ops.mkdir = opMkdir;
    ops.mknod = opMknod;
    ops.create = opCreate;
    ops.symlink = opSymlink;
    ops.link = opLink;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.rename = opRename;
    ops.statfs = opStatfs;
    return ops;
}();

// Runs `program args...` and waits; true when it exits 0. No shell is involved.
bool runProgram(std::vector<std::string> argv) {
    // The pointer array is built before fork: in a process with several threads, the child should
    // not allocate memory before exec. It points into argv, which is a copy owned by this call.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child has been reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void detachStaleMount(const std::string& path) {
    struct stat st {};
    // ENOTCONN is what stat reports for a FUSE mount whose serving process is gone. A working path
    // or another error, such as a missing folder, is left alone.
    if (::stat(path.c_str(), &st) == 0 || errno != ENOTCONN) return;
    if (::umount2(path.c_str(), MNT_DETACH) == 0) return;
    // umount2 needs privileges that an ordinary user lacks, while fusermount3 can detach that
    // user's own FUSE mounts. The result is ignored, and a mount that remains shows up as an error
    // in the steps that follow.
    runProgram({"fusermount3", "-u", "-z", "-q", path});
}

FuseMount::FuseMount(std::string mountpoint, std::shared_ptr<DomainSync> sync, MountOptions options)
    : mountpoint_(std::move(mountpoint)), sync_(std::move(sync)), options_(options), uid_(::getuid()), gid_(::getgid()) {
    ::clock_gettime(CLOCK_REALTIME, &mountedAt_);
}

Expected<std::shared_ptr<FuseMount>> FuseMount::mount(const std::string& mountpoint, const std::string& fsname,
                                                      std::shared_ptr<DomainSync> sync, MountOptions options) {
    // Comes first because mkdir and the new mount both need a path that is not held by a dead
    // mount.
    detachStaleMount(mountpoint);
    if (::mkdir(mountpoint.c_str(), 0700) != 0 && errno != EEXIST)
        return fileWriteUnknownError("Cannot create " + mountpoint + ": " + std::strerror(errno));

    std::shared_ptr<FuseMount> m(new FuseMount(mountpoint, std::move(sync), options));
    // fsname is the domain identifier, which the registry allows only without commas.
    std::string optionText = "default_permissions,fsname=" + fsname + ",subtype=fileprovider";
    std::vector<std::string> argv = {"fileproviderd", "-o", optionText};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
    m->session_ = fuse_session_new(&args, &kOperations, sizeof kOperations, m.get());
    fuse_opt_free_args(&args);
    if (m->session_ == nullptr) return fileWriteUnknownError("Cannot start a FUSE session for " + mountpoint);
    if (fuse_session_mount(m->session_, mountpoint.c_str()) != 0) {
        // Clearing session_ makes the destructor's unmount return early instead of closing the
        // session a second time.
        fuse_session_destroy(m->session_);
        m->session_ = nullptr;
        return fileWriteUnknownError("Cannot mount " + mountpoint + " (is /dev/fuse available?)");
    }
    // The threads get a raw pointer. A shared_ptr would keep the object alive from its own
    // threads, and the destructor that stops them would never run.
    FuseMount* raw_m = m.get();
    m->loop_ = std::thread([raw_m] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, 0);
        fuse_loop_cfg_set_idle_threads(config, 4);
        fuse_loop_cfg_set_max_threads(config, raw_m->options_.maxThreads);
        fuse_session_loop_mt(raw_m->session_, config);
        fuse_loop_cfg_destroy(config);
    });
    m->notifier_ = std::thread([raw_m] { raw_m->notifyLoop(); });
    return m;
}

FuseMount::~FuseMount() { unmount(); }

// The handle is stored without its type; the flag tells unmount whether to delete a DirHandle or a
// FileHandle.
void FuseMount::track(void* handle, bool folder) {
    std::lock_guard lock(handlesMutex_);
    handles_.emplace(handle, folder);
}

void FuseMount::untrack(void* handle) {
    std::lock_guard lock(handlesMutex_);
    handles_.erase(handle);
}

// Only queues a copy, so the caller does not wait for the kernel. Deltas arriving after unmount
// has begun are dropped.
void FuseMount::invalidate(const ReplicaDelta& delta) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        pending_.push_back(delta);
    }
    cv_.notify_all();
}

void FuseMount::notifyLoop() {
    std::unique_lock lock(mutex_);
    while (true) {
        cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        // Stopping wins over queued deltas, which are then discarded.
        if (stopping_) return;
        ReplicaDelta delta = std::move(pending_.front());
        pending_.pop_front();
        // The mutex is released while the kernel is told, so a slow notification blocks neither
        // invalidate nor unmount's setting of stopping_.
        lock.unlock();
        // Unknown inodes and names answer ENOENT: the kernel had nothing to forget.
        for (const auto& [parent, name] : delta.entries)
            fuse_lowlevel_notify_inval_entry(session_, static_cast<fuse_ino_t>(parent), name.c_str(), name.size());
        // Offset 0 with length 0 covers the whole file, so cached data goes as well as attributes;
        // the negative offset in the next loop drops attributes only.
        for (int64_t ino : delta.contentsChanged) fuse_lowlevel_notify_inval_inode(session_, static_cast<fuse_ino_t>(ino), 0, 0);
        for (int64_t ino : delta.attributesChanged) fuse_lowlevel_notify_inval_inode(session_, static_cast<fuse_ino_t>(ino), -1, 0);
        lock.lock();
    }
}

// Runs its steps once, so an explicit call followed by the destructor does no harm. The order
// matters: notifier, request loop, session, then leftover handles, each no longer used by what
// came before.
void FuseMount::unmount() {
    {
        std::lock_guard lock(mutex_);
        if (unmounted_) return;
        unmounted_ = true;
        stopping_ = true;
    }
    cv_.notify_all();
    if (notifier_.joinable()) notifier_.join();
    // Without a session nothing was mounted, so there is no loop to end and the folder stays.
    if (session_ == nullptr) return;
    fuse_session_exit(session_);
    // Workers notice the exit only after their next request, so send one (a name never
    // cached) from a helper thread: the loop may also end on its own before serving it, and
    // then the request is aborted when the session closes below.
    static std::atomic<uint64_t> counter{0};
    // A name already looked up could be answered from the kernel's negative entries without waking
    // a worker. The counter separates mounts of one process, and the process id and random number
    // separate processes.
    const std::string wake = mountpoint_ + "/.fileproviderd-stop-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(std::random_device{}());
    std::thread poke([wake] {
        struct stat st {};
        ::stat(wake.c_str(), &st);
    });
    if (loop_.joinable()) loop_.join();
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
    // Joined only after the session is closed, because the stat may hang until then if no worker
    // served it.
    poke.join();
    // Files and folders still open at this point get no release request any more, so their handles
    // are freed here.
    std::unordered_map<void*, bool> left;
    {
        std::lock_guard lock(handlesMutex_);
        left.swap(handles_);
    }
    for (const auto& [handle, folder] : left) {
        if (folder) {
            delete static_cast<DirHandle*>(handle);
        } else {
            auto* file = static_cast<FileHandle*>(handle);
            sync_->closeContents(file->localId, file->fd);
            delete file;
        }
    }
    ::rmdir(mountpoint_.c_str());  // only when empty, i.e. nothing else was placed there
}

}  // namespace fp::host
