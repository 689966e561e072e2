// Asynchronous helpers over a provider's enumerators: a whole listing (following pages), one
// change page, the current anchor. Each calls `done` exactly once, from any thread, and keeps
// the enumerator alive until then. Plus Rendezvous, which lets a thread wait for such a
// result while it may be cancelled. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/Enumerator.h"
#include "framework/Expected.h"
#include "framework/ReplicatedExtension.h"

namespace fp::host {

struct ChangePage {
    std::vector<ItemPtr> updated;
    std::vector<ItemIdentifier> deleted;
    SyncAnchor anchor;
    bool moreComing = false;
};

void listContainer(ReplicatedExtension& extension, const ItemIdentifier& container,
                   std::function<void(Expected<std::vector<ItemPtr>>)> done);
void changesSince(ReplicatedExtension& extension, const SyncAnchor& anchor, std::function<void(Expected<ChangePage>)> done);
void currentAnchor(ReplicatedExtension& extension, std::function<void(std::optional<SyncAnchor>)> done);

// One result handed from a completion to a waiting thread. Shared by both sides.
template <class T>
class Rendezvous {
public:
    void set(T value) {
        {
            std::lock_guard lock(mutex_);
            if (value_) return;
            value_.emplace(std::move(value));
        }
        cv_.notify_all();
    }
    // The result, or absent once `cancelled` answers true (asked every 50 ms).
    std::optional<T> wait(const std::function<bool()>& cancelled) {
        std::unique_lock lock(mutex_);
        while (!value_) {
            if (cancelled && cancelled()) return std::nullopt;
            cv_.wait_for(lock, std::chrono::milliseconds(50));
        }
        return *value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<T> value_;
};

}  // namespace fp::host
