#include "platform/host/cache/ArrivingContents.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace fp::host {

namespace {

// How often a waiter asks whether its caller gave up.
constexpr std::chrono::milliseconds kPoll{50};

}  // namespace

ArrivingContents::~ArrivingContents() {
    if (fd_ >= 0) ::close(fd_);
}

void ArrivingContents::arriving(const std::filesystem::path& location, ItemPtr item) {
    // Without a descriptor, an item or a size the bytes cannot be served early: the opener
    // waits for the fetch to end, as for a provider that says nothing.
    if (!item || !item->documentSize()) return;
    const int fd = ::open(location.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    {
        MutexLock lock(mutex_);
        if (fd_ >= 0 || outcome_) {
            ::close(fd);
            return;
        }
        fd_ = fd;
        version_ = item->itemVersion().contentVersion;
        size_ = *item->documentSize();
    }
    cv_.notify_all();
}

void ArrivingContents::written(int64_t bytes) {
    bool reached;
    {
        MutexLock lock(mutex_);
        written_ = std::max(written_, bytes);
        // Pieces land far more often than a read's range is complete: only a reader whose
        // range is in now is woken (the others look again on their own at every poll).
        reached = !readersWaitingFor_.empty() && *readersWaitingFor_.begin() <= written_;
    }
    if (reached) cv_.notify_all();
}

void ArrivingContents::finish(int outcome) {
    {
        MutexLock lock(mutex_);
        if (outcome_) return;
        outcome_ = outcome;
    }
    cv_.notify_all();
}

std::optional<int> ArrivingContents::waitUntil(std::chrono::steady_clock::time_point deadline,
                                               const std::optional<std::string>& version, const GaveUp& gaveUp,
                                               bool& timedOut) {
    MutexLock lock(mutex_);
    while (true) {
        if (outcome_) return *outcome_;
        if (fd_ >= 0 && version && version_ == *version) return kLanding;
        if (gaveUp && gaveUp()) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            timedOut = true;
            return std::nullopt;
        }
        cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
    }
}

int ArrivingContents::waitReadable(int64_t end, const GaveUp& gaveUp, std::chrono::milliseconds silence) {
    MutexLock lock(mutex_);
    // Known to written() while waiting; the end of the file waits for finish() instead.
    struct Waiting {
        std::multiset<int64_t>& ends;
        std::multiset<int64_t>::iterator at;
        ~Waiting() { ends.erase(at); }
    } waiting{readersWaitingFor_, readersWaitingFor_.insert(end < size_ ? end : std::numeric_limits<int64_t>::max())};
    int64_t seen = written_;
    auto heardAt = std::chrono::steady_clock::now();
    while (true) {
        if (outcome_) return *outcome_ == 0 ? 0 : EIO;
        // The last byte stays held back until the fetch succeeded.
        if (end < size_ && written_ >= end) return 0;
        if (gaveUp && gaveUp()) return EINTR;
        const auto now = std::chrono::steady_clock::now();
        if (written_ != seen) {
            seen = written_;
            heardAt = now;
        }
        if (now - heardAt >= silence) return ETIMEDOUT;
        cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kPoll, heardAt + silence - now));
    }
}

int ArrivingContents::openReader() const {
    MutexLock lock(mutex_);
    if (fd_ < 0) return -EBADF;
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    return fd >= 0 ? fd : -errno;
}

int64_t ArrivingContents::arrivedBytes() const {
    MutexLock lock(mutex_);
    return written_;
}

bool ArrivingContents::landed() const {
    MutexLock lock(mutex_);
    return fd_ >= 0;
}

}  // namespace fp::host
