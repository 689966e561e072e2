#include "platform/host/cache/WriteDigests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace fp::host {

namespace {

// The hashing thread reads this much at a time: the writer's own request size.
constexpr int64_t kPiece = 1 << 20;

ContentIdentity identityOf(const struct stat& st) {
    return ContentIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                           int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A descriptor of the followed file, shared with a read under way so that it is closed only
// once no read can use its number.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool readWhole(int fd, char* into, int64_t offset, int64_t size) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, into, static_cast<size_t>(size), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into += n;
        offset += n;
        size -= n;
    }
    return true;
}

// The running hash of one followed version of a file: the hashing thread's alone.
struct Hashing {
    uint64_t generation = 0;
    int64_t blockLength = 0;
    int64_t inBlock = 0;  // bytes of the current block taken so far
    std::unique_ptr<EVP_MD_CTX, ContextFree> block;
    std::vector<std::string> blocks;

    bool start(uint64_t forGeneration, int64_t length) {
        generation = forGeneration;
        blockLength = length;
        inBlock = 0;
        blocks.clear();
        block.reset(EVP_MD_CTX_new());
        return block && EVP_DigestInit_ex(block.get(), EVP_sha256(), nullptr) == 1;
    }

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
        return EVP_DigestInit_ex(block.get(), EVP_sha256(), nullptr) == 1;
    }

    bool take(const char* data, int64_t size) {
        while (size > 0) {
            const int64_t taken = std::min(size, blockLength - inBlock);
            if (EVP_DigestUpdate(block.get(), data, static_cast<size_t>(taken)) != 1) return false;
            data += taken;
            size -= taken;
            inBlock += taken;
            if (inBlock == blockLength && !finishBlock()) return false;
        }
        return true;
    }

    bool finish() { return inBlock == 0 || finishBlock(); }
};

}  // namespace

struct WriteDigests::File {
    int writers = 0;
    const void* owner = nullptr;  // the writer followed, until it closes
    bool followed = false;
    uint64_t generation = 0;  // a new one for every followed version; a read of an older one is void
    int64_t blockLength = 0;
    int64_t next = 0;    // where the bytes written so far end
    int64_t hashed = 0;  // how many of them the hashing thread took in
    std::shared_ptr<const Descriptor> descriptor;
    std::optional<ContentIdentity> identity;  // set once the last writer closed the file whole
    std::optional<std::vector<std::string>> blocks;  // set once every byte is hashed
    Hashing hashing;  // the hashing thread's only

    // Hashing still owed: what a send waits for.
    bool pending() const { return followed && !blocks; }

    void drop() {
        followed = false;
        owner = nullptr;
        ++generation;
        descriptor.reset();
        identity.reset();
        blocks.reset();
    }
};

WriteDigests::WriteDigests() : hasher_([this] { hashLoop(); }) {}

WriteDigests::~WriteDigests() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    done_.notify_all();
    hasher_.join();
}

void WriteDigests::opened(int64_t localId, const void* writer, int fd, bool empty, std::optional<int64_t> blockLength) {
    MutexLock lock(mutex_);
    auto& file = files_[localId];
    if (!file) file = std::make_shared<File>();
    const bool alone = ++file->writers == 1;
    file->drop();
    done_.notify_all();
    if (!alone || !empty || !blockLength || *blockLength <= 0) return;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    file->descriptor = std::make_shared<const Descriptor>(own);
    file->followed = true;
    file->owner = writer;
    file->blockLength = *blockLength;
    file->next = 0;
    file->hashed = 0;
}

void WriteDigests::written(int64_t localId, const void* writer, int64_t offset, size_t size) {
    {
        MutexLock lock(mutex_);
        const auto it = files_.find(localId);
        if (it == files_.end() || !it->second->followed) return;
        File& file = *it->second;
        if (writer != file.owner || offset != file.next) {
            file.drop();
            done_.notify_all();
            return;
        }
        file.next += static_cast<int64_t>(size);
        // A piece at a time: waking the thread for every small write cost the writer more than
        // the hashing (a small file is hashed once closed).
        if (file.next - file.hashed < kPiece) return;
    }
    work_.notify_one();
}

