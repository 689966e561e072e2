// DesktopNotifier: shows the user what the host could not do as asked, as desktop
// notifications. tell() only adds the notice to its group (NoticeGroups) and returns: the
// notifications are shown from a thread of the notifier's own, through a NotificationSink
// (the session bus; a test's recorder), so a slow or absent desktop never holds up a file
// system request or the change queue. What waits is bounded by the groups: one per kind.
// Thread-safe; mutex_ is a leaf (nothing is called while it is held), so tell() may be
// called with other locks held. Owned by the domain's host, shared with the change queue
// that tells it; the sink is the notifier's own and only its thread calls it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

#include "platform/host/base/HostClock.h"
#include "platform/host/base/Mutex.h"
#include "platform/host/desktop/NoticeGroups.h"
#include "platform/host/queue/Notices.h"

namespace fp::host {

// Where the notifications go. Called from one thread at a time.
class NotificationSink {
public:
    virtual ~NotificationSink() = default;
    // Shows one notification, within a bounded time; false when it could not be shown (the
    // sink says why in the log, once).
    [[nodiscard]] virtual bool show(const Notification& notification) = 0;
    // Whether a notification shown with an action may still have it chosen.
    virtual bool awaitingActions() { return false; }
    // Waits at most `wait` for the desktop to say an action was chosen; calls `chosen` with
    // the key of each.
    virtual void readActions(std::chrono::milliseconds wait, const std::function<void(const std::string&)>& chosen) {
        (void)wait;
        (void)chosen;
    }
};

// What is done when the user chooses a notification's action (its key); called on the
// notifier's thread, it must return at once.
using NotificationAction = std::function<void(const std::string& key)>;

class DesktopNotifier final : public Notices {
public:
    // Starts the thread. Groups close by `clock`'s steady time.
    static std::shared_ptr<DesktopNotifier> start(std::unique_ptr<NotificationSink> sink,
                                                  std::shared_ptr<const HostClock> clock, GroupingOptions options = {},
                                                  NotificationAction onAction = nullptr);
    ~DesktopNotifier() override;
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    void tell(Notice notice) override;
    // Shows what is still grouped at once (up to the first notification that cannot be
    // shown: the sink bounds each attempt) and ends the thread. Notices told later are dropped.
    void stop();

private:
    DesktopNotifier(std::unique_ptr<NotificationSink> sink, std::shared_ptr<const HostClock> clock,
                    GroupingOptions options, NotificationAction onAction)
        : sink_(std::move(sink)), clock_(std::move(clock)), onAction_(std::move(onAction)), groups_(options) {}
    void run();

    const std::unique_ptr<NotificationSink> sink_;  // the thread's own
    const std::shared_ptr<const HostClock> clock_;
    const NotificationAction onAction_;  // the thread's own; may be null

    Mutex mutex_;  // guards the fields below, up to thread_
    std::condition_variable_any cv_;
    NoticeGroups groups_ FP_GUARDED_BY(mutex_);
    bool stopping_ FP_GUARDED_BY(mutex_) = false;
    std::thread thread_;
};

}  // namespace fp::host
