// A switch for a ScriptedServer's handlers: until it is thrown they answer as scripted; after
// it, every request is taken and held without an answer (a server that accepts and never
// answers) until release(), which the test calls before the server goes. Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ScriptedServer.h"

namespace wendra::test {

class Silence {
public:
    ~Silence() { release(); }

    // `reply` while the server still answers.
    ScriptedServer::Handler answer(Reply reply) {
        return [this, reply](const RecordedRequest& request) {
            std::unique_lock lock(mutex_);
            if (!silent_) return reply;
            held_.push_back(request.path);
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
            return Reply{503, "{}"};
        };
    }
    void begin() {
        std::lock_guard lock(mutex_);
        silent_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // The paths of the requests held so far, in arrival order.
    std::vector<std::string> held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool silent_ = false;
    bool released_ = false;
    std::vector<std::string> held_;
};

}  // namespace wendra::test