void WriteDigests::changedOtherwise(int64_t localId) {
    MutexLock lock(mutex_);
    const auto it = files_.find(localId);
    if (it == files_.end()) return;
    it->second->drop();
    done_.notify_all();
}

void WriteDigests::closed(int64_t localId, const void* writer, int fd) {
    {
        MutexLock lock(mutex_);
        const auto it = files_.find(localId);
        if (it == files_.end()) return;
        File& file = *it->second;
        if (file.writers > 0) --file.writers;
        if (writer == file.owner) file.owner = nullptr;
        if (file.writers > 0) return;
        if (file.followed) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && st.st_size == file.next) {
                file.identity = identityOf(st);
            } else {
                file.drop();
                done_.notify_all();
            }
        }
        if (!file.followed) files_.erase(it);
    }
    work_.notify_one();
}

std::optional<ContentDigests> WriteDigests::forSending(int64_t localId, const std::filesystem::path& path) {
    MutexLock lock(mutex_);
    const auto it = files_.find(localId);
    if (it == files_.end() || it->second->writers > 0) return std::nullopt;
    const std::shared_ptr<File> file = it->second;
    const uint64_t generation = file->generation;
    // The hashing thread reads at page-cache speed and always ends a version, complete or dropped.
    done_.wait(lock, [&]() FP_REQUIRES(mutex_) { return stopping_ || file->generation != generation || !file->pending(); });
    std::optional<ContentDigests> digests;
    struct stat st {};
    if (!stopping_ && file->generation == generation && file->followed && file->identity && file->blocks &&
        ::stat(path.c_str(), &st) == 0 && identityOf(st) == *file->identity)
        digests = ContentDigests{file->blockLength, std::move(*file->blocks), *file->identity};
    if (const auto now = files_.find(localId); now != files_.end() && now->second == file && file->writers == 0) files_.erase(now);
    return digests;
}

void WriteDigests::forget(int64_t localId) {
    MutexLock lock(mutex_);
    const auto it = files_.find(localId);
    if (it == files_.end()) return;
    it->second->drop();
    files_.erase(it);
    done_.notify_all();
}

void WriteDigests::hashLoop() {
    std::vector<char> buffer;
    int64_t lastServed = -1;
    MutexLock lock(mutex_);
    while (!stopping_) {
        // A followed file with bytes to take in, or written whole and not yet finished: taken
        // in turn after the last one served, so one long writer does not hold back the others.
        std::shared_ptr<File> file;
        const auto wanted = [](const File& f) { return f.pending() && (f.hashed < f.next || f.identity); };
        for (auto it = files_.upper_bound(lastServed); it != files_.end() && !file; ++it)
            if (wanted(*it->second)) file = it->second, lastServed = it->first;
        for (auto it = files_.begin(); it != files_.end() && !file && it->first <= lastServed; ++it)
            if (wanted(*it->second)) file = it->second, lastServed = it->first;
        if (!file) {
            work_.wait(lock);
            continue;
        }
        const uint64_t generation = file->generation;
        const int64_t from = file->hashed;
        const int64_t size = std::min(kPiece, file->next - from);
        const bool last = file->identity && from + size == file->next;
        const int64_t blockLength = file->blockLength;
        const std::shared_ptr<const Descriptor> descriptor = file->descriptor;
        lock.unlock();

        Hashing& hashing = file->hashing;
        bool ok = hashing.generation == generation && from > 0 ? true : (from == 0 && hashing.start(generation, blockLength));
        if (ok && size > 0) {
            buffer.resize(static_cast<size_t>(size));
            ok = readWhole(descriptor->get(), buffer.data(), from, size) && hashing.take(buffer.data(), size);
        }
        if (ok && last) ok = hashing.finish();

        lock.lock();
        if (file->generation != generation) continue;  // dropped or begun again meanwhile
        if (!ok) {
            file->drop();
            done_.notify_all();
            continue;
        }
        file->hashed = from + size;
        if (last) {
            file->blocks = std::move(hashing.blocks);
            file->descriptor.reset();
            done_.notify_all();
        }
    }
}

}  // namespace fp::host
