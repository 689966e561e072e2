/*
 * Wraps a POSIX descriptor for reading. Both read calls run through fill, which loops over short
 * and interrupted system calls; read moves the descriptor's position and readAt does not. Size and
 * identity come from the open descriptor, so they describe the file being read even if its path
 * now names another.
 */
#include "core/FileHandle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wendra {

Result<FileHandle> FileHandle::openForReading(const std::filesystem::path& path) {
    int descriptor;
    do {
        // O_CLOEXEC keeps the descriptor out of programs this process starts. An open interrupted
        // by a signal is tried again.
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) return fileSystemError("open", path.string());
    return FileHandle(descriptor, path);
}

FileHandle::~FileHandle() {
    // A failing close of a file only read from loses nothing.
    if (descriptor_ >= 0) ::close(descriptor_);
}

FileHandle::FileHandle(FileHandle&& other) noexcept
    : descriptor_(other.descriptor_), path_(std::move(other.path_)) {
    // Without this both handles would close the same number, which may belong to another file by
    // then.
    other.descriptor_ = -1;
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Moving a handle onto itself would otherwise close its file and leave it with -1.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.descriptor_;
        path_ = std::move(other.path_);
        other.descriptor_ = -1;
    }
    return *this;
}

namespace {

// Calls `readSome(into, wanted, filled)` until `size` bytes are in or the file ends; a
// failing call is the error, an interrupted one is repeated.
template <class ReadSome>
Result<size_t> fill(void* buffer, size_t size, const std::filesystem::path& path, ReadSome readSome) {
    auto* bytes = static_cast<char*>(buffer);
    size_t filled = 0;
    // With size 100 and calls giving 60, 30 and 0, the result is 90. A size of 0 returns 0 without
    // a call, and an error drops the bytes counted so far.
    while (filled < size) {
        ssize_t n = readSome(bytes + filled, size - filled, filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fileSystemError("read", path.string());
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    return filled;
}

}  // namespace

Result<size_t> FileHandle::read(void* buffer, size_t size) {
    return fill(buffer, size, path_, [this](char* into, size_t wanted, size_t) { return ::read(descriptor_, into, wanted); });
}

Result<size_t> FileHandle::readAt(void* buffer, size_t size, int64_t offset) const {
    return fill(buffer, size, path_, [this, offset](char* into, size_t wanted, size_t filled) {
        // Each repeat starts after what is already in: offset 4096 with 1000 bytes filled
        // continues at 5096.
        return ::pread(descriptor_, into, wanted, static_cast<off_t>(offset) + static_cast<off_t>(filled));
    });
}

Result<int64_t> FileHandle::size() const {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) return fileSystemError("inspect", path_.string());
    return S_ISREG(status.st_mode) ? static_cast<int64_t>(status.st_size) : int64_t{-1};
}

Result<FileIdentity> FileHandle::identity() const {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) return fileSystemError("inspect", path_.string());
    // Seconds are widened to 64 bits before multiplying: 2 s and 5 ns become 2000000005.
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                        static_cast<int64_t>(status.st_size), int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec};
}

Result<void> FileHandle::seek(int64_t offset) {
    // A pipe cannot be positioned and gives an error. An offset past the end is accepted, and the
    // next read then returns 0.
    if (::lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) < 0)
        return fileSystemError("seek", path_.string());
    return {};
}

}  // namespace wendra
