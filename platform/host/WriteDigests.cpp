/*
 * Hashes a file with SHA-256, block by block, as it is written in order, and hands the hex digests
 * out once. An entry is made by opened, fed by writing and completed by closed, which records the
 * file's identity for forSending to compare. A write out of order drops the digests, but the entry
 * stays so that its writers remain counted. Where both locks are held, mutex_ was taken first;
 * writing lets go of it before hashing.
 */
#include "platform/host/WriteDigests.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fp::host {

namespace {

ContentIdentity identityOf(const struct stat& st) {
    // Whole nanoseconds: 2 s and 5 ns give 2000000005.
    return ContentIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                           int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

struct WriteDigests::File {
    std::mutex mutex;  // guards the fields below
    int writers = 0;
    const void* owner = nullptr;  // the writer followed, until it closes
    bool followed = false;
    int64_t blockLength = 0;
    int64_t next = 0;     // where the bytes written so far end
    int64_t inBlock = 0;  // bytes of the last block hashed so far
    std::unique_ptr<EVP_MD_CTX, ContextFree> block;
    std::vector<std::string> blocks;
    std::optional<ContentIdentity> identity;  // set once the last writer closed

    // Leaves writers alone, since open files still have to be counted down; opened sets the
    // lengths and offsets anew before it follows again.
    void drop() {
        followed = false;
        owner = nullptr;
        blocks.clear();
        blocks.shrink_to_fit();
        block.reset();
        identity.reset();
    }

    bool startBlock() { return EVP_DigestInit_ex(block.get(), EVP_sha256(), nullptr) == 1; }

    // Appends the digest as lowercase hex, byte 0xa3 as "a3", and readies the context for the next
    // block, which may turn out to have no bytes.
    bool finishBlock() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        if (EVP_DigestFinal_ex(block.get(), digest, &length) != 1) return false;
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(length * 2);
        for (unsigned i = 0; i < length; ++i) {
            hex += kDigits[digest[i] >> 4];
            hex += kDigits[digest[i] & 0x0f];
        }
        blocks.push_back(std::move(hex));
        inBlock = 0;
        return startBlock();
    }
};

WriteDigests::WriteDigests() = default;
WriteDigests::~WriteDigests() = default;

void WriteDigests::opened(int64_t localId, const void* writer, bool empty, std::optional<int64_t> blockLength) {
    std::lock_guard lock(mutex_);
    auto& file = files_[localId];
    if (!file) file = std::make_shared<File>();
    std::lock_guard fileLock(file->mutex);
    const bool alone = ++file->writers == 1;
    // A second writer also ends the following of the first, and nothing is followed again until
    // the count has gone back to zero.
    file->drop();
    if (!alone || !empty || !blockLength || *blockLength <= 0) return;
    file->block.reset(EVP_MD_CTX_new());
    if (!file->block || !file->startBlock()) return file->drop();
    file->followed = true;
    file->owner = writer;
    file->blockLength = *blockLength;
    file->next = 0;
    file->inBlock = 0;
}

void WriteDigests::writing(int64_t localId, const void* writer, int64_t offset, const char* data, size_t size) {
    std::shared_ptr<File> file;
    {
        std::lock_guard lock(mutex_);
        const auto it = files_.find(localId);
        if (it == files_.end()) return;
        file = it->second;
    }
    std::lock_guard fileLock(file->mutex);
    if (!file->followed) return;
    if (writer != file->owner || offset != file->next) return file->drop();
    file->next += static_cast<int64_t>(size);
    // One write may span blocks: with blocks of 4 bytes and 3 already hashed, 6 bytes are taken as
    // 1, 4 and 1, which finishes two blocks and leaves inBlock at 1.
    while (size > 0) {
        const auto taken = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), file->blockLength - file->inBlock));
        if (EVP_DigestUpdate(file->block.get(), data, taken) != 1) return file->drop();
        data += taken;
        size -= taken;
        file->inBlock += static_cast<int64_t>(taken);
        if (file->inBlock == file->blockLength && !file->finishBlock()) return file->drop();
    }
}

void WriteDigests::changedOtherwise(int64_t localId) {
    std::shared_ptr<File> file;
    {
        std::lock_guard lock(mutex_);
        const auto it = files_.find(localId);
        if (it == files_.end()) return;
        file = it->second;
    }
    std::lock_guard fileLock(file->mutex);
    file->drop();
}

void WriteDigests::closed(int64_t localId, const void* writer, int fd) {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(localId);
    if (it == files_.end()) return;
    File& file = *it->second;
    {
        std::lock_guard fileLock(file.mutex);
        if (file.writers > 0) --file.writers;
        // Forgotten at close, because a later writer may get the same address.
        if (writer == file.owner) file.owner = nullptr;
        if (file.writers > 0) return;
        if (file.followed) {
            struct stat st {};
            // A short last block is hashed as it is: 10 bytes in blocks of 4 give digests of 4, 4
            // and 2 bytes. The size must equal next, which counts bytes announced before they were
            // written.
            const bool whole = (file.inBlock == 0 || file.finishBlock()) && ::fstat(fd, &st) == 0 && st.st_size == file.next;
            if (whole) {
                file.identity = identityOf(st);
                file.block.reset();
                return;
            }
            file.drop();
        }
    }
    // The file's lock has ended with its scope, as erasing may destroy the mutex.
    files_.erase(it);
}

std::optional<ContentDigests> WriteDigests::forSending(int64_t localId, const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    const auto it = files_.find(localId);
    if (it == files_.end()) return std::nullopt;
    std::optional<ContentDigests> digests;
    {
        File& file = *it->second;
        std::lock_guard fileLock(file.mutex);
        if (file.writers > 0) return std::nullopt;
        struct stat st {};
        if (file.followed && file.identity && ::stat(path.c_str(), &st) == 0 && identityOf(st) == *file.identity)
            digests = ContentDigests{file.blockLength, std::move(file.blocks), *file.identity};
    }
    // Erased on a mismatch too, so a second call finds nothing.
    files_.erase(it);
    return digests;
}

void WriteDigests::forget(int64_t localId) {
    std::lock_guard lock(mutex_);
    files_.erase(localId);
}

}  // namespace fp::host
