#include "common/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace common {

namespace {

std::string parentOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool writeAll(int fd, std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

Result<void, FileFailure> replaceFileAtomically(const std::string& path, std::string_view bytes, mode_t mode,
                                                Durability durability) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // made 0600, whatever the umask
    if (fd < 0) return FileFailure{"create", temp, errno};
    const auto failed = [&](const char* operation, bool open) {
        const int err = errno;
        if (open) ::close(fd);
        ::unlink(temp.c_str());
        return FileFailure{operation, path, err};
    };
    const bool flushed = durability == Durability::flushed;
    if (!writeAll(fd, bytes)) return failed("write", true);
    // The umask may have narrowed the mode; the caller's mode is the one that counts.
    if (::fchmod(fd, mode) != 0) return failed("set permissions of", true);
    // Flushed: the rename must not reach the disk before the bytes it names.
    if (flushed && ::fsync(fd) != 0) return failed("flush", true);
    if (::close(fd) != 0) return failed("close", false);
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed("replace", false);
    if (!flushed) return {};
    // Makes the rename itself durable; a failure here leaves the new file in place.
    const int dfd = ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace common
