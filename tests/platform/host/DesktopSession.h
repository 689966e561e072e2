// A private desktop session for tests: a session bus of the test's own (dbus-daemon with its
// own configuration, listening in the test's folder) and a notification service on it that
// records every notification it is sent. Nothing of the user's own session is touched.
// SessionBus is owned by the test's thread; NotificationService answers from a thread of its
// own, and received() may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <utility>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fp::hosttest {

class SessionBus {
public:
    // Starts the bus in `folder` and waits until it takes connections; address() is empty
    // when it could not be started (the reason in error()).
    explicit SessionBus(const std::string& folder);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string address_;
    std::string error_;
};

struct ReceivedNotification {
    std::string app;
    std::string summary;
    std::string body;
    std::vector<std::string> actions = {};  // key, label, key, label...
    uint32_t id = 0;
};

class NotificationService {
public:
    // Owns org.freedesktop.Notifications on the bus at `address`. ready() once the name is owned.
    explicit NotificationService(std::string address);
    ~NotificationService();
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    bool ready() const { return ready_; }
    std::vector<ReceivedNotification> received();

    // Whether it says it reads markup in bodies (asked once per connection); not at first.
    void setMarkup(bool markup) { markup_ = markup; }

    // The user chooses action `key` of notification `id` (ActionInvoked, as a desktop sends it).
    void invoke(uint32_t id, std::string key);

    // Called by the bus's method handlers.
    void record(ReceivedNotification notification);
    bool markup() const { return markup_; }

private:
    void run();

    const std::string address_;
    std::atomic<bool> markup_{false};
    std::atomic<bool> ready_{false};
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;  // guards received_
    std::vector<ReceivedNotification> received_;
    std::vector<std::pair<uint32_t, std::string>> toInvoke_;  // guarded by mutex_
    std::thread thread_;
};

}  // namespace fp::hosttest
