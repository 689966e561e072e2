// ArrivingContents: one fetch of a file's contents as the host sees it while it runs. The
// provider tells it where the bytes land and how many are in (FetchObserver); the host tells
// it how the fetch ended. Openers wait for the bytes to start landing or for the end; readers
// wait for the range they read. The end of the file is held back until the fetch succeeded
// (the provider verified the bytes), so a reader never reaches end-of-file on bytes nobody
// vouched for; once the fetch failed, every read fails.
// Thread-safe; shared by the fetch, its provider and every handle reading it. It owns one
// read-only descriptor of the landing file, closed with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/framework/FetchObserver.h"
#include "platform/host/base/Mutex.h"

namespace fp::host {

class ArrivingContents final : public FetchObserver {
public:
    using GaveUp = std::function<bool()>;
    // What waitUntil answers when the bytes of `version` are landing (an outcome is an errno).
    static constexpr int kLanding = -1;

    ArrivingContents() = default;
    ~ArrivingContents() override;
    ArrivingContents(const ArrivingContents&) = delete;
    ArrivingContents& operator=(const ArrivingContents&) = delete;

    // FetchObserver
    void arriving(const std::filesystem::path& location, ItemPtr item) override;
    void written(int64_t bytes) override;

    // The fetch ended: 0 when the contents were verified and kept, else an errno. Wakes all.
    void finish(int outcome);

    // The outcome of the fetch, or kLanding once bytes of content version `version` (when
    // given) land and can be read, or absent when `gaveUp` answers true (asked every 50 ms) or at `deadline`
    // (then `timedOut` is set).
    std::optional<int> waitUntil(std::chrono::steady_clock::time_point deadline, const std::optional<std::string>& version,
                                 const GaveUp& gaveUp, bool& timedOut);
    // 0 once the bytes before `end` can be read; EIO when the fetch failed; EINTR when
    // `gaveUp`; ETIMEDOUT when no byte arrived for `silence`.
    int waitReadable(int64_t end, const GaveUp& gaveUp, std::chrono::milliseconds silence);

    // A new descriptor of the landing file, or -errno. Only after waitUntil answered kLanding.
    int openReader() const;
    bool landed() const;
    // How many bytes the provider wrote so far.
    int64_t arrivedBytes() const;

private:
    mutable Mutex mutex_;  // guards every field below
    std::condition_variable_any cv_;
    int fd_ FP_GUARDED_BY(mutex_) = -1;  // the landing file, read-only
    std::string version_ FP_GUARDED_BY(mutex_);
    int64_t size_ FP_GUARDED_BY(mutex_) = 0;
    int64_t written_ FP_GUARDED_BY(mutex_) = 0;
    std::optional<int> outcome_ FP_GUARDED_BY(mutex_);
    std::multiset<int64_t> readersWaitingFor_ FP_GUARDED_BY(mutex_);  // the ends of the ranges readers wait for
};

}  // namespace fp::host
