// A bounded wait for work that may never end (a walk going round a loop, a request stuck
// behind it): the test fails instead of hanging. The stuck thread cannot be stopped, so the
// test binary ends right there. Not thread-safe; one call at a time.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace fp::hosttest {

template <class F>
void finishes(const char* what, F work, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done, work]() mutable {
        work();
        done->set_value();
    }).detach();
    if (finished.wait_for(limit) == std::future_status::ready) return;
    ADD_FAILURE() << what << " never finished";
    std::fflush(stdout);
    std::_Exit(1);
}

}  // namespace fp::hosttest
