// A local file opened for reading: sequential reads that fill the buffer unless the file
// ends, and positioning. Owns its descriptor (move-only, closed by the destructor on every
// path). One thread at a time, except readAt and size, which any number may call at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/Result.h"

namespace wendra {

// Which file a descriptor reads and what it looked like: the same values mean the same bytes
// unless the file was changed in place within the time's resolution.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

class FileHandle {
public:
    static Result<FileHandle> openForReading(const std::filesystem::path& path);

    ~FileHandle();
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Reads until `size` bytes are in `buffer` or the file ends; the count is short only at
    // the end of the file. A failing read is an error, never a short count.
    Result<size_t> read(void* buffer, size_t size);
    Result<void> seek(int64_t offset);
    // Like read, at `offset`, leaving the position alone.
    Result<size_t> readAt(void* buffer, size_t size, int64_t offset) const;
    // The length of a regular file; -1 for anything else (a pipe has no length to give).
    Result<int64_t> size() const;
    Result<FileIdentity> identity() const;
    const std::filesystem::path& path() const { return path_; }

private:
    FileHandle(int descriptor, std::filesystem::path path) : descriptor_(descriptor), path_(std::move(path)) {}

    int descriptor_ = -1;
    std::filesystem::path path_;
};

}  // namespace wendra
