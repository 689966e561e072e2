// The provider's calls as the host makes them. Asynchronous helpers over its enumerators: a
// whole listing (following pages, each batch of items handed over as it arrives), one change
// page, the current anchor; each calls `done` exactly once, from any thread, and keeps the
// enumerator alive until then. Rendezvous, which lets a thread wait for such a result,
// bounded and cancellable. BlockingCalls, the calls the change queue waits for, with one
// cancellation rule. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/framework/Enumerator.h"
#include "platform/framework/Expected.h"
#include "platform/framework/ReplicatedExtension.h"
#include "platform/host/base/Mutex.h"

namespace fp::host {

struct ChangePage {
    std::vector<ItemPtr> updated;
    std::vector<ItemIdentifier> deleted;
    SyncAnchor anchor;
    bool moreComing = false;
};

// Takes one batch of a listing as the provider reports it; an error ends the listing with it.
using ListingBatch = std::function<Expected<void>(std::vector<ItemPtr>)>;
// Ends a listing at once with the error: `done` gets it now, the enumerator is invalidated and
// whatever the provider still reports is ignored. Any thread, any number of times.
using StopListing = std::function<void(Error)>;

// `done` gets nothing once every batch of the listing was taken, else the error.
StopListing listContainer(ReplicatedExtension& extension, const ItemIdentifier& container, ListingBatch batch,
                          std::function<void(std::optional<Error>)> done);
void changesSince(ReplicatedExtension& extension, const SyncAnchor& anchor, std::function<void(Expected<ChangePage>)> done);
void currentAnchor(ReplicatedExtension& extension, std::function<void(std::optional<SyncAnchor>)> done);

// One result handed from a completion to a waiting thread. Shared by both sides.
template <class T>
class Rendezvous {
public:
    void set(T value) {
        {
            MutexLock lock(mutex_);
            if (value_) return;
            value_.emplace(std::move(value));
        }
        cv_.notify_all();
    }
    // The result, or absent once `cancelled` answers true (asked every 50 ms).
    std::optional<T> wait(const std::function<bool()>& cancelled) {
        bool timedOut = false;
        return waitUntil(std::chrono::steady_clock::time_point::max(), cancelled, timedOut);
    }
    // The same, giving up at `deadline` too (then `timedOut` is set).
    std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& cancelled,
                               bool& timedOut) {
        MutexLock lock(mutex_);
        while (!value_) {
            if (cancelled && cancelled()) return std::nullopt;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                timedOut = true;
                return std::nullopt;
            }
            cv_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(50), deadline - now));
        }
        return *value_;
    }

private:
    Mutex mutex_;
    std::condition_variable_any cv_;
    std::optional<T> value_ FP_GUARDED_BY(mutex_);
};

// The provider's calls the change queue makes, each waited for on the calling thread. One
// cancellation rule for all of them: a call is abandoned once `abandoned` answers true (asked
// every 50 ms); it then returns nothing, and the provider's answer, when it comes, is dropped.
// Thread-safe; the extension must outlive it.
class BlockingCalls {
public:
    // The provider's answer to a creation or modification.
    struct ChangeAnswer {
        ItemPtr item;
        bool fetchContent = false;
        std::optional<Error> error;
    };

    BlockingCalls(ReplicatedExtension& extension, std::function<bool()> abandoned)
        : extension_(extension), abandoned_(std::move(abandoned)) {}

    // `digests` of the contents, when the host took them as the file was written. `started`
    // is handed the call's progress as soon as the provider returns it.
    using Started = std::function<void(std::shared_ptr<Progress>)>;
    std::optional<ChangeAnswer> createItem(ItemPtr item, ItemFields fields, std::optional<std::filesystem::path> contents,
                                           std::optional<ContentDigests> digests = std::nullopt,
                                           const Started& started = nullptr);
    std::optional<ChangeAnswer> modifyItem(ItemPtr item, ItemVersion base, ItemFields fields,
                                           std::optional<std::filesystem::path> contents,
                                           std::optional<ContentDigests> digests = std::nullopt,
                                           const Started& started = nullptr);
    // A recursive deletion.
    std::optional<Expected<void>> deleteItem(const ItemIdentifier& identifier, ItemVersion base);
    // The provider's record of an item.
    std::optional<Expected<ItemPtr>> item(const ItemIdentifier& identifier);
    // A whole listing, each batch handed to `batch` as it arrives.
    std::optional<Expected<void>> list(const ItemIdentifier& container, ListingBatch batch);

private:
    ReplicatedExtension& extension_;
    const std::function<bool()> abandoned_;
};

}  // namespace fp::host
