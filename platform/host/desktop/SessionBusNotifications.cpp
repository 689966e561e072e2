/*
 * Shows notifications through the desktop's notification service on the session bus, and reports
 * which offered action was chosen. show connects when there is no connection, keeps it for later
 * calls, and drops it after a failure so that the next call starts afresh. The ids of
 * notifications with an action are remembered by show and matched by readActions against the
 * signals that arrive on the same connection. Both use that connection and those ids without
 * taking a lock here, so they must not run at the same time.
 */
#include "platform/host/desktop/SessionBusNotifications.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include "platform/host/base/HostLog.h"
#include "common/Utf8.h"

namespace fp::host {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The microseconds left until `deadline`; 0 once it has passed (sd-bus reads 0 as "the
// default time-out", so callers stop first).
uint64_t usecLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
}

// sd-bus reports failures as negative errno values, so the sign is taken off before the lookup.
std::string why(int r) { return std::strerror(r < 0 ? -r : r); }

// The most specific text wins: the message sent with the error, then the error's name, then the
// errno text.
std::string why(const sd_bus_error& error, int r) {
    if (error.message && *error.message) return error.message;
    if (error.name) return error.name;
    return why(r);
}

// Text a D-Bus string can carry: well-formed UTF-8 (anything else becomes U+FFFD), and, for
// a service that reads markup, with its three special characters escaped.
std::string busText(std::string_view text, bool markup) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        uint32_t cp = 0;
        const size_t n = common::utf8Sequence(text, cp);
        if (n == 0) {
            // Only one byte is dropped, so a well-formed character right after a bad byte
            // survives: "a", 0xFF, "b" becomes "a", U+FFFD, "b".
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
            continue;
        }
        if (markup && cp == '&') out += "&amp;";
        else if (markup && cp == '<') out += "&lt;";
        else if (markup && cp == '>') out += "&gt;";
        else out.append(text.substr(0, n));
        text.remove_prefix(n);
    }
    return out;
}

// Owns one message reference. Unreferencing null is allowed, so an early return before the message
// exists needs no check.
struct Message {
    sd_bus_message* m = nullptr;
    ~Message() { sd_bus_message_unref(m); }
};

// Frees the error's strings at the end of the scope; any text wanted from it must be copied before
// then.
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
};

}  // namespace

void SessionBusNotifications::CloseBus::operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }

SessionBusNotifications::SessionBusNotifications(std::string domain, std::string appName,
                                                 std::optional<std::string> address, std::chrono::milliseconds timeout)
    : domain_(std::move(domain)), appName_(std::move(appName)), address_(std::move(address)), timeout_(timeout) {}

SessionBusNotifications::~SessionBusNotifications() = default;

std::optional<std::string> SessionBusNotifications::addressFromEnvironment() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return std::nullopt;
    return std::string(address);
}

// Logs the first reason only, so a desktop without a service does not fill the log. Returns false
// for callers to pass on.
bool SessionBusNotifications::unavailable(const std::string& reason) {
    if (!logged_) hostLog(domain_, "desktop notifications are not shown: " + reason);
    logged_ = true;
    return false;
}

// Needs address_ to be set, which show checks first. Returns null on failure, with the reason
// already given to unavailable.
SessionBusNotifications::Bus SessionBusNotifications::connect(Deadline deadline) {
    sd_bus* raw = nullptr;
    if (int r = sd_bus_new(&raw); r < 0) {
        unavailable("cannot make a bus connection: " + why(r));
        return nullptr;
    }
    // Ownership is taken before the steps that can fail, so that each return below releases the
    // connection.
    Bus bus(raw);
    int r = sd_bus_set_address(raw, address_->c_str());
    // Makes sd-bus greet the bus and obtain a name on it, without which the bus would not route
    // calls to the service.
    if (r >= 0) r = sd_bus_set_bus_client(raw, 1);
    if (r >= 0) r = sd_bus_start(raw);
    // Authentication and the bus's greeting, each step waited for until the deadline only.
    while (r >= 0 && (r = sd_bus_is_ready(raw)) == 0) {
        const uint64_t left = usecLeft(deadline);
        if (left == 0) {
            r = -ETIMEDOUT;
            break;
        }
        r = sd_bus_process(raw, nullptr);
        // 0 means there was nothing to process, so it sleeps until the socket has something or the
        // time is up. After progress it checks readiness again at once.
        if (r == 0) r = sd_bus_wait(raw, left);
    }
    if (r < 0) {
        unavailable("cannot reach the session bus: " + why(r));
        return nullptr;
    }
    return bus;
}

// Any failure counts as no markup: the body is then sent unescaped, and the notification is still
// attempted.
bool SessionBusNotifications::takesMarkup(sd_bus* bus, Deadline deadline) {
    Message call, reply;
    BusError error;
    const uint64_t left = usecLeft(deadline);
    if (left == 0 || sd_bus_message_new_method_call(bus, &call.m, kService, kPath, kInterface, "GetCapabilities") < 0 ||
        sd_bus_call(bus, call.m, left, &error.e, &reply.m) < 0 || sd_bus_message_enter_container(reply.m, 'a', "s") < 0)
        return false;
    const char* capability = nullptr;
    // Reading gives 0 at the end of the array and a negative value on error; both end the loop.
    // The string belongs to the reply.
    while (sd_bus_message_read(reply.m, "s", &capability) > 0)
        if (std::strcmp(capability, "body-markup") == 0) return true;
    return false;
}

