#define FUSE_USE_VERSION 312
#include "platform/host/mount/FuseMount.h"

#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <random>
#include <sstream>
#include <set>
#include <string_view>
#include <vector>

#include "platform/host/base/HostLog.h"
#include "platform/host/mount/MountFolder.h"
#include "platform/host/mount/ItemState.h"
#include "platform/host/queue/rules/TemporaryNames.h"
#include "platform/host/base/NameMapping.h"

namespace fp::host {

namespace {

FuseMount& mountOf(fuse_req_t req) { return *static_cast<FuseMount*>(fuse_req_userdata(req)); }

DomainSync::Cancelled interruptedBy(fuse_req_t req) {
    return [req] { return fuse_req_interrupted(req) != 0; };
}

bool holdsLocalContents(const Node& n) { return n.version.contentVersion.rfind(kLocalContentPrefix, 0) == 0; }

// The permission bits shown: those chosen in the mount, or else the ones the capabilities
// give; never more than the capabilities allow, whatever was chosen.
mode_t permissionsOf(const Node& n) {
    mode_t allowed = 0;
    if (n.can(ItemCapabilities::reading)) allowed |= 0555;
    if (n.can(ItemCapabilities::writing)) allowed |= 0222;
    const mode_t chosen = n.localMode ? static_cast<mode_t>(*n.localMode) & 07777 : (n.isFolder ? 0700 : 0600);
    return (chosen & 07000) | (chosen & allowed);
}

struct stat attributesOf(FuseMount& m, const Node& n) {
    struct stat st {};
    st.st_ino = static_cast<ino_t>(n.localId);
    st.st_uid = m.uid();
    st.st_gid = m.gid();
    st.st_mode = (n.isFolder ? S_IFDIR : S_IFREG) | permissionsOf(n);
    st.st_nlink = n.isFolder ? 2 : 1;
    st.st_size = n.isFolder ? 0 : n.size.value_or(0);
    st.st_blksize = 1 << 20;
    // The modification time: the contents' own while written locally (the cached file is the
    // truth, its writes and utimensat move it), else the one kept locally, else the provider's.
    struct stat local {};
    int64_t changed = 0;  // the contents' change time, when written locally
    if (!n.isFolder && holdsLocalContents(n) && ::stat(m.sync().cache().pathOf(n.localId).c_str(), &local) == 0) {
        st.st_size = local.st_size;
        st.st_mtim = local.st_mtim;
        changed = nanosecondsOf(local.st_ctim);
    } else if (const auto ns = n.localMtimeNs ? n.localMtimeNs : n.modifiedAtNs ? n.modifiedAtNs : n.createdAtNs) {
        st.st_mtim = timespecOfNanoseconds(*ns);
    } else {
        st.st_mtim = m.mountedAt();
    }
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_atim = n.localAtimeNs ? timespecOfNanoseconds(*n.localAtimeNs) : st.st_mtim;
    const int64_t ctime = std::max(n.localCtimeNs.value_or(nanosecondsOf(st.st_mtim)), changed);
    st.st_ctim = timespecOfNanoseconds(ctime);
    return st;
}

fuse_entry_param entryOf(FuseMount& m, const Node& n) {
    fuse_entry_param e {};
    e.ino = static_cast<fuse_ino_t>(n.localId);
    e.generation = 1;
    e.attr = attributesOf(m, n);
    e.attr_timeout = m.options().entryTimeoutSeconds;
    e.entry_timeout = m.options().entryTimeoutSeconds;
    return e;
}

// An open folder. Its children are read from the replica a page at a time as readdir asks,
// so a folder of any size costs one page of memory. Offsets: 1 after ".", 2 after "..",
// then 2 + the local id of the last child returned (children come in local id order, so an
// offset stays valid while children come and go).
struct DirHandle {
    Node self;
    Node parent;
};

constexpr size_t kDirPageSize = 256;
// How long an unmount waits for the session loop to end: woken through the folder, and after
// the connection was aborted (or when the mount was detached already).
constexpr std::chrono::milliseconds kUnmountWait{5000};
constexpr std::chrono::milliseconds kDetachedWait{2000};

}  // namespace

struct FileHandle {
    int fd;
    int64_t localId;
    bool writable = false;
    bool bypassesCache = false;        // its writes skip the kernel's page cache (direct I/O)
    bool appends = false;              // opened with O_APPEND: every write goes at the end
    std::atomic<bool> changed{false};  // this handle changed the contents
    std::shared_ptr<ArrivingContents> arriving = nullptr;  // set while opened before its bytes all arrived
};

namespace {

// The handle a getattr or setattr names (fstat and ftruncate on newer kernels), if any. The
// kernel names one only for a file it opened.
FileHandle* handleOf(const fuse_file_info* fi) { return fi && fi->fh ? reinterpret_cast<FileHandle*>(fi->fh) : nullptr; }

// ---- Lookups and attributes ----

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    FuseMount& m = mountOf(req);
    if (std::strlen(name) > 255) return (void)fuse_reply_err(req, ENAMETOOLONG);
    bool listedNow = false;
    if (int err = m.sync().ensureListed(static_cast<int64_t>(parent), interruptedBy(req), &listedNow))
        return (void)fuse_reply_err(req, err);
    if (listedNow && m.options().firstLook) m.options().firstLook(static_cast<int64_t>(parent), interruptedBy(req));
    const auto child = m.sync().replica().child(static_cast<int64_t>(parent), name);
    if (!child) {
        // A negative entry: the kernel remembers the absence until the replica says otherwise.
        fuse_entry_param e {};
        e.entry_timeout = m.options().entryTimeoutSeconds;
        return (void)fuse_reply_entry(req, &e);
    }
    const auto e = entryOf(m, *child);
    fuse_reply_entry(req, &e);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FuseMount& m = mountOf(req);
    const auto node = m.sync().replica().node(static_cast<int64_t>(ino));
    struct stat st {};
    if (node) st = attributesOf(m, *node);
    else if (!m.openFileAttributes(static_cast<int64_t>(ino), handleOf(fi), st)) return (void)fuse_reply_err(req, ENOENT);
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
    // A file manager opening it decides now whether to picture its files itself (by reading
    // them): what is under way for them is waited for first, a little, however it was listed.
    if (m.options().firstLook) m.options().firstLook(self->localId, interruptedBy(req));
    if (m.options().folderOpened) m.options().folderOpened(self->localId);
    auto handle = std::make_unique<DirHandle>();
    handle->self = *self;
    const auto parent = self->parentId ? m.sync().replica().node(self->parentId) : std::nullopt;
    handle->parent = parent.value_or(*self);
    m.track(handle.get(), true);
    fi->fh = reinterpret_cast<uint64_t>(handle.get());
    // The kernel keeps the listing and serves it again without asking, so a warm listing costs
    // no round trip per page. A change made through the mount makes the kernel drop it; one
    // that arrives from elsewhere drops it through the folder's invalidation (notifyLoop).
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
    if (fuse_reply_open(req, fi) != 0) {
        m.untrack(handle.get());
        return;  // the opener went away; nobody will release this handle
    }
    handle.release();
    // After the answer, so that the walk goes on meanwhile.
    m.sync().walkedInto(self->localId);
}

void readdirCommon(fuse_req_t req, size_t size, off_t offset, fuse_file_info* fi, bool plus) {
    FuseMount& m = mountOf(req);
    auto* handle = reinterpret_cast<DirHandle*>(fi->fh);
    std::vector<char> buffer(size);
    size_t used = 0;
    // False once the buffer is full.
    const auto add = [&](const std::string& name, const Node& node, bool dot, off_t next) {
        size_t added;
        if (plus) {
            fuse_entry_param e {};
            if (dot) {
                e.attr.st_ino = static_cast<ino_t>(node.localId);
                e.attr.st_mode = S_IFDIR;
            } else {
                e = entryOf(m, node);
            }
            added = fuse_add_direntry_plus(req, buffer.data() + used, size - used, name.c_str(), &e, next);
        } else {
            const auto st = attributesOf(m, node);
            added = fuse_add_direntry(req, buffer.data() + used, size - used, name.c_str(), &st, next);
        }
        if (added > size - used) return false;
        used += added;
        return true;
    };
    bool room = true;
    if (offset < 1) room = add(".", handle->self, true, 1);
    if (room && offset < 2) room = add("..", handle->parent, true, 2);
    int64_t after = std::max<int64_t>(0, static_cast<int64_t>(offset) - 2);
    while (room) {
        const auto page = m.sync().replica().childrenAfter(handle->self.localId, after, kDirPageSize);
        for (const Node& child : page) {
            room = add(child.displayName, child, false, static_cast<off_t>(child.localId + 2));
            if (!room) break;
            after = child.localId;
        }
        if (page.size() < kDirPageSize) break;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    readdirCommon(req, size, offset, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    readdirCommon(req, size, offset, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    mountOf(req).untrack(reinterpret_cast<void*>(fi->fh));
    delete reinterpret_cast<DirHandle*>(fi->fh);
    fuse_reply_err(req, 0);
}

// ---- Files ----

void replyOpened(fuse_req_t req, FuseMount& m, const Node& node, FileHandle* handle, fuse_file_info* fi,
                 bool keepCache) {
    m.opened(handle, attributesOf(m, node));
    fi->fh = reinterpret_cast<uint64_t>(handle);
    fi->keep_cache = keepCache ? 1 : 0;
    if (fuse_reply_open(req, fi) != 0) {
        // The opener went away (interrupted): nobody will release this handle.
        m.untrack(handle);
        m.closeHandle(handle);
    }
}

// A write-only handle cannot be mapped or read, so the kernel's page cache only costs it an
// extra copy of every byte: without it, copying a large file in takes half the time. Pages
// other handles cached are dropped when it closes.
void bypassCacheIfWriteOnly(FileHandle* handle, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_WRONLY) return;
    fi->direct_io = 1;
    handle->bypassesCache = true;
}

// The provider's digests of a file written front to back are taken from the writes themselves
// (see WriteDigests), so that its upload starts without reading it all again.
void followWrites(FuseMount& m, const FileHandle* handle, bool emptied) {
    struct stat st {};
    const bool empty = emptied || (::fstat(handle->fd, &st) == 0 && st.st_size == 0);
    m.sync().cache().digests().opened(handle->localId, handle, handle->fd, empty, m.sync().contentBlockLength());
}

// A thumbnailer, indexer or crawler opening a file whose contents are only on the server is
// refused at once: it would download it for nobody. Contents here, and pinned files (which are
// being downloaded anyway), are served to every program.
bool refusedToBackgroundReader(fuse_req_t req, FuseMount& m, const Node& node) {
    const auto& readers = m.options().backgroundReaders;
    if (!readers || holdsLocalContents(node)) return false;
    Replica& replica = m.sync().replica();
    if (const auto content = replica.content(node.localId); content && content->contentVersion == node.version.contentVersion)
        return false;
    const pid_t pid = fuse_req_ctx(req)->pid;
    const auto program = readers->refuses(pid);
    if (!program || replica.isPinned(node.localId)) return false;
    if (readers->firstRefusal(pid, node.localId))
        hostLog(m.sync().domain(), "not downloaded for " + *program + " (process " + std::to_string(pid) +
                                       "), which reads files in the background: " + node.displayName +
                                       " (fileproviderctl background-readers lists such programs)");
    return true;
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    FuseMount& m = mountOf(req);
    const auto node = m.sync().replica().node(static_cast<int64_t>(ino));
    // Removed between the kernel's lookup of the name and this open (by another process, or
    // the provider): ESTALE makes the kernel walk the path once more, so an open that may
    // create finds the name free, or the item now under it, as on a local disk.
    if (!node) return (void)fuse_reply_err(req, ESTALE);
    // The same when it goes while being opened.
    const auto failed = [&](int err) {
        fuse_reply_err(req, m.sync().replica().node(node->localId) ? err : ESTALE);
    };
    if (node->isFolder) return (void)fuse_reply_err(req, EISDIR);
    const int access = fi->flags & O_ACCMODE;
    const bool truncate = (fi->flags & O_TRUNC) != 0;
    if (access == O_RDONLY && !truncate) {
        if (!node->can(ItemCapabilities::reading)) return (void)fuse_reply_err(req, EACCES);
        if (refusedToBackgroundReader(req, m, *node)) return (void)fuse_reply_err(req, EACCES);
        DomainSync::Opened opened;
        if (int err = m.sync().openContents(*node, interruptedBy(req), opened, true)) return failed(err);
        auto* handle = new FileHandle{opened.fd, node->localId};
        handle->arriving = std::move(opened.arriving);
        return replyOpened(req, m, *node, handle, fi, opened.keepCache);
    }
    if (!node->can(ItemCapabilities::writing)) return (void)fuse_reply_err(req, EACCES);
    // Emptied at once, or fetched first so that writing changes the provider's bytes.
    int fd = -1;
    if (int err = m.sync().openForWriting(*node, truncate, interruptedBy(req), fd)) return failed(err);
    auto* handle = new FileHandle{fd, node->localId, true};
    handle->changed = truncate;
    handle->appends = (fi->flags & O_APPEND) != 0;
    followWrites(m, handle, truncate);
    bypassCacheIfWriteOnly(handle, fi);
    replyOpened(req, m, *node, handle, fi, false);
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
    if (handle->arriving) {
        const int64_t end = static_cast<int64_t>(offset) + static_cast<int64_t>(size);
        if (int err = mountOf(req).sync().awaitBytes(*handle->arriving, end, interruptedBy(req)))
            return (void)fuse_reply_err(req, err);
    }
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
    m.closeHandle(handle);
    fuse_reply_err(req, 0);
}

// The first change through a writer is recorded before the bytes land, so a host that dies
// mid-write still sends them. An item gone meanwhile (unlinked, replaced) has nothing to
// record: its open file takes the bytes until the last close.
int noteChange(FuseMount& m, FileHandle* handle) {
    if (handle->changed.exchange(true)) return 0;
    const int err = m.sync().contentsChanging(handle->localId);
    if (err == ENOENT) return 0;
    if (err) handle->changed = false;  // not recorded (a full disk): the next change tries again
    return err;
}

void opWriteBuf(fuse_req_t req, fuse_ino_t, fuse_bufvec* in, off_t offset, fuse_file_info* fi) {
    FuseMount& m = mountOf(req);
    auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
    if (!handle->writable) return (void)fuse_reply_err(req, EBADF);
    if (int err = noteChange(m, handle)) return (void)fuse_reply_err(req, err);
    const size_t size = fuse_buf_size(in);
    auto& digests = m.sync().cache().digests();
    // The kernel places an append at the size it last saw. The file may have grown without it
    // seeing (the open fetched a newer version than the one listed), and an append there would
    // overwrite the end: it goes at the end, as on a local disk, and the kernel learns the size.
    bool moved = false;
    if (handle->appends) {
        struct stat st {};
        if (::fstat(handle->fd, &st) != 0) return (void)fuse_reply_err(req, errno);
        moved = st.st_size != offset;
        offset = st.st_size;
    }
    fuse_bufvec out = FUSE_BUFVEC_INIT(size);
    out.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    out.buf[0].fd = handle->fd;
    out.buf[0].pos = offset;
    const ssize_t written = fuse_buf_copy(&out, in, static_cast<fuse_buf_copy_flags>(0));
    if (written == static_cast<ssize_t>(size))
        digests.written(handle->localId, handle, offset, size);
    else
        digests.changedOtherwise(handle->localId);
    if (moved) {
        // Through the page cache, the kernel also put these bytes where it thought the end was.
        ReplicaDelta resized;
        (handle->bypassesCache ? resized.attributesChanged : resized.contentsChanged).push_back(handle->localId);
        m.invalidate(resized);
    }
    if (written < 0) return (void)fuse_reply_err(req, static_cast<int>(-written));
    fuse_reply_write(req, static_cast<size_t>(written));
}

void opFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
    auto* handle = reinterpret_cast<FileHandle*>(fi->fh);
    int err = 0;
    if (handle->writable && (datasync ? ::fdatasync(handle->fd) : ::fsync(handle->fd)) != 0) err = errno;
    fuse_reply_err(req, err);
}

// ---- Changes: made in the replica at once, queued for the provider ----

std::optional<Node> writableFolder(FuseMount& m, fuse_ino_t ino, int& err) {
    auto folder = m.sync().replica().node(static_cast<int64_t>(ino));
    if (!folder) err = ENOENT;
    else if (!folder->isFolder) err = ENOTDIR;
    else if (!folder->can(ItemCapabilities::writing)) err = EACCES;
    else return folder;
    return std::nullopt;
}

// A new file or folder: the entry, or an errno. A file's (empty) cached contents are opened
// for writing into `fd`; when that fails the new item is taken back.
int createNode(FuseMount& m, fuse_ino_t parent, const char* name, bool folder, mode_t mode, std::optional<Node>& created,
               int* fd = nullptr) {
    if (std::strlen(name) > kMaxNameBytes) return ENAMETOOLONG;
    if (!isItemName(name)) return EINVAL;
    ReplicaDelta delta;
    // A file is held back until its creator is done with it: the close sets the real time.
    const auto now = m.sync().clock().wallNow();
    const int64_t readyAtMs = folder ? millisecondsSinceEpoch(now) : std::numeric_limits<int64_t>::max();
    auto result = m.sync().replica().createLocal(static_cast<int64_t>(parent), name, folder, nanosecondsSinceEpoch(now),
                                                 readyAtMs, delta, int64_t{mode & 07777});
    if (result.error) return result.error;
    created = std::move(result.node);
    if (!fd) return 0;
    *fd = m.sync().cache().openWritable(created->localId, true);
    if (*fd >= 0) return 0;
    (void)m.sync().replica().removeLocal(created->localId, delta);
    return -*fd;
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    FuseMount& m = mountOf(req);
    std::optional<Node> created;
    if (int err = createNode(m, parent, name, true, mode, created)) return (void)fuse_reply_err(req, err);
    m.sync().localChange({});
    const auto e = entryOf(m, *created);
    fuse_reply_entry(req, &e);
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
    FuseMount& m = mountOf(req);
    std::optional<Node> created;
    int fd = -1;
    if (int err = createNode(m, parent, name, false, mode, created, &fd)) return (void)fuse_reply_err(req, err);
    m.sync().changes().beginWriting(created->localId);
    auto* handle = new FileHandle{fd, created->localId, true};
    handle->changed = true;
    followWrites(m, handle, true);
    const auto e = entryOf(m, *created);
    m.opened(handle, e.attr);
    fi->fh = reinterpret_cast<uint64_t>(handle);
    fi->keep_cache = 0;
    bypassCacheIfWriteOnly(handle, fi);
    if (fuse_reply_create(req, &e, fi) != 0) {
        m.untrack(handle);
        m.closeHandle(handle);
    }
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
    FuseMount& m = mountOf(req);
    if (!S_ISREG(mode)) return (void)fuse_reply_err(req, EPERM);  // items are files and folders only
    std::optional<Node> created;
    int fd = -1;
    if (int err = createNode(m, parent, name, false, mode, created, &fd)) return (void)fuse_reply_err(req, err);
    m.sync().contentsWritten(created->localId, fd);
    m.sync().closeContents(created->localId, fd);
    m.sync().localChange({});
    const auto e = entryOf(m, *created);
    fuse_reply_entry(req, &e);
}

void opSymlink(fuse_req_t req, const char*, fuse_ino_t parent, const char*) {
    int err = 0;
    fuse_reply_err(req, writableFolder(mountOf(req), parent, err) ? EPERM : err);  // files and folders only
}

void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { fuse_reply_err(req, EPERM); }

// A folder about to be removed or replaced must be known complete, or the provider would
// be asked to delete children never seen locally.
int ensureKnown(FuseMount& m, fuse_req_t req, const Node& folder) {
    if (!folder.isFolder || !folder.identifier || folder.listedAtSeconds) return 0;
    return m.sync().ensureListed(folder.localId, interruptedBy(req));
}

void removal(fuse_req_t req, fuse_ino_t parent, const char* name, bool folder) {
    FuseMount& m = mountOf(req);
    const auto child = m.sync().replica().child(static_cast<int64_t>(parent), name);
    if (!child) return (void)fuse_reply_err(req, ENOENT);
    if (folder && !child->isFolder) return (void)fuse_reply_err(req, ENOTDIR);
    if (!folder && child->isFolder) return (void)fuse_reply_err(req, EISDIR);
    if (!child->can(ItemCapabilities::deleting)) return (void)fuse_reply_err(req, EPERM);
    if (int err = ensureKnown(m, req, *child)) return (void)fuse_reply_err(req, err);
    ReplicaDelta delta;
    const auto result = m.sync().replica().removeLocal(child->localId, delta);
    if (result.error) return (void)fuse_reply_err(req, result.error);
    m.sync().localChange(std::move(delta));
    fuse_reply_err(req, 0);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) { removal(req, parent, name, false); }
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) { removal(req, parent, name, true); }

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
              unsigned int flags) {
    FuseMount& m = mountOf(req);
    if (flags & RENAME_EXCHANGE) return (void)fuse_reply_err(req, EINVAL);
    if (std::strlen(newName) > kMaxNameBytes) return (void)fuse_reply_err(req, ENAMETOOLONG);
    if (!isItemName(newName)) return (void)fuse_reply_err(req, EINVAL);
    auto& replica = m.sync().replica();
    const auto child = replica.child(static_cast<int64_t>(parent), name);
    if (!child) return (void)fuse_reply_err(req, ENOENT);
    if (parent == newParent && std::strcmp(name, newName) == 0) return (void)fuse_reply_err(req, 0);
    if (std::strcmp(name, newName) != 0 && !child->can(ItemCapabilities::renaming)) return (void)fuse_reply_err(req, EPERM);
    if (parent != newParent) {
        if (!child->can(ItemCapabilities::reparenting)) return (void)fuse_reply_err(req, EPERM);
        int err = 0;
        if (!writableFolder(m, newParent, err)) return (void)fuse_reply_err(req, err);
    }
    if (const auto target = replica.child(static_cast<int64_t>(newParent), newName)) {
        // Replacing a file is deleting it, unless a new file takes its place as its next version.
        const bool savesOver = !child->isFolder && !child->identifier && target->can(ItemCapabilities::writing);
        if (!(flags & RENAME_NOREPLACE) && !target->can(ItemCapabilities::deleting) && !savesOver)
            return (void)fuse_reply_err(req, EPERM);
        if (int err = ensureKnown(m, req, *target)) return (void)fuse_reply_err(req, err);
    }
    ReplicaDelta delta;
    const auto result = replica.renameLocal(child->localId, static_cast<int64_t>(newParent), newName,
                                            (flags & RENAME_NOREPLACE) != 0, delta);
    if (result.error) return (void)fuse_reply_err(req, result.error);
    // The rename a new file under a temporary name was held for: it goes now, under its name.
    if (!child->identifier && looksTemporary(name) && !looksTemporary(newName))
        if (auto released = replica.readyNow(child->localId); !released)
            hostLog(m.sync().domain(), "let " + std::string(newName) + " go: " + released.error().localizedDescription());
    m.sync().localChange(std::move(delta));
    fuse_reply_err(req, 0);
}

