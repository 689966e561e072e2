/*
 * Keeps unit counts and a one-way cancelled flag behind one mutex, so each query sees a consistent
 * pair of counts. cancel and setCancellationHandler meet under that mutex: whichever comes second
 * runs the handler. Handlers are called after the lock is released.
 */
#include "platform/framework/Progress.h"

#include <algorithm>

namespace fp {

int64_t Progress::totalUnitCount() const {
    std::lock_guard lock(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(int64_t total) {
    std::lock_guard lock(mutex_);
    total_ = total;
}

int64_t Progress::completedUnitCount() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(int64_t completed) {
    std::lock_guard lock(mutex_);
    completed_ = completed;
}

double Progress::fractionCompleted() const {
    std::lock_guard lock(mutex_);
    if (total_ <= 0) return 0.0;
    // 3 of 4 units gives 0.75; 5 of 4 is capped at 1.
    return std::clamp(double(completed_) / double(total_), 0.0, 1.0);
}

bool Progress::isFinished() const {
    std::lock_guard lock(mutex_);
    return total_ > 0 && completed_ >= total_;
}

bool Progress::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;
        handler = std::move(cancellationHandler_);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        cancellationHandler_ = nullptr;
    }
    if (handler) handler();
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        // Testing the flag and storing the handler under one lock leaves no gap in which a cancel
        // could miss it.
        if (!cancelled_) {
            cancellationHandler_ = std::move(handler);
            return;
        }
    }
    if (handler) handler();
}

}  // namespace fp
