// Connection: whether one domain's provider can be reached as the host last found it: online,
// offline (the server or the network is away: "Can't reach Wendra (...)") or sign-in needed
// (the account was refused), since when, in the provider's own words, and when the host asks
// again. Every provider call of the host reports its outcome here; the change queue sends
// nothing while sign-in is needed, and the change feed is run as a probe when the next try is
// due, so the domain comes back by itself once the server answers or a new token is stored.
// The rules are pure functions (ConnectionRules), the object only keeps the state.
// Thread-safe; shared by the domain's DomainSync, ChangeQueue and status file. Listeners are
// called with no lock held, on the thread whose call changed the state; they must return at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/Error.h"
#include "platform/host/base/Mutex.h"

namespace fp::host {

enum class Reachability { online, offline, signInNeeded };

// The name status.json gives a state: "online", "offline", "signInNeeded".
const char* reachabilityName(Reachability r);

struct ConnectionState {
    Reachability state = Reachability::online;
    std::optional<int64_t> sinceMs;  // wall time it entered the state; absent online until first reached
    std::optional<std::string> reason;  // the provider's words for the last failure (not online)
    std::optional<std::string> errorDomain;  // ...and its code, kept beside the words
    std::optional<int64_t> errorCode;
    int failures = 0;                 // failed calls in a row, for the probe's backoff
    std::optional<int64_t> nextTryMs;  // when the host asks the provider again (not online)
    bool operator==(const ConnectionState&) const = default;
};

namespace ConnectionRules {
// How soon an offline domain is probed again after `failures` failures in a row: 2 s,
// doubling, up to a minute. A domain that needs sign-in is probed once a minute (a token stored
// meanwhile is noticed sooner: storing one signals the host).
std::chrono::milliseconds probeDelay(Reachability state, int failures);
// A call the provider answered.
[[nodiscard]] ConnectionState reached(const ConnectionState& s, int64_t nowMs);
// A call that failed with `error`: offline for an unreachable provider, sign-in needed for a
// refused account; any other error says nothing of the connection (the state is unchanged).
[[nodiscard]] ConnectionState failed(const ConnectionState& s, const Error& error, int64_t nowMs);
// Whether `error` is the account being refused (sign in again).
bool signInError(const Error& error);
bool offlineError(const Error& error);
}  // namespace ConnectionRules

class Connection {
public:
    using Listener = std::function<void(const ConnectionState& before, const ConnectionState& now)>;
    using Now = std::function<int64_t()>;  // wall ms

    explicit Connection(Now now) : now_(std::move(now)) {}

    void reached();
    void failed(const Error& error);
    ConnectionState state() const;
    // Local changes wait (nothing is sent) while sign-in is needed.
    bool holdsChanges() const;
    // How long until a probe is due (zero: now); absent when online.
    std::optional<std::chrono::milliseconds> probeDueIn() const;
    // A probe was started now: the next one is not due before its delay (it may fail silently,
    // as when the provider answers nothing).
    void probing();
    void addListener(Listener listener);

private:
    void update(const std::function<ConnectionState(const ConnectionState&, int64_t)>& rule) FP_EXCLUDES(mutex_);

    const Now now_;
    mutable Mutex mutex_;  // a leaf: listeners are called without it
    ConnectionState state_ FP_GUARDED_BY(mutex_);
    std::vector<Listener> listeners_ FP_GUARDED_BY(mutex_);
};

}  // namespace fp::host
