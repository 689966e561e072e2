// SessionBusNotifications: desktop notifications through the freedesktop Notifications
// service (org.freedesktop.Notifications, Notify) on the user's session bus, spoken with
// sd-bus. The connection is made when the first notification is shown and kept; one that
// fails is dropped and made again for the next. Every step (connecting, authenticating, each
// call) ends by a deadline: a bus that does not answer costs one time-out, never a hang. No
// session bus (no address, or none reachable) and no notification service are not errors:
// nothing is shown, and the log says so once. A notification with an action is remembered by
// its id until the service says it was closed or its action chosen (ActionInvoked), which
// readActions reports; the connection is kept for that.
// Not thread-safe: the DesktopNotifier's thread is its only caller. Move-only owner of the
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/desktop/DesktopNotifier.h"

struct sd_bus;

namespace fp::host {

class SessionBusNotifications final : public NotificationSink {
public:
    // `address`: the session bus's D-Bus address (absent: there is none). `appName`: who the
    // notifications are from, as the desktop shows it. `timeout`: the longest one
    // notification may take, connecting included.
    SessionBusNotifications(std::string domain, std::string appName, std::optional<std::string> address,
                            std::chrono::milliseconds timeout);
    ~SessionBusNotifications() override;
    SessionBusNotifications(SessionBusNotifications&&) noexcept = default;
    SessionBusNotifications& operator=(SessionBusNotifications&&) noexcept = default;

    // DBUS_SESSION_BUS_ADDRESS, when set and not empty. Nothing else is tried: no bus is
    // started and no other place looked at.
    static std::optional<std::string> addressFromEnvironment();

    [[nodiscard]] bool show(const Notification& notification) override;
    bool awaitingActions() override { return !withActions_.empty(); }
    void readActions(std::chrono::milliseconds wait, const std::function<void(const std::string&)>& chosen) override;

private:
    struct CloseBus {
        void operator()(sd_bus* bus) const;
    };
    using Bus = std::unique_ptr<sd_bus, CloseBus>;
    using Deadline = std::chrono::steady_clock::time_point;

    // Connected and greeted by the bus, or null (logged).
    Bus connect(Deadline deadline);
    // Whether the notification service takes markup in bodies (then text must be escaped).
    bool takesMarkup(sd_bus* bus, Deadline deadline);
    // Logs `why` once; false.
    bool unavailable(const std::string& why);

    std::string domain_;
    std::string appName_;
    std::optional<std::string> address_;
    std::chrono::milliseconds timeout_;
    Bus bus_;
    bool markup_ = false;  // of the service on bus_
    // Notifications shown with an action and not yet closed: their ids, with the action's key.
    std::map<uint32_t, std::string> withActions_;
    bool listening_ = false;  // the service's signals are matched on bus_
    bool logged_ = false;
};

}  // namespace fp::host
