/*
 * Locks, creates, reads, replaces and removes files, reporting failures as Expected errors that
 * name the path; openOwnFile instead answers as open does, with a descriptor or -1 and errno. A
 * FileLock owns its descriptor and the lock ends with it, so the object must live as long as the
 * work it protects. A missing file counts as success both when reading and when removing.
 */
#include "platform/manager/FileOps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/AtomicFile.h"
#include "platform/manager/ManagerErrors.h"

namespace fp::detail {

Expected<FileLock> FileLock::acquire(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fileSystemError("open", path, errno);
    // Blocks until the other holder lets go; a signal may interrupt the wait, which then starts
    // again.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // Saved first, since close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fileSystemError("lock", path, err);
    }
    return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // A lock already held here is released before the other's descriptor is taken over; the
        // source is left at -1 so that its destructor closes nothing.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the only descriptor of the open file releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

Expected<void> ensurePrivateDirectory(const std::string& path) {
    // Starts behind the leading slash, so "/a/b/c" makes "/a", "/a/b" and "/a/b/c" in turn.
    size_t pos = 1;
    while (true) {
        const size_t slash = path.find('/', pos);
        const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
            return fileSystemError("create the folder", prefix, errno);
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    struct stat st {};
    // mkdir also reports EEXIST for a plain file, so the final path must still prove to be a
    // directory; stat follows links, so a link to one is accepted.
    if (::stat(path.c_str(), &st) != 0) return fileSystemError("create the folder", path, errno);
    if (!S_ISDIR(st.st_mode)) return fileSystemError("create the folder", path, ENOTDIR);
    return {};
}

Expected<std::optional<std::string>> readSmallFile(const std::string& path, size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Absent is an empty optional, distinct from an empty file, which yields an empty string.
        if (errno == ENOENT) return std::optional<std::string>();
        return fileSystemError("read", path, errno);
    }
    std::string data;
    char buffer[8192];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fileSystemError("read", path, err);
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        // Checked after each chunk, so an oversized file is given up at most one buffer past the
        // limit; exactly maxBytes is still accepted.
        if (data.size() > maxBytes) {
            ::close(fd);
            return corruptFileError(path, "larger than " + std::to_string(maxBytes) + " bytes");
        }
    }
    ::close(fd);
    return std::optional<std::string>(std::move(data));
}

Expected<void> replaceFileAtomically(const std::string& path, const std::string& contents, Durability durability) {
    auto replaced = common::replaceFileAtomically(path, contents, 0600, durability);
    if (!replaced) return fileSystemError("write", replaced.error().path, replaced.error().error);
    return {};
}

int openOwnFile(const std::string& path, int flags, unsigned mode) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    // With O_NOFOLLOW, ELOOP can mean that the last component is a symbolic link. Only a creating
    // open goes on to replace it; others return the failure.
    if (fd >= 0 || errno != ELOOP || !(flags & O_CREAT)) return fd;
    struct stat st {};
    // ELOOP can also come from links among the parent folders, so lstat confirms that the path
    // itself is one. unlink removes the link, not its target; errno is set again because these
    // calls may have changed it.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || ::unlink(path.c_str()) != 0) {
        errno = ELOOP;
        return -1;
    }
    // O_EXCL: should another link appear meanwhile, it is not followed either.
    fd = ::open(path.c_str(), flags | O_EXCL, static_cast<mode_t>(mode));
    return fd;
}

Expected<void> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fileSystemError("remove", path, errno);
    return {};
}

}  // namespace fp::detail
