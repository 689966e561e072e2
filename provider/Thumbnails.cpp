// Server-made thumbnails, at most four fetches of a batch in flight, each handed to the host as
// soon as it arrives.
//
// A batch's coordinator runs on the interactive pool and its fetches on threads of their own,
// which the coordinator joins before it returns: no fetch ever waits for a pool worker, and the
// pool's shutdown still waits for every fetch. So that thumbnails never take the whole pool
// from listings, at most kBatchesAtOnce coordinators run per extension; later batches wait in
// line and are run by the coordinators as they free up.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "provider/DriveID.h"
#include "provider/ErrorMapping.h"
#include "provider/FileProviderExtension.h"
#include "provider/ThumbnailFetch.h"

namespace wendra {

namespace {

constexpr size_t kFetchesPerBatch = 4;
constexpr size_t kBatchesAtOnce = 4;

struct Batch {
    std::vector<fp::ItemIdentifier> identifiers;
    int64_t pixels = 1;
    fp::ThumbnailProviding::PerThumbnailCompletion perThumbnail;
    std::function<void(fp::Expected<void>)> completion;
    std::shared_ptr<fp::Progress> progress;
};

void reportItem(Batch& batch, const fp::ItemIdentifier& identifier, ThumbnailResult result) {
    batch.perThumbnail(identifier, std::move(result.image), std::move(result.error));
    batch.progress->setCompletedUnitCount(batch.progress->completedUnitCount() + 1);
}

void reportNothing(Batch& batch, fp::Expected<void> final) {
    for (const auto& identifier : batch.identifiers) reportItem(batch, identifier, {});
    batch.completion(std::move(final));
}

void runBatch(ExtensionContext& context, Batch& batch) {
    auto client = context.client();
    if (!client) {
        reportNothing(batch, {});
        return;
    }
    DriveAPI& api = **client;

    struct Finished {
        size_t index;
        ThumbnailResult result;
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Finished> finished;
    std::map<size_t, std::thread> running;

    auto fetch = [&](size_t index) {
        ThumbnailResult result = thumbnail(batch.identifiers[index], batch.pixels, api);
        {
            std::lock_guard lock(mutex);
            finished.push_back({index, std::move(result)});
        }
        arrived.notify_one();
    };

    size_t next = 0;
    bool stopped = false;
    for (;;) {
        while (!stopped && next < batch.identifiers.size() && running.size() < kFetchesPerBatch) {
            if (batch.progress->isCancelled()) {
                stopped = true;
                break;
            }
            const size_t index = next++;
            try {
                running.emplace(index, std::thread(fetch, index));
            } catch (const std::system_error&) {
                // No thread to spare: this one fetch runs on the coordinator instead.
                running.emplace(index, std::thread());
                fetch(index);
            }
        }
        if (running.empty()) break;
        Finished done;
        {
            std::unique_lock lock(mutex);
            arrived.wait(lock, [&] { return !finished.empty(); });
            done = std::move(finished.front());
            finished.pop_front();
        }
        auto thread = running.find(done.index);
        if (thread->second.joinable()) thread->second.join();
        running.erase(thread);
        reportItem(batch, batch.identifiers[done.index], std::move(done.result));
    }
    batch.completion(batch.progress->isCancelled() ? fp::Expected<void>(fp::userCancelledError()) : fp::Expected<void>());
}

struct Lane {
    size_t coordinators = 0;
    std::deque<Batch> waiting;
};

// Keyed by the extension's context; an entry lives only while one of its coordinators runs,
// and each holds the context, so a key is never reused while present. Never destroyed, so a
// coordinator still running at process exit never meets a destroyed table.
struct Lanes {
    std::mutex mutex;
    std::map<const ExtensionContext*, Lane> byContext;
};
Lanes& lanes() {
    static Lanes* table = new Lanes;
    return *table;
}

void schedule(const std::shared_ptr<ExtensionContext>& context, Batch batch) {
    {
        std::lock_guard lock(lanes().mutex);
        Lane& lane = lanes().byContext[context.get()];
        if (lane.coordinators >= kBatchesAtOnce) {
            lane.waiting.push_back(std::move(batch));
            return;
        }
        ++lane.coordinators;
    }
    auto first = std::make_shared<Batch>(std::move(batch));
    auto coordinator = [context, first] {
        Batch current = std::move(*first);
        for (;;) {
            runBatch(*context, current);
            std::lock_guard lock(lanes().mutex);
            Lane& lane = lanes().byContext[context.get()];
            if (lane.waiting.empty()) {
                if (--lane.coordinators == 0) lanes().byContext.erase(context.get());
                return;
            }
            current = std::move(lane.waiting.front());
            lane.waiting.pop_front();
        }
    };
    if (context->runInteractive(std::move(coordinator))) return;
    {
        std::lock_guard lock(lanes().mutex);
        Lane& lane = lanes().byContext[context.get()];
        if (--lane.coordinators == 0 && lane.waiting.empty()) lanes().byContext.erase(context.get());
    }
    // The extension is shutting down.
    reportNothing(*first, fpError(DriveAPIError::notConfigured()));
}

}  // namespace

int64_t thumbnailPixels(fp::Size requestedSize) {
    constexpr double kLargest = 2147483648.0;
    const double width = std::isnan(requestedSize.width) ? 0.0 : requestedSize.width;
    const double height = std::isnan(requestedSize.height) ? 0.0 : requestedSize.height;
    const double side = std::ceil(std::clamp(std::max(width, height), 0.0, kLargest));
    return side < 2 ? 1 : static_cast<int64_t>(side);
}

ThumbnailResult thumbnail(const fp::ItemIdentifier& identifier, int64_t pixels, DriveAPI& api) {
    const auto parsed = DriveID::parse(identifier);
    if (!parsed || parsed->type != "file") return {};
    // No version: the server renders the file as it is now.
    auto image = api.thumbnail(parsed->id, std::nullopt, pixels);
    if (image) return {std::move(*image), std::nullopt};
    const auto* failure = image.error().as<DriveAPIError>();
    if (failure && failure->kind == DriveAPIError::Kind::network) return {std::nullopt, fp::serverUnreachableError()};
    return {};
}

std::shared_ptr<fp::Progress> FileProviderExtension::fetchThumbnails(
    std::vector<fp::ItemIdentifier> itemIdentifiers, fp::Size requestedSize, PerThumbnailCompletion perThumbnail,
    std::function<void(fp::Expected<void>)> completion) {
    auto progress = fp::Progress::make(static_cast<int64_t>(itemIdentifiers.size()));
    schedule(context_, Batch{std::move(itemIdentifiers), thumbnailPixels(requestedSize), std::move(perThumbnail),
                             std::move(completion), progress});
    return progress;
}

}  // namespace wendra
