// WriteDigests: the block digests of cached contents, taken from the bytes as a writer writes
// them, so that a file written front to back need not be read again to be fingerprinted
// before it is sent. Only a file that was empty when its one writer opened it, and that this
// writer wrote at one increasing offset after another, is followed; any other change to it
// (a write elsewhere, a second writer, a truncation, a failed write) drops its digests and
// the provider then reads the file itself. Digests are handed out only while the cached file
// still shows the device, inode, size and time it had when its last writer closed it.
//
// The hashing runs on a thread of its own that reads the bytes back from the page cache just
// behind the writer, so a write request never waits for it; a send waits for it to catch up.
//
// Thread-safe: mutex_ guards files_, stopping_ and every File's fields but its `hashing`
// state, which only the hashing thread touches. Writers are only compared by address, never
// dereferenced. Owns a dup of each followed writer's descriptor until the file is forgotten.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "platform/framework/ContentDigests.h"
#include "platform/host/base/Mutex.h"

namespace fp::host {

class WriteDigests {
public:
    WriteDigests();
    ~WriteDigests();
    WriteDigests(const WriteDigests&) = delete;
    WriteDigests& operator=(const WriteDigests&) = delete;

    // `writer` opened the cached file of `localId` for writing through `fd`. Followed when it
    // is the only writer, the file is `empty` as it opens and the provider asked for blocks
    // of `blockLength` bytes.
    void opened(int64_t localId, const void* writer, int fd, bool empty, std::optional<int64_t> blockLength);
    // `writer` wrote `size` bytes at `offset`, all of them landed: followed when they continue
    // the file.
    void written(int64_t localId, const void* writer, int64_t offset, size_t size);
    // The contents changed in any other way (or a write did not land whole): no digests.
    void changedOtherwise(int64_t localId);
    // `writer` closes; `fd` (still open) is its file. The last writer's close notes the
    // identity of the file the digests describe.
    void closed(int64_t localId, const void* writer, int fd);
    // The digests of the file at `path`, handed out once, when it is still the file they were
    // taken of; absent otherwise (or while a writer has it open). Waits for the hashing of
    // what was written to finish.
    std::optional<ContentDigests> forSending(int64_t localId, const std::filesystem::path& path);
    // The contents are gone from the cache.
    void forget(int64_t localId);

private:
    struct File;
    void hashLoop();

    Mutex mutex_;  // guards files_, stopping_ and the Files' shared fields
    std::condition_variable_any work_;  // bytes to hash, or stopping_
    std::condition_variable_any done_;  // a file's hashing ended (complete or dropped)
    std::map<int64_t, std::shared_ptr<File>> files_ FP_GUARDED_BY(mutex_);
    bool stopping_ FP_GUARDED_BY(mutex_) = false;
    std::thread hasher_;  // last: starts once the rest is built
};

}  // namespace fp::host
