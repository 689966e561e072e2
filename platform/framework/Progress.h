// Progress: units of work done for one call, and a way for the host to cancel it. Shared by
// the provider and the host through std::shared_ptr; every member is thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace fp {

class Progress {
public:
    explicit Progress(int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    static std::shared_ptr<Progress> make(int64_t totalUnitCount) {
        return std::make_shared<Progress>(totalUnitCount);
    }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    int64_t totalUnitCount() const;
    void setTotalUnitCount(int64_t total);
    int64_t completedUnitCount() const;
    void setCompletedUnitCount(int64_t completed);
    // completed / total, clamped to [0, 1]; 0 while the total is not positive.
    double fractionCompleted() const;
    // True once a positive total has been reached.
    bool isFinished() const;

    bool isCancelled() const;
    // Marks the progress cancelled and runs the cancellation handler once, on this thread.
    // The work decides itself whether and when to stop.
    void cancel();
    // Replaces the handler; when already cancelled, runs it at once on this thread instead.
    // The handler runs without any lock held, so it may call back into this object.
    void setCancellationHandler(std::function<void()> handler);

private:
    mutable std::mutex mutex_;
    int64_t total_;
    int64_t completed_ = 0;
    bool cancelled_ = false;
    std::function<void()> cancellationHandler_;
};

}  // namespace fp