bool SessionBusNotifications::show(const Notification& notification) {
    if (!address_) return unavailable("there is no session bus");
    // One deadline covers connecting and all the waiting after it: with a time-out of 2000 ms,
    // 1500 ms spent connecting leaves 500 ms for the rest.
    const Deadline deadline = std::chrono::steady_clock::now() + timeout_;
    if (!bus_) {
        bus_ = connect(deadline);
        if (!bus_) return false;
        markup_ = takesMarkup(bus_.get(), deadline);
    }
    // What the bus sent meanwhile (the service's signals to this connection) is read and
    // dropped, so that it does not pile up between notifications.
    int r = 0;
    while (usecLeft(deadline) > 0 && (r = sd_bus_process(bus_.get(), nullptr)) > 0) {
    }
    Message call, reply;
    BusError error;
    // From here each step runs only if the ones before it succeeded, so the first error reaches
    // the single failure branch below.
    if (r >= 0) r = sd_bus_message_new_method_call(bus_.get(), &call.m, kService, kPath, kInterface, "Notify");
    // app name, id to replace (none), icon (none), summary (plain text), body, actions (none),
    // hints (none), expiry (the service's default)
    if (r >= 0)
        r = sd_bus_message_append(call.m, "susss", busText(appName_, false).c_str(), uint32_t{0}, "",
                                  busText(notification.summary, false).c_str(),
                                  busText(notification.body, markup_).c_str());
    const bool withAction = !notification.action.empty();
    // The service's answers to an action are heard before it can send them.
    if (r >= 0 && withAction && !listening_) {
        // One match covers both signals that readActions looks for. It has no slot of its own, so
        // it lasts as long as the connection, and listening_ is cleared whenever that is dropped.
        r = sd_bus_add_match(bus_.get(), nullptr,
                             "type='signal',interface='org.freedesktop.Notifications',path='/org/freedesktop/Notifications'",
                             nullptr, nullptr);
        listening_ = r >= 0;
    }
    if (withAction) {
        // Actions travel as pairs of key and label, so one action is an array of two strings.
        if (r >= 0) r = sd_bus_message_append(call.m, "as", 2, notification.action.c_str(),
                                              busText(notification.actionLabel, false).c_str());
    } else if (r >= 0) {
        // The array is appended even when empty, because the call's signature has a fixed place
        // for it.
        r = sd_bus_message_append(call.m, "as", 0);
    }
    if (r >= 0) r = sd_bus_message_append(call.m, "a{sv}", 0);
    if (r >= 0) r = sd_bus_message_append(call.m, "i", int32_t{-1});
    const uint64_t left = usecLeft(deadline);
    if (r >= 0) r = left == 0 ? -ETIMEDOUT : sd_bus_call(bus_.get(), call.m, left, &error.e, &reply.m);
    if (r < 0) {
        // Made again for the next one: the bus or the service may be back by then.
        bus_.reset();
        listening_ = false;
        withActions_.clear();
        return unavailable("cannot show a notification: " + why(error.e, r));
    }
    uint32_t id = 0;
    // Without a usable id the notification still counts as shown, but its action cannot be
    // recognised later.
    if (withAction && sd_bus_message_read(reply.m, "u", &id) > 0 && id != 0) withActions_[id] = notification.action;
    return true;
}

// Returns once `wait` is over, no offered action is left, or the bus fails. With nothing offered
// it returns at once, so a caller cannot rely on it to pass the time.
void SessionBusNotifications::readActions(std::chrono::milliseconds wait,
                                          const std::function<void(const std::string&)>& chosen) {
    if (!bus_ || withActions_.empty()) {
        withActions_.clear();
        return;
    }
    const Deadline deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        Message message;
        const int r = sd_bus_process(bus_.get(), &message.m);
        if (r < 0) {
            // The bus went away: nothing more can be chosen on it.
            bus_.reset();
            listening_ = false;
            withActions_.clear();
            return;
        }
        if (message.m && sd_bus_message_is_signal(message.m, kInterface, "ActionInvoked") > 0) {
            uint32_t id = 0;
            const char* key = nullptr;
            if (sd_bus_message_read(message.m, "us", &id, &key) > 0 && key) {
                auto it = withActions_.find(id);
                // The signals may concern other programs' notifications, so both the id and the
                // key must match what show recorded.
                if (it != withActions_.end() && it->second == key) {
                    // Forgotten before the callback runs, so a repeated signal is not reported
                    // twice and no iterator is in use if the callback changes the map.
                    withActions_.erase(it);
                    chosen(key);
                }
            }
        } else if (message.m && sd_bus_message_is_signal(message.m, kInterface, "NotificationClosed") > 0) {
            uint32_t id = 0;
            // Closed without a choice, so there is nothing left to wait for. For an id that is not
            // recorded this does nothing.
            if (sd_bus_message_read(message.m, "u", &id) > 0) withActions_.erase(id);
        }
        if (withActions_.empty()) return;
        // Messages already received are drained before the deadline is looked at, so even a wait
        // of 0 picks up a choice that has arrived.
        if (r > 0) continue;
        const uint64_t left = usecLeft(deadline);
        if (left == 0) return;
        if (sd_bus_wait(bus_.get(), left) < 0) return;
    }
}

}  // namespace fp::host
