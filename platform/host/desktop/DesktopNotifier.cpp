#include "platform/host/desktop/DesktopNotifier.h"

#include <algorithm>

namespace fp::host {

namespace {

// While a group is open its closing time is looked at again at least this often: the host
// clock's steady time need not be the system's (a test moves its own).
constexpr std::chrono::milliseconds kLookAgainEvery{100};

}  // namespace

std::shared_ptr<DesktopNotifier> DesktopNotifier::start(std::unique_ptr<NotificationSink> sink,
                                                        std::shared_ptr<const HostClock> clock, GroupingOptions options,
                                                        NotificationAction onAction) {
    std::shared_ptr<DesktopNotifier> notifier(
        new DesktopNotifier(std::move(sink), std::move(clock), options, std::move(onAction)));
    notifier->thread_ = std::thread([n = notifier.get()] { n->run(); });
    return notifier;
}

DesktopNotifier::~DesktopNotifier() { stop(); }

void DesktopNotifier::tell(Notice notice) {
    const auto now = clock_->steadyNow();
    {
        MutexLock lock(mutex_);
        if (stopping_) return;
        groups_.add(std::move(notice), now);
    }
    cv_.notify_all();
}

void DesktopNotifier::stop() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DesktopNotifier::run() {
    MutexLock lock(mutex_);
    while (!stopping_) {
        const auto now = clock_->steadyNow();
        auto due = groups_.takeDue(now);
        if (!due.empty()) {
            lock.unlock();
            for (auto& notification : due) {
                // An action nobody would carry out is not offered.
                if (!onAction_) notification.action.clear();
                (void)sink_->show(notification);
            }
            lock.lock();
            continue;
        }
        if (onAction_ && sink_->awaitingActions()) {
            // A notification with an action is out: the desktop is listened to between groups.
            lock.unlock();
            sink_->readActions(kLookAgainEvery, onAction_);
            lock.lock();
            continue;
        }
        if (const auto next = groups_.nextDue()) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now);
            cv_.wait_for(lock, std::clamp(wait, std::chrono::milliseconds(1), kLookAgainEvery));
        } else {
            cv_.wait(lock, [this]() FP_REQUIRES(mutex_) { return stopping_ || groups_.nextDue(); });
        }
    }
    const auto left = groups_.takeAll();
    lock.unlock();
    // Each attempt is bounded by the sink; once one fails the desktop is not there to wait for.
    for (const auto& notification : left)
        if (!sink_->show(notification)) break;
}

}  // namespace fp::host
