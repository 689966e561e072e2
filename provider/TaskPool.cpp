/*
 * Workers started by the constructor loop in work(), asleep until a task arrives or shutdown()
 * sets stopping_. One mutex guards the queue and that flag. It is released before a task runs, so
 * tasks run in parallel and may submit more work.
 */
#include "provider/TaskPool.h"

namespace wendra {

TaskPool::TaskPool(size_t threads) {
    // With zero workers, submit() would accept tasks that nothing ever runs.
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

TaskPool::~TaskPool() { shutdown(); }

bool TaskPool::submit(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return true;
}

void TaskPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void TaskPool::work() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Queued work still runs after shutdown begins, so every callback is answered.
            if (queue_.empty()) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

}  // namespace wendra
