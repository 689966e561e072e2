// SyncActivity: what one domain's sync is doing now, as the user is shown it: whether syncing
// is paused, and the transfers in flight (a file being sent or fetched, its bytes done of its
// total). The change queue, the fetches and the pins record here; the status file and the
// desktop's status entry read it. A change calls the listener (set once, before use), which
// must return at once.
// Thread-safe; shared by the domain's parts, which outlive none of its readers' calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/framework/Progress.h"
#include "platform/host/base/Mutex.h"

namespace fp::host {

class SyncActivity {
public:
    enum class Direction { send, fetch };
    struct Transfer {
        Direction direction = Direction::send;
        std::string name;
        int64_t bytesTotal = 0;
        int64_t bytesDone = 0;
    };

    explicit SyncActivity(bool paused = false) : paused_(paused) {}
    SyncActivity(const SyncActivity&) = delete;
    SyncActivity& operator=(const SyncActivity&) = delete;

    void setListener(std::function<void()> changed) { listener_ = std::move(changed); }

    bool paused() const { return paused_.load(); }
    // True when it changed.
    bool setPaused(bool paused);

    // A transfer begins; the token ends it. `progress` (when given, or set later) tells how far
    // it is: its fraction of the total.
    uint64_t begin(Direction direction, std::string name, int64_t bytesTotal);
    void setProgress(uint64_t token, std::shared_ptr<Progress> progress);
    void end(uint64_t token);
    // In the order they began.
    std::vector<Transfer> transfers() const;

    // Ends the transfer when it goes out of scope.
    class Scope {
    public:
        Scope(SyncActivity* activity, Direction direction, std::string name, int64_t bytesTotal)
            : activity_(activity), token_(activity ? activity->begin(direction, std::move(name), bytesTotal) : 0) {}
        ~Scope() {
            if (activity_) activity_->end(token_);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        void setProgress(std::shared_ptr<Progress> progress) {
            if (activity_) activity_->setProgress(token_, std::move(progress));
        }

    private:
        SyncActivity* const activity_;
        const uint64_t token_;
    };

private:
    void changed() const {
        if (listener_) listener_();
    }
    struct Entry {
        Transfer transfer;
        std::shared_ptr<Progress> progress;
    };
    std::function<void()> listener_;
    std::atomic<bool> paused_;
    mutable Mutex mutex_;  // guards the fields below; a leaf
    uint64_t next_ FP_GUARDED_BY(mutex_) = 1;
    std::map<uint64_t, Entry> entries_ FP_GUARDED_BY(mutex_);
};

}  // namespace fp::host
