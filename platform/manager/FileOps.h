// File helpers of the domain manager and the host: an exclusive flock held by a move-only
// owner, private folders, bounded reads, atomic replacement and opens that follow no link.
// Not part of the public API.
#pragma once

#include <optional>
#include <string>

#include "common/AtomicFile.h"
#include "platform/framework/Expected.h"

namespace fp::detail {

// Holds an exclusive flock on a lock file until destroyed. Each acquire opens its own file
// description, so threads of one process exclude each other as processes do.
class FileLock {
public:
    static Expected<FileLock> acquire(const std::string& path);
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Creates the folder and any missing parents with mode 0700; fails when it is not a folder.
[[nodiscard]] Expected<void> ensurePrivateDirectory(const std::string& path);
// The whole file, absent when it does not exist; larger than maxBytes is an error.
Expected<std::optional<std::string>> readSmallFile(const std::string& path, size_t maxBytes);
using common::Durability;
// common::replaceFileAtomically (0600) with its failure as the platform's error.
[[nodiscard]] Expected<void> replaceFileAtomically(const std::string& path, const std::string& contents,
                                                   Durability durability = Durability::flushed);
// open(2) of a file the program keeps in its own folders, never through a symbolic link: the
// last component is opened with O_NOFOLLOW (and O_CLOEXEC). A link found where O_CREAT asks for
// a file is removed and the file made in its place (what it pointed at is left alone); a link
// opened without O_CREAT fails with ELOOP. Returns the descriptor, or -1 with errno set.
int openOwnFile(const std::string& path, int flags, unsigned mode = 0600);
// Removes a file; a missing file is no error.
[[nodiscard]] Expected<void> removeFile(const std::string& path);

}  // namespace fp::detail