// truncate(2) without a writer: fetched when it keeps bytes, then cut, like a short write.
int truncateContents(FuseMount& m, fuse_req_t req, const Node& node, off_t size) {
    int fd = -1;
    if (int err = m.sync().openForWriting(node, size == 0, interruptedBy(req), fd)) return err;
    if (size != 0) {
        if (int err = m.sync().contentsChanging(node.localId)) {
            m.sync().closeContents(node.localId, fd);
            m.sync().endWriting(node.localId);
            return err;
        }
    }
    const int err = ::ftruncate(fd, size) == 0 ? 0 : errno;
    m.sync().cache().digests().changedOtherwise(node.localId);
    m.sync().contentsWritten(node.localId, fd);
    m.sync().closeContents(node.localId, fd);
    m.sync().endWriting(node.localId);
    return err;
}

// Modes, times and ownership are not the provider's to keep: chmod and utimensat are kept
// locally and never sent (see Node), the owner is the mount's and cannot be given away.
int setLocalAttributes(FuseMount& m, const Node& node, const struct stat* attr, int toSet) {
    if (((toSet & FUSE_SET_ATTR_UID) && attr->st_uid != m.uid()) || ((toSet & FUSE_SET_ATTR_GID) && attr->st_gid != m.gid()))
        return EPERM;
    constexpr int kLocal = FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID | FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME;
    if ((toSet & kLocal) == 0) return 0;
    const int64_t now = nanosecondsSinceEpoch(m.sync().clock().wallNow());
    LocalAttributes set;
    if (toSet & FUSE_SET_ATTR_MODE) set.mode = attr->st_mode & 07777;
    if (toSet & FUSE_SET_ATTR_ATIME) set.atimeNs = (toSet & FUSE_SET_ATTR_ATIME_NOW) ? now : nanosecondsOf(attr->st_atim);
    if (toSet & FUSE_SET_ATTR_MTIME) set.mtimeNs = (toSet & FUSE_SET_ATTR_MTIME_NOW) ? now : nanosecondsOf(attr->st_mtim);
    return m.sync().setLocalAttributes(node, set);
}

