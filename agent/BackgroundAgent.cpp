#include "agent/BackgroundAgent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <utility>

#include <asio.hpp>

#include "agent/CursorWatcher.h"
#include "core/DriveShared.h"

namespace wendra {

std::optional<AgentLock> AgentLock::acquire(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    ::fchmod(fd, 0600);  // a file left by an older umask is narrowed too
    return AgentLock(fd);
}

AgentLock::AgentLock(AgentLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AgentLock& AgentLock::operator=(AgentLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

AgentLock::~AgentLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

class TickLoop {
public:
    TickLoop(CursorWatcher& watcher) : watcher_(watcher), pool_(kTickWorkers), timer_(io_), stop_(io_, SIGTERM, SIGINT) {}

    // Returns once a stop signal arrived; true when no tick is still running.
    bool run() {
        stop_.async_wait([this](const std::error_code&, int) {
            timer_.cancel();
            io_.stop();
        });
        timer_.expires_after(kTickInterval);
        arm();
        startTick();  // the first poll does not wait for the timer
        DriveShared::log("background agent running");
        // No Dock, menu bar or windows exist here, so there is no activation policy to set.
        io_.run();
        return running_.load() == 0;
    }

    void join() { pool_.join(); }

private:
    void arm() {
        timer_.async_wait([this](const std::error_code& ec) {
            if (ec) return;
            startTick();
            timer_.expires_at(timer_.expiry() + kTickInterval);
            arm();
        });
    }

    // Each firing gets its own task; a slow earlier tick does not hold it back.
    void startTick() {
        running_.fetch_add(1);
        asio::post(pool_, [this] {
            watcher_.tick();
            running_.fetch_sub(1);
        });
    }

    CursorWatcher& watcher_;
    std::atomic<int> running_{0};
    asio::io_context io_;
    asio::thread_pool pool_;
    asio::steady_timer timer_;
    asio::signal_set stop_;
};

}  // namespace

int runBackgroundAgent(DriveDomain& domain) {
    auto lock = AgentLock::acquire(DriveShared::container() / "agent.lock");
    if (!lock) return 0;
    try {
        if (DriveShared::loadConfig()) (void)domain.registerDomain();  // the agent runs on regardless
        CursorWatcher watcher(domain);
        TickLoop loop(watcher);
        if (loop.run()) {
            loop.join();
            return 0;
        }
        // A tick still waits for the server (up to a request's time-out); it holds nothing
        // that must be saved, so the process ends now instead of after it.
        std::_Exit(0);
    } catch (const std::exception& e) {
        DriveShared::log(std::string("background agent stopped: ") + e.what());
        return 1;
    }
}

}  // namespace wendra
