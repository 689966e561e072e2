/*
 * Backs the clock interface with the standard library's clocks through one stateless, shared
 * object.
 */
#include "platform/host/base/HostClock.h"

namespace fp::host {

namespace {

class SystemClock final : public HostClock {
public:
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }
    SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const HostClock> HostClock::system() {
    // Built on the first call; concurrent first callers wait for it, so no lock is needed.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace fp::host
