/*
 * Turns the outcomes of provider calls into a connection state and a probe schedule. reached() and
 * failed() each hand a pure rule to update(), which applies it to the guarded state, stores the
 * result and then calls the listeners with the state before and after. An error that is neither a
 * refused account nor an unreachable server leaves the state as it was. probeDueIn() and probing()
 * work on the same nextTryMs that a failure sets.
 */
#include "platform/host/queue/rules/Connection.h"

#include <algorithm>

namespace fp::host {

const char* reachabilityName(Reachability r) {
    switch (r) {
    case Reachability::online: return "online";
    case Reachability::offline: return "offline";
    case Reachability::signInNeeded: return "signInNeeded";
    }
    return "online";
}

namespace ConnectionRules {

namespace {
constexpr std::chrono::milliseconds kFirstProbe{2000};
constexpr std::chrono::milliseconds kMaxProbe{60000};
constexpr std::chrono::milliseconds kSignInProbe{60000};
}  // namespace

bool signInError(const Error& error) {
    return error.is(kFileProviderErrorDomain, FileProviderErrorCode::notAuthenticated);
}

bool offlineError(const Error& error) {
    return error.is(kFileProviderErrorDomain, FileProviderErrorCode::serverUnreachable);
}

std::chrono::milliseconds probeDelay(Reachability state, int failures) {
    if (state == Reachability::signInNeeded) return kSignInProbe;
    // One failure gives no doubling, so 2 s; three give two, so 8 s; six would give 64 s and are
    // cut to 60 s. The clamp keeps the shift in range for a count of zero or a very large one.
    const int doublings = std::clamp(failures - 1, 0, 16);
    return std::min(kMaxProbe, kFirstProbe * (int64_t{1} << doublings));
}

ConnectionState reached(const ConnectionState& s, int64_t nowMs) {
    // Returned unchanged so that update() sees equal states and calls no listener. The first
    // success has no sinceMs yet and goes on to set it.
    if (s.state == Reachability::online && s.sinceMs) return s;
    // Starting from a fresh state drops the reason, the error code, the failure count and the next
    // try together.
    ConnectionState next;
    next.sinceMs = nowMs;
    return next;
}

ConnectionState failed(const ConnectionState& s, const Error& error, int64_t nowMs) {
    Reachability state;
    if (signInError(error)) state = Reachability::signInNeeded;
    else if (offlineError(error)) state = Reachability::offline;
    else return s;
    ConnectionState next = s;
    // Sign-in needed is not left for "offline": the account stays refused until it is
    // answered, whatever the network does meanwhile.
    if (s.state == Reachability::signInNeeded && state == Reachability::offline) state = Reachability::signInNeeded;
    // A change of state restarts the count, and with it the backoff; a repeat keeps sinceMs and
    // lets the delay grow.
    if (next.state != state) {
        next.state = state;
        next.sinceMs = nowMs;
        next.failures = 0;
    }
    if (state == Reachability::signInNeeded && !signInError(error)) {
        // The words of the refusal stay; only the next try moves.
    } else {
        next.reason = error.localizedDescription();
        next.errorDomain = error.domain;
        next.errorCode = error.code;
    }
    next.failures = std::min(next.failures + 1, 1 << 20);
    next.nextTryMs = nowMs + probeDelay(state, next.failures).count();
    return next;
}

}  // namespace ConnectionRules

void Connection::reached() {
    update([](const ConnectionState& s, int64_t now) { return ConnectionRules::reached(s, now); });
}

void Connection::failed(const Error& error) {
    update([&](const ConnectionState& s, int64_t now) { return ConnectionRules::failed(s, error, now); });
}

void Connection::update(const std::function<ConnectionState(const ConnectionState&, int64_t)>& rule) {
    ConnectionState before;
    ConnectionState next;
    std::vector<Listener> listeners;
    {
        // One rule at a time: two outcomes arriving together are both taken into account.
        MutexLock lock(mutex_);
        next = rule(state_, now_());
        // A repeated failure normally moves the count and the next try, so listeners hear of it
        // even while the reachability stays the same.
        if (state_ == next) return;
        before = state_;
        state_ = next;
        // Copied under the lock so that the calls below run without it: a listener can then call
        // state() or addListener() here.
        listeners = listeners_;
    }
    for (const auto& listener : listeners) listener(before, next);
}

ConnectionState Connection::state() const {
    MutexLock lock(mutex_);
    return state_;
}

bool Connection::holdsChanges() const {
    MutexLock lock(mutex_);
    return state_.state == Reachability::signInNeeded;
}

std::optional<std::chrono::milliseconds> Connection::probeDueIn() const {
    MutexLock lock(mutex_);
    if (state_.state == Reachability::online || !state_.nextTryMs) return std::nullopt;
    return std::chrono::milliseconds(std::max<int64_t>(0, *state_.nextTryMs - now_()));
}

void Connection::probing() {
    MutexLock lock(mutex_);
    if (state_.state == Reachability::online) return;
    // Moves the schedule alone: no failure is counted and no listener is called. Offline after two
    // failures, the next try is 4 s from now.
    state_.nextTryMs = now_() + ConnectionRules::probeDelay(state_.state, state_.failures).count();
}

void Connection::addListener(Listener listener) {
    MutexLock lock(mutex_);
    listeners_.push_back(std::move(listener));
}

}  // namespace fp::host
