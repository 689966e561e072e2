// A FUSE file system that keeps nothing, for the floor of what the kernel's round trips cost
// on this machine: a name looked up is never there, a file or folder made gets a new inode
// number, writes are taken and dropped, closes and flushes answer at once. Served as the
// host serves its mount (one session, the same multi-threaded loop), so that a copy into it
// costs what a copy into the host's mount costs before the host does any work of its own.
//
// usage: null_mount MOUNTPOINT   (until SIGINT or SIGTERM, then unmounted)
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr fuse_ino_t kFolderBit = fuse_ino_t{1} << 62;
std::atomic<fuse_ino_t> nextInode{2};

bool isFolder(fuse_ino_t ino) { return ino == FUSE_ROOT_ID || (ino & kFolderBit) != 0; }

struct stat attributesOf(fuse_ino_t ino) {
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = isFolder(ino) ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    st.st_nlink = isFolder(ino) ? 2 : 1;
    return st;
}

fuse_entry_param entryOf(fuse_ino_t ino) {
    fuse_entry_param e {};
    e.ino = ino;
    e.attr = attributesOf(ino);
    e.attr_timeout = e.entry_timeout = 1;
    return e;
}

void opLookup(fuse_req_t req, fuse_ino_t, const char*) {
    fuse_entry_param e {};  // absent, and remembered so for a second
    e.entry_timeout = 1;
    fuse_reply_entry(req, &e);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    const struct stat st = attributesOf(ino);
    fuse_reply_attr(req, &st, 1);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
    const struct stat st = attributesOf(ino);
    fuse_reply_attr(req, &st, 1);
}

void opMkdir(fuse_req_t req, fuse_ino_t, const char*, mode_t) {
    const auto e = entryOf(nextInode++ | kFolderBit);
    fuse_reply_entry(req, &e);
}

void opCreate(fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info* fi) {
    const auto e = entryOf(nextInode++);
    fuse_reply_create(req, &e, fi);
}

void opWrite(fuse_req_t req, fuse_ino_t, const char*, size_t size, off_t, fuse_file_info*) { fuse_reply_write(req, size); }
void opDone(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }
void opOpendir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fuse_reply_open(req, fi); }
void opReaddir(fuse_req_t req, fuse_ino_t, size_t, off_t, fuse_file_info*) { fuse_reply_buf(req, nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT\n", argv[0]);
        return 2;
    }
    fuse_lowlevel_ops ops {};
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.mkdir = opMkdir;
    ops.create = opCreate;
    ops.write = opWrite;
    ops.release = opDone;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.releasedir = opDone;
    char* args[] = {argv[0], nullptr};
    fuse_args fuseArgs = FUSE_ARGS_INIT(1, args);
    fuse_session* session = fuse_session_new(&fuseArgs, &ops, sizeof ops, nullptr);
    if (session == nullptr || fuse_set_signal_handlers(session) != 0 || fuse_session_mount(session, argv[1]) != 0) {
        std::fprintf(stderr, "cannot mount %s\n", argv[1]);
        return 1;
    }
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_idle_threads(config, 4);
    fuse_loop_cfg_set_max_threads(config, 32);
    const int served = fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
    fuse_remove_signal_handlers(session);
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    return served == 0 ? 0 : 1;
}