// setattr on an open file whose item is gone: only its size can change, through its handles.
void setOpenFileAttributes(fuse_req_t req, FuseMount& m, fuse_ino_t ino, const struct stat* attr, int toSet,
                           fuse_file_info* fi) {
    const FileHandle* handle = handleOf(fi);
    if (toSet & FUSE_SET_ATTR_SIZE)
        if (int err = m.truncateOpenFile(static_cast<int64_t>(ino), attr->st_size, handle)) return (void)fuse_reply_err(req, err);
    struct stat st {};
    if (!m.openFileAttributes(static_cast<int64_t>(ino), handle, st)) return (void)fuse_reply_err(req, ENOENT);
    fuse_reply_attr(req, &st, m.options().entryTimeoutSeconds);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    FuseMount& m = mountOf(req);
    const auto node = m.sync().replica().node(static_cast<int64_t>(ino));
    if (!node) return setOpenFileAttributes(req, m, ino, attr, toSet, fi);
    if (toSet & FUSE_SET_ATTR_SIZE) {
        if (node->isFolder) return (void)fuse_reply_err(req, EISDIR);
        if (!node->can(ItemCapabilities::writing)) return (void)fuse_reply_err(req, EACCES);
        auto* handle = handleOf(fi);
        int err = 0;
        if (handle && handle->writable) {
            err = noteChange(m, handle);
            if (!err && ::ftruncate(handle->fd, attr->st_size) != 0) err = errno;
            m.sync().cache().digests().changedOtherwise(node->localId);
        } else {
            err = truncateContents(m, req, *node, attr->st_size);
        }
        if (err) return (void)fuse_reply_err(req, err);
    }
    // As the truncation left it (its contents may be local now).
    const auto truncated = (toSet & FUSE_SET_ATTR_SIZE) ? m.sync().replica().node(static_cast<int64_t>(ino)) : node;
    if (!truncated) return setOpenFileAttributes(req, m, ino, attr, toSet & ~FUSE_SET_ATTR_SIZE, fi);
    if (int err = setLocalAttributes(m, *truncated, attr, toSet)) return (void)fuse_reply_err(req, err);
    const auto now = m.sync().replica().node(static_cast<int64_t>(ino));
    if (!now) return setOpenFileAttributes(req, m, ino, attr, toSet & ~FUSE_SET_ATTR_SIZE, fi);
    const auto st = attributesOf(m, *now);
    fuse_reply_attr(req, &st, m.options().entryTimeoutSeconds);
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    // Written files live in the content cache first: its disk is what there is room on.
    if (::statvfs(mountOf(req).sync().cache().pathOf(0).parent_path().c_str(), &st) != 0) {
        st = {};
        st.f_bsize = 4096;
        st.f_frsize = 4096;
    }
    st.f_namemax = 255;
    fuse_reply_statfs(req, &st);
}

