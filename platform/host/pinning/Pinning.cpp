/*
 * Keeps the contents below pinned items on this device. One worker thread sleeps until it is woken
 * or a retry is due, then makes a pass that lists folders and downloads files until the replica
 * names nothing it has not tried yet. The public requests change pins or free contents on the
 * caller's thread and wake the worker, which alone writes the status file. The two sides meet in
 * the replica and in a few fields under mutex_, which is released before any call to the replica
 * or DomainSync, since a pass takes it again itself.
 */
#include "platform/host/pinning/Pinning.h"

#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/host/base/HostLog.h"
#include "platform/manager/FileOps.h"
#include "platform/manager/ManagerErrors.h"

namespace fp::host {

namespace {

// Failures the status file names, at the most (the count is always complete).
constexpr size_t kMaxFailuresListed = 200;

// File names need not be valid UTF-8, and dump() would throw on such a path by default; here the
// bad bytes are replaced instead.
std::string compact(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string shown(const std::string& relativePath) { return relativePath.empty() ? "the domain's root" : relativePath; }

}  // namespace

std::shared_ptr<Pinning> Pinning::start(std::shared_ptr<DomainSync> sync, std::filesystem::path statusPath,
                                        PinningOptions options) {
    std::shared_ptr<Pinning> pinning(new Pinning(std::move(sync), std::move(statusPath), options));
    // The callback must not own the Pinning: Pinning shares the DomainSync, so an owning pointer
    // held there would close a cycle and the destructor would not run.
    std::weak_ptr<Pinning> weak = pinning;
    pinning->sync_->setArrivals([weak] {
        if (auto p = weak.lock()) p->wake();
    });
    // A raw pointer is enough, because the destructor joins the worker before any field goes away.
    pinning->worker_ = std::thread([p = pinning.get()] { p->run(); });
    return pinning;
}

Pinning::~Pinning() { stop(); }

void Pinning::stop() {
    {
        MutexLock lock(mutex_);
        // Set under the lock, so that the worker cannot check its condition, miss the change and
        // then go to sleep.
        stopping_ = true;
        cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
}

// Takes mutex_, so it must not be called with the lock held; run() reads stopping_ directly for
// that reason.
bool Pinning::stopping() {
    MutexLock lock(mutex_);
    return stopping_;
}

// wanted_ is a flag and not a count: ten wakes during one pass lead to a single further pass.
void Pinning::wake() {
    MutexLock lock(mutex_);
    wanted_ = true;
    cv_.notify_all();
}

void Pinning::run() {
    MutexLock lock(mutex_);
    while (!stopping_) {
        // Failures wait for something to arrive, or for the retry interval.
        const bool woken = cv_.wait_for(lock, options_.retryInterval, [this]() FP_REQUIRES(mutex_) { return stopping_ || wanted_; });
        if (stopping_) break;
        // The interval ran out with no failure to retry, so there is no reason to query the
        // replica.
        if (!woken && failures_.empty()) continue;
        // Cleared before the pass, not after: a wake that comes while catchUp() runs sets it again
        // and gets a pass of its own.
        wanted_ = false;
        failures_.clear();
        lock.unlock();
        catchUp();
        lock.lock();
    }
}

// Works in rounds, each with a fresh list from the replica. With one unlisted folder holding two
// files, round one counts 1 and lists it, round two counts 2 and downloads them, and round three
// counts 0 and ends the pass.
void Pinning::catchUp() {
    Replica& replica = sync_->replica();
    const DomainSync::Cancelled cancelled = [this] { return stopping(); };
    // Each item is tried once a pass; a listing brings children, so the pass looks again
    // until nothing new is left.
    std::set<int64_t> tried;
    int64_t downloaded = 0;
    bool announced = false;
    // While syncing is paused nothing is fetched; resuming wakes this again.
    while (!stopping() && !sync_->paused()) {
        const auto work = replica.pinnedWork();
        int64_t waiting = 0;
        for (int64_t id : work.unlistedFolders) waiting += tried.count(id) ? 0 : 1;
        for (int64_t id : work.missingFiles) waiting += tried.count(id) ? 0 : 1;
        // Items that failed are still in the work but also in `tried`, so they count as 0 here;
        // otherwise one lasting failure would keep the pass going for ever.
        if (waiting == 0) break;
        if (!announced) {
            hostLog(sync_->domain(), "keeping pinned items on this device: " + std::to_string(waiting) + " to fetch");
            announced = true;
        }
        writeStatus(waiting);
        const auto fail = [&](int64_t id, const std::string& why) {
            MutexLock lock(mutex_);
            failures_[id] = why;
        };
        for (int64_t id : work.unlistedFolders) {
            // The insert both checks and marks the item. Stopping is tested first, and an error
            // that comes while stopping is not recorded as a failure.
            if (stopping() || !tried.insert(id).second) continue;
            if (const int err = sync_->ensureListed(id, cancelled); err && !stopping())
                fail(id, std::string("cannot list the folder: ") + std::strerror(err));
        }
        for (int64_t id : work.missingFiles) {
            if (stopping() || !tried.insert(id).second) continue;
            // The work list is a snapshot, and earlier downloads may have taken long: an item gone
            // since then is passed over without counting as a failure.
            const auto node = replica.node(id);
            if (!node) continue;
            DomainSync::Opened opened;
            if (const int err = sync_->openContents(*node, cancelled, opened)) {
                if (!stopping()) fail(id, std::string("cannot download: ") + std::strerror(err));
                continue;
            }
            // Opening was only the way to have the contents fetched, so the descriptor is given
            // back at once.
            sync_->closeContents(id, opened.fd);
            ++downloaded;
        }
    }
    size_t failed;
    {
        MutexLock lock(mutex_);
        failed = failures_.size();
    }
    if (announced) {
        std::string line = "pinned items: " + std::to_string(downloaded) + " fetched";
        if (failed) line += ", " + std::to_string(failed) + " failed (tried again when the provider reports changes, or in " +
                            std::to_string(options_.retryInterval.count() / 1000) + " s)";
        hostLog(sync_->domain(), line);
    }
    // Written even when nothing was fetched, since unpin() relies on this pass to update the list
    // of pins.
    writeStatus(0);
}

void Pinning::writeStatus(int64_t waiting) {
    Replica& replica = sync_->replica();
    std::map<int64_t, std::string> failures;
    {
        MutexLock lock(mutex_);
        // Copied, so that the lock is not held during the path lookups below.
        failures = failures_;
    }
    nlohmann::json pinned = nlohmann::json::array();
    for (int64_t id : replica.pins())
        if (auto path = replica.path(id)) pinned.push_back(*path);
    nlohmann::json failed = nlohmann::json::array();
    for (const auto& [id, why] : failures) {
        // With 250 failures, 200 are listed while failedCount still says 250.
        if (failed.size() == kMaxFailuresListed) break;
        nlohmann::json entry = {{"reason", why}};
        if (auto path = replica.path(id)) entry["path"] = *path;
        failed.push_back(std::move(entry));
    }
    const nlohmann::json j = {{"pinned", std::move(pinned)}, {"waiting", waiting},
                              {"failedCount", static_cast<int64_t>(failures.size())}, {"failed", std::move(failed)}};
    // It only shows the replica's state. A pass runs whenever anything arrives, and most change
    // nothing of it: the file is replaced only when what it says changes.
    std::string text = compact(j) + "\n";
    // The first status is written in any case: writtenStatus_ starts empty, while the text ends in
    // a newline. After a failed write it keeps its old value, so the next call tries again.
    if (text == writtenStatus_) return;
    if (auto written = detail::replaceFileAtomically(statusPath_.string(), text, detail::Durability::forReadersOnly); !written)
        hostLog(sync_->domain(), "cannot write the pinning status: " + written.error().localizedDescription());
    else
        writtenStatus_ = std::move(text);
}

Expected<Node> Pinning::resolve(const std::string& relativePath) {
    auto node = sync_->replica().nodeAtPath(relativePath);
    if (!node) return noSuchItemError("No item " + shown(relativePath) + " in domain " + sync_->domain() + ".");
    return *node;
}

// Returns nothing when the item may be unpinned or freed, else the error to hand to the requester,
// ending in `advice`.
std::optional<Error> Pinning::pinnedAbove(const Node& node, const std::string& relativePath, const char* advice) {
    if (node.parentId == 0) return std::nullopt;
    // The item's own pin is not one above it: the walk starts at its folder.
    Replica& replica = sync_->replica();
    const auto above = replica.pinnedAncestor(node.parentId);
    if (!above) return std::nullopt;
    const auto path = replica.path(*above);
    return invalidValueError(shown(relativePath) + " is kept on this device because " +
                             (path ? shown(*path) : std::string("a folder above it")) + " is pinned; " + advice);
}

Expected<std::string> Pinning::pin(const std::string& relativePath) {
    auto node = resolve(relativePath);
    if (!node) return std::move(node).takeError();
    if (auto pinned = sync_->replica().pin(node->localId); !pinned) return std::move(pinned).takeError();
    hostLog(sync_->domain(), "pinned " + shown(relativePath));
    wake();
    // Counts what all pins lack, not just this one, and the worker, already woken, may have
    // fetched some of it.
    const auto work = sync_->replica().pinnedWork();
    return compact({{"pinned", relativePath},
                    {"waiting", static_cast<int64_t>(work.unlistedFolders.size() + work.missingFiles.size())}});
}

Expected<std::string> Pinning::unpin(const std::string& relativePath) {
    auto node = resolve(relativePath);
    if (!node) return std::move(node).takeError();
    Replica& replica = sync_->replica();
    if (auto refused = pinnedAbove(*node, relativePath, "unpin that instead.")) return *refused;
    auto removed = replica.unpin(node->localId);
    if (!removed) return std::move(removed).takeError();
    hostLog(sync_->domain(), "unpinned " + shown(relativePath));
    wake();  // the status shows the pins left
    return compact({{"unpinned", *removed}});
}

Expected<std::string> Pinning::evict(const std::string& relativePath) {
    auto node = resolve(relativePath);
    if (!node) return std::move(node).takeError();
    Replica& replica = sync_->replica();
    // Checked before unpinning, so that a refused request leaves the item's own pins as they were.
    if (auto refused = pinnedAbove(*node, relativePath, "unpin that or free up space there.")) return *refused;
    // Freed contents would only be fetched again while pinned.
    auto unpinned = replica.unpin(node->localId);
    if (!unpinned) return std::move(unpinned).takeError();
    int64_t files = 0;
    int64_t bytes = 0;
    nlohmann::json skipped = nlohmann::json::array();
    const auto skip = [&](int64_t id, const char* reason) {
        nlohmann::json entry = {{"reason", reason}};
        if (auto path = replica.path(id)) entry["path"] = *path;
        skipped.push_back(std::move(entry));
    };
    // Contents with an unsent change are skipped, as the provider does not have them yet. The
    // others are dropped by the version recorded here; one that cannot be dropped is reported as
    // skipped and does not fail the request.
    for (const auto& cached : replica.contentsBelow(node->localId)) {
        if (cached.unsent) {
            skip(cached.record.localId, "holds a change not sent yet");
        } else if (sync_->cache().drop(cached.record.localId, cached.record.contentVersion)) {
            ++files;
            bytes += cached.record.size;
        } else {
            skip(cached.record.localId, "open, or changed meanwhile");
        }
    }
    hostLog(sync_->domain(), "freed " + std::to_string(files) + " files (" + std::to_string(bytes) + " bytes) at " +
                                 shown(relativePath) + (skipped.empty() ? "" : ", kept " + std::to_string(skipped.size())));
    // The status file shows pins, not cached contents, so freeing alone gives the worker nothing
    // to do.
    if (*unpinned) wake();
    return compact({{"freedFiles", files}, {"freedBytes", bytes}, {"unpinned", *unpinned}, {"skipped", std::move(skipped)}});
}

}  // namespace fp::host
