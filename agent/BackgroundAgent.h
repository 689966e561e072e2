// The per-user background agent: one instance per user (agent.lock), the domain registered
// at start, and the cursor watcher ticking on a repeating timer until SIGTERM or SIGINT.
// The event loop runs on the calling thread; ticks run on a small worker pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "agent/DriveDomain.h"

namespace wendra {

inline constexpr std::chrono::seconds kTickInterval{10};
// Ticks overlap only when a request outlasts the interval, so two workers are plenty.
inline constexpr std::size_t kTickWorkers = 2;

// Owns the open, exclusively locked agent.lock; the lock lasts as long as the object.
class AgentLock {
public:
    // Absent when the file cannot be opened or another process holds the lock.
    static std::optional<AgentLock> acquire(const std::filesystem::path& path);

    AgentLock(AgentLock&& other) noexcept;
    AgentLock& operator=(AgentLock&& other) noexcept;
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;
    ~AgentLock();

private:
    explicit AgentLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Runs the background agent; returns the process's exit code. A second agent returns 0 at
// once without printing or logging anything.
int runBackgroundAgent(DriveDomain& domain);

}  // namespace wendra