// ---- Extended attributes: the item's sync state and identifier, read-only ----

// Answers an attribute read: its length when the caller asks for it (size 0), else the bytes.
void replyAttribute(fuse_req_t req, const std::string& value, size_t size) {
    if (size == 0) return (void)fuse_reply_xattr(req, value.size());
    if (size < value.size()) return (void)fuse_reply_err(req, ERANGE);
    fuse_reply_buf(req, value.data(), value.size());
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    // Other names (ACLs, security labels) are asked of every file listed: answered before any
    // lookup. Outside the user namespace the answer is "not supported", which `ls -l` and the
    // ACL libraries remember for the whole mount instead of asking again for every file.
    const std::string_view asked(name);
    if (!asked.starts_with("user.")) return (void)fuse_reply_err(req, ENOTSUP);
    if (asked != kStateAttribute && asked != kIdentifierAttribute && asked != kUserInfoAttribute)
        return (void)fuse_reply_err(req, ENODATA);
    FuseMount& m = mountOf(req);
    const auto node = m.sync().replica().node(static_cast<int64_t>(ino));
    if (!node) return (void)fuse_reply_err(req, ENOENT);
    if (asked == kIdentifierAttribute) {
        // An item made here has none until the provider takes it.
        if (!node->identifier) return (void)fuse_reply_err(req, ENODATA);
        return replyAttribute(req, *node->identifier, size);
    }
    if (asked == kUserInfoAttribute) {
        if (!node->userInfo) return (void)fuse_reply_err(req, ENODATA);
        return replyAttribute(req, *node->userInfo, size);
    }
    replyAttribute(req, stateAttribute(stateOf(*node, m.sync().replica(), m.sync().changes())), size);
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    FuseMount& m = mountOf(req);
    const auto node = m.sync().replica().node(static_cast<int64_t>(ino));
    if (!node) return (void)fuse_reply_err(req, ENOENT);
    std::string names(kStateAttribute);
    names += '\0';
    if (node->identifier) {
        names += kIdentifierAttribute;
        names += '\0';
    }
    if (node->userInfo) {
        names += kUserInfoAttribute;
        names += '\0';
    }
    replyAttribute(req, names, size);
}

