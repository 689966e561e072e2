// One operation of the client as its caller sees it: every exchange a thread starts while a
// scope lives on its stack can be cancelled through the scope's flag, and once one of them
// has waited out the server's silence (the idle time-out) the later ones fail at once with
// the same error instead of waiting again, so an operation made of several exchanges waits
// at most once. Scopes nest; the innermost applies. A scope belongs to the thread that made
// it; the cancellation flag may be set from any thread. `received`, when set, is told (on the
// scope's thread) how many reply bytes of the exchange in flight arrived so far.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace wendra {

class OperationScope {
public:
    explicit OperationScope(std::shared_ptr<const std::atomic<bool>> cancelled = nullptr);
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

    // The scope of this thread, or null outside any.
    static OperationScope* current();

    const std::shared_ptr<const std::atomic<bool>>& cancelled() const { return cancelled_; }
    bool waitedOut() const { return waitedOut_; }
    void setWaitedOut() { waitedOut_ = true; }
    const std::function<void(int64_t)>& received() const { return received_; }
    void setReceived(std::function<void(int64_t)> received) { received_ = std::move(received); }

private:
    const std::shared_ptr<const std::atomic<bool>> cancelled_;
    OperationScope* const outer_;
    bool waitedOut_ = false;
    std::function<void(int64_t)> received_;
};

}  // namespace wendra
