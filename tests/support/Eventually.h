// A bounded wait for a condition another thread makes true: polls it until it holds, and
// gives up after a limit generous enough that running out means a hang. Stateless; any thread.
#pragma once

#include <chrono>
#include <thread>

#include "tests/support/Constants.h"

namespace wendra::test {

// True once `condition` holds; false when it still does not after `limit`.
template <class F>
bool eventually(F&& condition, std::chrono::milliseconds limit = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace wendra::test