void opInit(void*, fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_SPLICE_WRITE) conn->want |= FUSE_CAP_SPLICE_WRITE;
    if (conn->capable & FUSE_CAP_SPLICE_MOVE) conn->want |= FUSE_CAP_SPLICE_MOVE;
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    // Writes arrive in pieces of up to 1 MiB rather than 128 KiB: a quarter of the requests.
    conn->max_write = 1 << 20;
    // The kernel's page cache stays valid across opens unless told otherwise (keep_cache).
    conn->want &= ~FUSE_CAP_AUTO_INVAL_DATA;
}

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
    ops.write_buf = opWriteBuf;
    // No flush: writes reach the cache file as they come, so a close has nothing to hand over,
    // and each close of every process would wait a round trip for nothing. Told the
    // operation is not there, the kernel stops asking.
    ops.fsync = opFsync;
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
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    return ops;
}();

// Runs `program args...` and waits; true when it exits 0. No shell is involved.
bool runProgram(std::vector<std::string> argv) {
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
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// The device ("major:minor") of what is mounted at `path` on top, or "" when nothing is.
static std::string mountedDevice(const std::string& path) {
    // Each line: ID PARENT MAJOR:MINOR ROOT MOUNTPOINT ...; the mount point with space, tab,
    // newline and backslash as octal escapes. The last line for a path is the one on top.
    FILE* table = std::fopen("/proc/self/mountinfo", "re");
    if (!table) return {};
    std::string found;
    char* line = nullptr;
    size_t size = 0;
    while (::getline(&line, &size, table) > 0) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        std::string unescaped;
        for (size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                unescaped += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                unescaped += point[i];
            }
        }
        if (unescaped == path) found = device;
    }
    std::free(line);
    std::fclose(table);
    return found;
}

