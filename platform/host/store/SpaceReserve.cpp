/*
 * Keeps disk space in reserve as blocks really allocated to one file, and frees it by unlinking
 * that file; held_ follows the size allocated, and lent_ makes hold() refuse between release() and
 * restore().
 */
#include "platform/host/store/SpaceReserve.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/manager/FileOps.h"

namespace fp::host {

bool SpaceReserve::hold() {
    MutexLock lock(mutex_);
    if (lent_) return false;
    return holdLocked();
}

void SpaceReserve::restore() {
    MutexLock lock(mutex_);
    lent_ = false;
    (void)holdLocked();
}

bool SpaceReserve::holdLocked() {
    if (held_ == bytes_) return true;
    const int fd = detail::openOwnFile(path_, O_WRONLY | O_CREAT);
    if (fd < 0) return held_ > 0;
    // Blocks actually allocated: a sparse file would hand nothing back.
    for (int64_t size = bytes_; size > held_ && size >= bytes_ / 16; size /= 2) {
        // posix_fallocate returns its error instead of setting errno, so 0 is success. With bytes_
        // at 16 MiB and nothing held, the sizes tried are 16, 8, 4, 2 and 1 MiB.
        if (::posix_fallocate(fd, 0, size) == 0) {
            held_ = size;
            break;
        }
    }
    if (::close(fd) != 0 || held_ == 0) {
        ::unlink(path_.c_str());
        held_ = 0;
        return false;
    }
    return true;
}

bool SpaceReserve::release() {
    MutexLock lock(mutex_);
    const bool had = held_ > 0;
    held_ = 0;
    const bool released = ::unlink(path_.c_str()) == 0 && had;
    lent_ = released;
    return released;
}

}  // namespace fp::host
