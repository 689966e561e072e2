// TaskPool: a fixed set of worker threads running queued tasks in no particular order.
// submit() is thread-safe. shutdown() (also run by the destructor) stops accepting, runs every
// task already queued, and joins the workers; it must not be called from one of them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wendra {

class TaskPool {
public:
    explicit TaskPool(size_t threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // False (and the task is dropped unrun) once shutdown has begun; the caller then answers
    // its own callback.
    [[nodiscard]] bool submit(std::function<void()> task);
    void shutdown();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace wendra