void detachStaleMount(const std::string& path) {
    // statfs always asks the file system: stat may be answered from attributes the kernel
    // still caches for a host that died moments ago, and the new mount would land on top.
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) == 0 || errno != ENOTCONN) return;
    if (::umount2(path.c_str(), MNT_DETACH) == 0) return;
    runProgram({"fusermount3", "-u", "-z", "-q", path});
}

FuseMount::FuseMount(std::string mountpoint, std::shared_ptr<DomainSync> sync, MountOptions options)
    : mountpoint_(std::move(mountpoint)), sync_(std::move(sync)), options_(options), uid_(::getuid()), gid_(::getgid()) {
    ::clock_gettime(CLOCK_REALTIME, &mountedAt_);
}

Expected<std::shared_ptr<FuseMount>> FuseMount::mount(const std::string& mountpoint,
                                                      std::shared_ptr<DomainSync> sync, MountOptions options) {
    detachStaleMount(mountpoint);
    if (::mkdir(mountpoint.c_str(), 0500) != 0 && errno != EEXIST)
        return fileWriteUnknownError("Cannot create " + mountpoint + ": " + std::strerror(errno));

    std::shared_ptr<FuseMount> m(new FuseMount(mountpoint, std::move(sync), options));
    // The source "none" keeps the mount out of the desktop's list of devices (GIO counts such
    // mounts as the system's own): the drive has an entry of its own there, and an eject
    // button would only unmount it. FUSE refuses x-gvfs-hide, which GIO reads only from the
    // system's mount table, and never writes for a user's mount anyway.
    std::string optionText = "default_permissions,fsname=none,subtype=fileprovider";
    std::vector<std::string> argv = {"fileproviderd", "-o", optionText};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
    m->session_ = fuse_session_new(&args, &kOperations, sizeof kOperations, m.get());
    fuse_opt_free_args(&args);
    if (m->session_ == nullptr) return fileWriteUnknownError("Cannot start a FUSE session for " + mountpoint);
    {
        // Writable only for as long as it takes to mount over it.
        MountFolderMode mode(mountpoint);
        if (fuse_session_mount(m->session_, mountpoint.c_str()) != 0) {
            fuse_session_destroy(m->session_);
            m->session_ = nullptr;
            return fileWriteUnknownError("Cannot mount " + mountpoint + " (is /dev/fuse available?)");
        }
    }
    m->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    FuseMount* raw_m = m.get();
    m->loop_ = std::thread([raw_m] {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_clone_fd(config, 0);
        fuse_loop_cfg_set_idle_threads(config, 4);
        fuse_loop_cfg_set_max_threads(config, raw_m->options_.maxThreads);
        fuse_session_loop_mt(raw_m->session_, config);
        fuse_loop_cfg_destroy(config);
        {
            MutexLock lock(raw_m->mutex_);
            raw_m->loopEnded_ = true;
        }
        raw_m->cv_.notify_all();
        const uint64_t one = 1;
        if (raw_m->wakeFd_ >= 0) (void)!::write(raw_m->wakeFd_, &one, sizeof one);
    });
    m->notifier_ = std::thread([raw_m] { raw_m->notifyLoop(); });
    m->device_ = mountedDevice(mountpoint);
    m->watcher_ = std::thread([raw_m] { raw_m->watchLoop(); });
    return m;
}

