// WriteDigests: the block digests of cached contents, taken from the bytes as a writer writes
// them, so that a file written front to back need not be read again to be fingerprinted
// before it is sent. Only a file that was empty when its one writer opened it, and that this
// writer wrote at one increasing offset after another, is followed; any other change to it
// (a write elsewhere, a second writer, a truncation, a failed write) drops its digests and
// the provider then reads the file itself. Digests are handed out only while the cached file
// still shows the device, inode, size and time it had when its last writer closed it.
// Thread-safe: mutex_ guards files_; each file's own mutex guards its hashing, so writers of
// different files hash at once. Writers are only compared by address, never dereferenced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/framework/ContentDigests.h"

namespace fp::host {

class WriteDigests {
public:
    WriteDigests();
    ~WriteDigests();
    WriteDigests(const WriteDigests&) = delete;
    WriteDigests& operator=(const WriteDigests&) = delete;

    // `writer` opened the cached file of `localId` for writing. Followed when it is the only
    // writer, the file is `empty` as it opens and the provider asked for blocks of
    // `blockLength` bytes.
    void opened(int64_t localId, const void* writer, bool empty, std::optional<int64_t> blockLength);
    // `writer` is about to write `size` bytes at `offset`: hashed when they continue the file.
    void writing(int64_t localId, const void* writer, int64_t offset, const char* data, size_t size);
    // The contents changed in any other way (or a write did not land whole): no digests.
    void changedOtherwise(int64_t localId);
    // `writer` closes; `fd` (still open) is its file. The last writer's close completes the
    // digests and notes the identity of the file they describe.
    void closed(int64_t localId, const void* writer, int fd);
    // The digests of the file at `path`, handed out once, when it is still the file they were
    // taken of; absent otherwise (or while a writer has it open).
    std::optional<ContentDigests> forSending(int64_t localId, const std::filesystem::path& path);
    // The contents are gone from the cache.
    void forget(int64_t localId);

private:
    struct File;
    std::mutex mutex_;  // guards files_
    std::map<int64_t, std::shared_ptr<File>> files_;
};

}  // namespace fp::host
