#include "platform/host/store/SpaceReserve.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/manager/FileOps.h"

namespace fp::host {

bool SpaceReserve::hold() {
    MutexLock lock(mutex_);
    if (held_) return true;
    const int fd = detail::openOwnFile(path_, O_WRONLY | O_CREAT);
    if (fd < 0) return false;
    // Blocks actually allocated: a sparse file would hand nothing back.
    const bool allocated = ::posix_fallocate(fd, 0, bytes_) == 0;
    const bool closed = ::close(fd) == 0;
    if (!allocated || !closed) {
        ::unlink(path_.c_str());
        return false;
    }
    held_ = true;
    return true;
}

bool SpaceReserve::release() {
    MutexLock lock(mutex_);
    const bool had = held_;
    held_ = false;
    return ::unlink(path_.c_str()) == 0 && had;
}

}  // namespace fp::host