FuseMount::~FuseMount() {
    unmount();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool FuseMount::stillMounted() {
    const std::string device = mountedDevice(mountpoint_);
    return !device.empty() && (device_.empty() || device == device_);
}

void FuseMount::watchLoop() {
    // The mount table's file signals every change of the table (POLLPRI).
    const int table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    std::string why;
    while (watching_) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {table, POLLPRI, 0}};
        const int ready = ::poll(fds, table >= 0 ? 2 : 1, 1000);
        if (!watching_) break;
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count = 0;
            (void)!::read(wakeFd_, &count, sizeof count);
        }
        if (table >= 0 && ready > 0 && (fds[1].revents & (POLLPRI | POLLERR))) {
            char buffer[4096];
            ::lseek(table, 0, SEEK_SET);
            while (::read(table, buffer, sizeof buffer) > 0) {}
        }
        if (loopEnded_) {
            why = "the kernel ended its connection (the folder was unmounted from outside)";
            break;
        }
        if (!stillMounted()) {
            why = "its folder was unmounted or detached from outside";
            break;
        }
    }
    if (table >= 0) ::close(table);
    if (!why.empty() && watching_ && options_.lost) {
        hostLog(sync_->domain(), "the mount at " + mountpoint_ + " went away: " + why);
        options_.lost(why);
    }
}

bool FuseMount::abortConnection() {
    // The control file system names a connection by the mount's device number.
    const auto colon = device_.find(':');
    if (colon == std::string::npos) return false;
    const std::string file = "/sys/fs/fuse/connections/" + device_.substr(colon + 1) + "/abort";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::write(fd, "1", 1) == 1;
    ::close(fd);
    return done;
}

void FuseMount::track(void* handle, bool folder) {
    MutexLock lock(handlesMutex_);
    handles_.emplace(handle, folder);
}

void FuseMount::untrack(void* handle) {
    MutexLock lock(handlesMutex_);
    handles_.erase(handle);
}

void FuseMount::opened(FileHandle* handle, const struct stat& shown) {
    track(handle, false);
    MutexLock lock(openFilesMutex_);
    auto& file = openFiles_[handle->localId];
    file.handles.push_back(handle);
    file.shown = shown;
}

bool FuseMount::openFileAttributes(int64_t ino, const FileHandle* handle, struct stat& st) {
    MutexLock lock(openFilesMutex_);
    // Under the lock, so that the descriptor read is not closed meanwhile.
    const auto it = openFiles_.find(ino);
    if (it == openFiles_.end()) return false;
    const auto& handles = it->second.handles;
    if (std::find(handles.begin(), handles.end(), handle) == handles.end()) handle = handles.front();
    struct stat file {};
    if (::fstat(handle->fd, &file) != 0) return false;
    st = it->second.shown;
    st.st_nlink = 0;
    st.st_size = file.st_size;
    st.st_blocks = (file.st_size + 511) / 512;
    // Written since it was opened: its time is the file's.
    if (std::any_of(it->second.handles.begin(), it->second.handles.end(), [](const FileHandle* h) { return h->changed.load(); })) {
        st.st_mtim = file.st_mtim;
        st.st_ctim = file.st_mtim;
    }
    return true;
}

int FuseMount::truncateOpenFile(int64_t ino, off_t size, const FileHandle* preferred) {
    MutexLock lock(openFilesMutex_);
    const auto it = openFiles_.find(ino);
    if (it == openFiles_.end()) return ENOENT;
    auto& handles = it->second.handles;
    auto writer = std::find(handles.begin(), handles.end(), preferred);
    if (writer == handles.end() || !(*writer)->writable)
        writer = std::find_if(handles.begin(), handles.end(), [](const FileHandle* h) { return h->writable; });
    if (writer == handles.end()) return EACCES;
    (*writer)->changed = true;
    return ::ftruncate((*writer)->fd, size) == 0 ? 0 : errno;
}

