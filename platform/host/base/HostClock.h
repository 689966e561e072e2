// HostClock: the time the host goes by, handed to the parts of one domain's host where the
// host is built, so that tests can drive it. Wall time is what the replica stores (creation
// times, listing ages, when a held-back change may go: all compared across restarts); steady
// time measures spans within one run (a file written moments ago, a stop waited on).
// Implementations are thread-safe; shared by every part of the host that reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>

namespace fp::host {

class HostClock {
public:
    using WallTime = std::chrono::system_clock::time_point;
    using SteadyTime = std::chrono::steady_clock::time_point;

    virtual ~HostClock() = default;
    virtual WallTime wallNow() const = 0;
    virtual SteadyTime steadyNow() const = 0;

    // The system's clocks.
    static std::shared_ptr<const HostClock> system();
};

// The replica's integer time columns, each in the unit its name gives.
inline int64_t secondsSinceEpoch(HostClock::WallTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
inline int64_t millisecondsSinceEpoch(HostClock::WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
inline int64_t nanosecondsSinceEpoch(HostClock::WallTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
// The same as a file's time; before 1970 too (its nanoseconds are never negative).
inline timespec timespecOfNanoseconds(int64_t ns) {
    const int64_t rest = ((ns % 1000000000) + 1000000000) % 1000000000;
    return timespec{static_cast<time_t>((ns - rest) / 1000000000), static_cast<long>(rest)};
}
inline int64_t nanosecondsOf(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

}  // namespace fp::host
