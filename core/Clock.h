// The clock seam: the system clock in production, a hand-driven one in tests. Implementations
// are thread-safe.
#pragma once

#include <chrono>
#include <memory>

namespace wendra {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() const = 0;
};

std::shared_ptr<Clock> systemClock();

}  // namespace wendra