void FuseMount::closeHandle(FileHandle* handle) {
    {
        MutexLock lock(openFilesMutex_);
        if (auto it = openFiles_.find(handle->localId); it != openFiles_.end()) {
            std::erase(it->second.handles, handle);
            if (it->second.handles.empty()) openFiles_.erase(it);
        }
    }
    if (handle->changed && handle->bypassesCache) {
        ReplicaDelta delta;
        delta.contentsChanged.push_back(handle->localId);
        invalidate(delta);
    }
    if (handle->writable) sync_->cache().digests().closed(handle->localId, handle, handle->fd);
    if (handle->changed) sync_->contentsWritten(handle->localId, handle->fd);
    sync_->closeContents(handle->localId, handle->fd);
    if (handle->writable) sync_->endWriting(handle->localId);
    delete handle;
}

void FuseMount::invalidate(const ReplicaDelta& delta) {
    {
        MutexLock lock(mutex_);
        if (stopping_) return;
        pending_.push_back(delta);
    }
    cv_.notify_all();
}

void FuseMount::notifyLoop() {
    bool expireEntries = true;
    MutexLock lock(mutex_);
    while (true) {
        cv_.wait(lock, [this]() FP_REQUIRES(mutex_) { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        ReplicaDelta delta = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        // Unknown inodes and names answer ENOENT: the kernel had nothing to forget.
        // A name is only expired, not dropped: the kernel asks again on its next use, and keeps
        // what it holds when the answer is the same. So a change reported late for an item
        // that name no longer shows (removed and made again here meanwhile) leaves the newer
        // entry alone, and never detaches it from a process working in it.
        std::set<int64_t> listingsChanged;
        for (const auto& [parent, name] : delta.entries) {
            listingsChanged.insert(parent);
            const auto folder = static_cast<fuse_ino_t>(parent);
            if (expireEntries &&
                fuse_lowlevel_notify_expire_entry(session_, folder, name.c_str(), name.size(), FUSE_LL_EXPIRE_ONLY) != -ENOSYS)
                continue;
            expireEntries = false;  // a kernel without it: dropping the name is what is left
            fuse_lowlevel_notify_inval_entry(session_, folder, name.c_str(), name.size());
        }
        // A folder whose names changed: the kernel's cached listing of it goes (see opOpendir).
        for (int64_t folder : listingsChanged) fuse_lowlevel_notify_inval_inode(session_, static_cast<fuse_ino_t>(folder), 0, 0);
        for (int64_t ino : delta.contentsChanged) fuse_lowlevel_notify_inval_inode(session_, static_cast<fuse_ino_t>(ino), 0, 0);
        for (int64_t ino : delta.attributesChanged) fuse_lowlevel_notify_inval_inode(session_, static_cast<fuse_ino_t>(ino), -1, 0);
        lock.lock();
    }
}

void FuseMount::unmount() {
    {
        MutexLock lock(mutex_);
        if (unmounted_) return;
        unmounted_ = true;
        stopping_ = true;
    }
    cv_.notify_all();
    if (notifier_.joinable()) notifier_.join();
    watching_ = false;
    if (wakeFd_ >= 0) {
        const uint64_t one = 1;
        (void)!::write(wakeFd_, &one, sizeof one);
    }
    if (watcher_.joinable()) watcher_.join();
    if (session_ == nullptr) return;
    // Gone from the table: nothing to unmount, and no request reaches it through the folder.
    const bool detached = loopEnded_ || !stillMounted();
    fuse_session_exit(session_);
    // Workers notice the exit only after their next request, so send one (a name never
    // cached) from a helper thread: the loop may also end on its own before serving it, and
    // then the request is aborted when the session closes below.
    static std::atomic<uint64_t> counter{0};
    const std::string wake = mountpoint_ + "/.fileproviderd-stop-" + std::to_string(::getpid()) + "-" +
                             std::to_string(counter.fetch_add(1)) + "-" + std::to_string(std::random_device{}());
    std::thread poke([wake] {
        struct stat st {};
        ::stat(wake.c_str(), &st);
    });
    const auto ended = [this](std::chrono::milliseconds within) {
        MutexLock lock(mutex_);
        return cv_.wait_for(lock, within, [this] { return loopEnded_.load(); });
    };
    // A detached mount still in use is not woken through its folder: its connection is
    // aborted (which also ends what its users wait for), and failing that it is left to the
    // end of the process.
    if (!ended(detached ? kDetachedWait : kUnmountWait) && !(abortConnection() && ended(kDetachedWait))) {
        hostLog(sync_->domain(), "the mount at " + mountpoint_ + " could not be ended: it is still in use after being detached");
        cleanly_ = false;
        poke.detach();
        loop_.detach();
        return;  // the owner keeps this object (and the session) for the loop's threads
    }
    if (loop_.joinable()) loop_.join();
    // Also when detached already: nothing is mounted there then, and only this frees what the
    // session keeps of the mount.
    fuse_session_unmount(session_);
    fuse_session_destroy(session_);
    session_ = nullptr;
    poke.join();
    std::unordered_map<void*, bool> left;
    {
        MutexLock lock(handlesMutex_);
        left.swap(handles_);
    }
    for (const auto& [handle, folder] : left) {
        if (folder) delete static_cast<DirHandle*>(handle);
        else closeHandle(static_cast<FileHandle*>(handle));
    }
    // The folder stays, refusing writes, until its domain goes (see Daemon).
}

}  // namespace fp::host
