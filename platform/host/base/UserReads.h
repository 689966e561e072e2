// UserReads: how many reads a user is waiting for right now (contents being fetched, folders
// listed for the first time), so that work done for nobody in particular (thumbnails) can
// stand back while there are any. Thread-safe. Shared by DomainSync, which counts the reads,
// and whoever watches them; a Scope is a move-only count of one read.
// Locks: mutex_ guards listener_ only and is a leaf; the listener runs without it.
// The host's whole lock order: platform/host/README.md, "Threads and locks".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/host/base/Mutex.h"

namespace fp::host {

class UserReads {
public:
    // One read from its start to its end.
    class [[nodiscard]] Scope {
    public:
        explicit Scope(UserReads& reads) : reads_(&reads) { reads_->change(+1); }
        Scope(Scope&& other) noexcept : reads_(std::exchange(other.reads_, nullptr)) {}
        Scope& operator=(Scope&&) = delete;
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope() {
            if (reads_) reads_->change(-1);
        }

    private:
        UserReads* reads_;
    };

    Scope begin() { return Scope(*this); }
    bool busy() const { return count_.load() > 0; }
    // Runs after every change of busy() (and perhaps more often), on the thread whose read
    // began or ended; it reads busy() itself. Null stops the calls; one already running ends
    // on its own.
    void setListener(std::function<void()> listener) {
        MutexLock lock(mutex_);
        listener_ = listener ? std::make_shared<const std::function<void()>>(std::move(listener)) : nullptr;
    }

private:
    void change(int by) {
        const int before = count_.fetch_add(by);
        if ((before == 0) == (before + by == 0)) return;  // busy() stayed as it was
        std::shared_ptr<const std::function<void()>> listener;
        {
            MutexLock lock(mutex_);
            listener = listener_;
        }
        if (listener) (*listener)();
    }

    std::atomic<int> count_{0};
    Mutex mutex_;
    std::shared_ptr<const std::function<void()>> listener_ FP_GUARDED_BY(mutex_);
};

}  // namespace fp::host
