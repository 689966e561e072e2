/*
 * Keeps a local replica and its content cache in step with a provider. Folder listings and
 * downloads run as jobs that later callers join, local changes go out through the ChangeQueue, and
 * one feed thread reads back what changed. What the provider answers is stored in the replica
 * first, and the resulting ReplicaDelta goes through apply() to the cache, the kernel and the
 * callbacks. mutex_ guards the job maps, the listing queue and the flags, and is released before
 * the provider is called. The feed and outgoing mutations exclude each other, and outstanding_
 * counts unanswered provider calls for stop() to wait on.
 */
#include "platform/host/sync/DomainSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/host/queue/rules/TemporaryNames.h"
#include "platform/host/sync/ErrorMapping.h"
#include "platform/host/base/HostLog.h"

namespace fp::host {

namespace {

// How long stop() waits for the provider to answer calls already made.
constexpr std::chrono::seconds kDrainTimeout{5};

}  // namespace

// Built in steps because the parts refer to each other: the queue takes the connection and a
// reference to this object, and the listeners need a shared_ptr to take weak ones from. The
// connection therefore has to exist before the queue, and the queue before the listeners that wake
// it.
std::shared_ptr<DomainSync> DomainSync::create(std::string domain, ReplicatedExtension& extension,
                                               std::shared_ptr<Replica> replica, std::shared_ptr<ContentCache> cache,
                                               QueuePaths paths, SyncOptions options) {
    replica->useClock(options.clock);
    std::shared_ptr<DomainSync> sync(new DomainSync(domain, extension, std::move(replica), std::move(cache), options));
    sync->connection_ =
        std::make_shared<Connection>([clock = options.clock] { return millisecondsSinceEpoch(clock->wallNow()); });
    sync->changes_ = ChangeQueue::create(std::move(domain), extension, sync->replica_, sync->cache_, *sync,
                                         std::move(paths), options.queue, options.clock, options.notices, sync->activity_,
                                         sync->connection_);
    sync->changes_->setPaused(sync->activity_->paused());
    // The status file shows each transfer as it begins and ends.
    sync->activity_->setListener([weak = std::weak_ptr(sync->changes_)] {
        if (auto changes = weak.lock()) changes->wake();
    });
    // The connection is a member of this object and keeps the listener, so a strong pointer in it
    // would form a cycle and the object would never be destroyed.
    std::weak_ptr<DomainSync> weak = sync;
    sync->connection_->addListener([weak](const ConnectionState& before, const ConnectionState& now) {
        auto self = weak.lock();
        if (!self) return;
        // Log lines and connectionBack() belong to a change of state only. The listener also runs
        // when the state stays the same, and then still tells the queue and wakes the feed to work
        // out its wait again.
        if (before.state != now.state) {
            if (now.state == Reachability::online)
                hostLog(self->domain_, "online again: local changes go out now");
            else if (now.state == Reachability::offline)
                hostLog(self->domain_, "offline: " + now.reason.value_or("the provider cannot be reached") +
                                           "; local changes wait on this computer");
            else
                hostLog(self->domain_, "sign-in needed: " + now.reason.value_or("the account was refused") +
                                           "; local changes wait on this computer until the account is signed in again");
            if (now.state == Reachability::online) self->changes_->connectionBack();
        }
        self->changes_->connectionChanged();
        // The feed's wait may now end sooner: a probe is due.
        MutexLock lock(self->mutex_);
        self->cv_.notify_all();
    });
    return sync;
}

// feedLoop() returns only once stopping_ is set, so after start() a call to stop() has to come
// before destruction; otherwise this join would wait without end.
DomainSync::~DomainSync() {
    if (feed_.joinable()) feed_.join();
}

void DomainSync::setKernel(std::shared_ptr<KernelCache> kernel) {
    // The kernel cache and the callbacks set below are copied under the mutex and called outside
    // it. One that was copied just before stop() cleared the members may therefore still run
    // afterwards.
    MutexLock lock(mutex_);
    kernel_ = std::move(kernel);
}

void DomainSync::setArrivals(std::function<void()> arrived) {
    MutexLock lock(mutex_);
    arrived_ = std::move(arrived);
}

void DomainSync::setContentsReplaced(std::function<void(const std::vector<int64_t>&)> replaced) {
    MutexLock lock(mutex_);
    replaced_ = std::move(replaced);
}

void DomainSync::setListed(std::function<void(int64_t)> listed) {
    MutexLock lock(mutex_);
    listed_ = std::move(listed);
}

void DomainSync::setMaterialized(std::function<void(int64_t)> materialized) {
    MutexLock lock(mutex_);
    materialized_ = std::move(materialized);
}

void DomainSync::start() {
    {
        MutexLock lock(mutex_);
        // Set before the thread exists, so its first pass reads the feed at once. It also holds
        // back beginMutation(), so local changes go out only after that first read has had its
        // turn.
        signalPending_ = true;
    }
    feed_ = std::thread([this] { feedLoop(); });
    changes_->start();
}

// The order matters: stopping_ and the notification first release whoever waits on cv_, then the
// queue and the feed thread end, and only then are downloads cancelled, when neither of the two
// can begin new work. Listings are not cancelled here; their calls are merely waited for, up to
// kDrainTimeout.
void DomainSync::stop() {
    MutexLock lock(mutex_);
    stopping_ = true;
    kernel_.reset();
    arrived_ = nullptr;
    replaced_ = nullptr;
    listed_ = nullptr;
    materialized_ = nullptr;
    cv_.notify_all();
    // The feed thread needs mutex_ to see stopping_, so joining it with the lock held would
    // deadlock.
    lock.unlock();
    changes_->stop();
    if (feed_.joinable()) feed_.join();
    lock.lock();
    std::vector<std::shared_ptr<Progress>> fetching;
    for (auto& [id, job] : fetches_)
        if (job->progress) fetching.push_back(job->progress);
    lock.unlock();
    // A cancellation handler may complete the call on this thread, so no lock is held while cancelling.
    for (auto& progress : fetching) progress->cancel();
    lock.lock();
    cv_.wait_for(lock, kDrainTimeout, [this]() FP_REQUIRES(mutex_) { return outstanding_ == 0; });
    if (outstanding_ > 0) hostLog(domain_, "stopping with " + std::to_string(outstanding_) + " provider calls unanswered");
}

bool DomainSync::stopping() {
    MutexLock lock(mutex_);
    return stopping_;
}

void DomainSync::beginCall() {
    MutexLock lock(mutex_);
    ++outstanding_;
}

void DomainSync::endCall() {
    MutexLock lock(mutex_);
    --outstanding_;
    cv_.notify_all();
}

// Looks at this object's own work first and asks the queue after letting go of the lock. The two
// answers are not one snapshot, and work may begin between them.
bool DomainSync::idle() {
    {
        MutexLock lock(mutex_);
        if (signalPending_ || !unread_.empty() || reimportPending_ || feedRunning_ || mutating_ > 0 || !listings_.empty() ||
            !fetches_.empty())
            return false;
    }
    return changes_->idle();
}

// Waits until a local change may go to the provider. True means mutating_ was raised, which keeps
// the feed from starting until the matching endMutation(); false means the host is stopping and
// nothing was raised, so endMutation() must not follow.
bool DomainSync::beginMutation(const MutationScope& scope) {
    MutexLock lock(mutex_);
    const auto mayGo = [&]() FP_REQUIRES(mutex_) {
        // This only ends the wait; the check after it turns stopping into false.
        if (stopping_) return true;
        if (feedRunning_ || signalPending_ || reimportPending_) return false;
        if (unread_.empty()) return true;
        // With A unread, an independent change resting on B may go, while one resting on A waits
        // for the feed. A mutation that ended without naming its items leaves a mark in unread_
        // that every scope is taken to rest on.
        const bool rests = !scope.independent || unread_.count("") ||
                           std::any_of(scope.restsOn.begin(), scope.restsOn.end(),
                                       [&](const std::string& id) FP_REQUIRES(mutex_) { return unread_.count(id) > 0; });
        // Even an unrelated change waits once the feed is due. Otherwise a steady stream of
        // overlapping mutations would keep mutating_ above zero and the feed would never get to
        // run.
        if (!rests && !feedDueLocked(options_.clock->steadyNow())) return true;
        // The feed reads what this change rests on first, once the changes out now are done.
        signalPending_ = true;
        cv_.notify_all();
        return false;
    };
    cv_.wait(lock, mayGo);
    if (stopping_) return false;
    ++mutating_;
    return true;
}

void DomainSync::endMutation(bool changedServer, const std::vector<std::string>& changed) {
    {
        MutexLock lock(mutex_);
        --mutating_;
        if (changedServer) {
            // The time is that of the oldest unread change and is not moved by later ones. With a
            // limit of 10 seconds, changes ending at 0 and 8 make the feed due at 10, not at 18.
            if (unread_.empty()) unreadSince_ = options_.clock->steadyNow();
            if (changed.empty()) unread_.insert("");
            unread_.insert(changed.begin(), changed.end());
        }
    }
    cv_.notify_all();
}

bool DomainSync::feedDueLocked(std::chrono::steady_clock::time_point now) const {
    return signalPending_ || reimportPending_ || (!unread_.empty() && now - unreadSince_ >= options_.ownChangesReadWithin);
}

// Passes on what a replica update changed, in a fixed order: the cache drops forgotten contents,
// served_ loses the ids concerned, and then the kernel is told. An open that comes in between thus
// finds no entry in served_ and does not let the kernel keep its old pages.
void DomainSync::apply(ReplicaDelta&& delta) {
    for (const auto& refused : delta.refused) hostLog(domain_, "not taken: " + refused);
    if (delta.empty()) return;
    cache_->forget(delta.contentsForgotten);
    std::shared_ptr<KernelCache> kernel;
    std::function<void()> arrived;
    std::function<void(const std::vector<int64_t>&)> replaced;
    {
        MutexLock lock(mutex_);
        for (int64_t id : delta.contentsChanged) served_.erase(id);
        for (int64_t id : delta.contentsForgotten) served_.erase(id);
        kernel = kernel_;
        // Contents that were merely forgotten do not count as an arrival; a changed entry, content
        // or attribute does.
        if (!delta.entries.empty() || !delta.contentsChanged.empty() || !delta.attributesChanged.empty()) arrived = arrived_;
        if (!delta.contentsChanged.empty()) replaced = replaced_;
    }
    if (kernel) kernel->invalidate(delta);
    if (arrived) arrived();
    if (replaced) replaced(delta.contentsChanged);
}

std::optional<int> DomainSync::waitForProvider(const WaitUntil& waitUntil, const std::function<int64_t()>& heard,
                                               const Cancelled& cancelled, bool& timedOut) {
    // Waits in two phases: until heard() is nonzero, for firstAnswerTimeout at most, and from then
    // on for the result without a deadline, since a slow answer is still an answer. No result with
    // timedOut set means a silent provider; without it, the caller gave up or the host is
    // stopping.
    const auto gaveUp = [&] { return stopping() || (cancelled && cancelled()); };
    const auto deadline = std::chrono::steady_clock::now() + options_.firstAnswerTimeout;
    bool sliceOver = false;
    while (heard() == 0) {
        sliceOver = false;
        // heard() reads a counter that may move without waking this wait, so it is looked at again
        // after 200 ms at the latest. The last slice is cut off at the deadline.
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        if (auto r = waitUntil(slice, gaveUp, sliceOver)) return r;
        // Neither a result nor the end of the slice: gaveUp() ended the wait.
        if (!sliceOver) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline && heard() == 0) {
            timedOut = true;
            return std::nullopt;
        }
    }
    bool never = false;
    return waitUntil(std::chrono::steady_clock::time_point::max(), gaveUp, never);
}

// ---- Listings ----

int DomainSync::ensureListed(int64_t folderId, const Cancelled& cancelled, bool* listedNow) {
    // Makes sure a folder has been listed once before its children are shown. A folder never
    // listed makes the caller wait for an urgent listing; one listed before answers 0 at once,
    // even when stale, and is at most refreshed in the background.
    const auto node = replica_->node(folderId);
    if (!node) return ENOENT;
    if (!node->isFolder) return ENOTDIR;
    if (node->listedAtSeconds) {
        const int64_t now = secondsSinceEpoch(options_.clock->wallNow());
        if (now - *node->listedAtSeconds >= options_.listingMaxAgeSeconds && !activity_->paused()) {
            bool recentlyFailed;
            {
                MutexLock lock(mutex_);
                auto it = failedAtSeconds_.find(folderId);
                // A failed refresh is not repeated at every visit. With a maximum age of 60
                // seconds and a failure at 100, a visit at 130 asks nothing, and one at 160 asks
                // again.
                recentlyFailed = it != failedAtSeconds_.end() && now - it->second < options_.listingMaxAgeSeconds;
            }
            if (!recentlyFailed) requestListing(folderId, false);
        }
        return 0;
    }
    if (activity_->paused()) return EAGAIN;
    const auto reading = reads_->begin();
    auto job = requestListing(folderId, true);
    bool timedOut = false;
    const auto listed = [&](std::chrono::steady_clock::time_point deadline, const std::function<bool()>& gaveUp,
                            bool& over) { return job->result.waitUntil(deadline, gaveUp, over); };
    auto result = waitForProvider(listed, [&] { return job->batches.load(); }, cancelled, timedOut);
    if (result && *result == 0 && listedNow) *listedNow = true;
    if (result) return *result;
    if (!timedOut) return EINTR;
    // The listing ends now for every waiter; the provider's later answer is ignored.
    StopListing stop;
    {
        MutexLock lock(mutex_);
        stop = job->stop;
    }
    // Empty while launchListing() has not stored it yet, since listContainer() hands it over only
    // on return, and again after finishListingJob() cleared it. There is nothing to end then, so
    // this waiter alone gives up.
    if (!stop) return ETIMEDOUT;
    stop(providerSilentError(options_.firstAnswerTimeout));
    auto ended = job->result.wait(nullptr);
    return ended ? *ended : ETIMEDOUT;
}

// Returns the folder's one job, shared by whoever asks while it lasts. An urgent request, which
// has somebody waiting, starts at once and may exceed maxBackgroundListings; another one queues
// when that many listings run.
std::shared_ptr<DomainSync::ListingJob> DomainSync::requestListing(int64_t folderId, bool urgent) {
    std::shared_ptr<ListingJob> job;
    bool launch = false;
    {
        MutexLock lock(mutex_);
        auto it = listings_.find(folderId);
        if (it != listings_.end()) {
            job = it->second;
            // The job was queued for the background and now has a waiter: it leaves the queue and
            // starts, so that it does not wait behind the others.
            if (urgent && !job->running) {
                std::erase(queue_, folderId);
                launch = true;
            }
        } else {
            job = std::make_shared<ListingJob>();
            listings_.emplace(folderId, job);
            if (stopping_) {
                job->result.set(ECANCELED);
                listings_.erase(folderId);
                return job;
            }
            if (urgent || runningListings_ < options_.maxBackgroundListings) launch = true;
            else queue_.push_back(folderId);
        }
        if (launch) {
            // Marked and counted under the lock that found the job idle, so no second caller can
            // launch it too. The launch itself comes after unlocking, because it can finish at
            // once and take mutex_ again in finishListingJob().
            job->running = true;
            ++runningListings_;
            ++outstanding_;
        }
    }
    if (launch) launchListing(folderId, job);
    return job;
}

void DomainSync::launchListing(int64_t folderId, std::shared_ptr<ListingJob> job) {
    const int64_t listing = replica_->beginListing();
    const auto node = replica_->node(folderId);
    // Even without a call to the provider the job ends through listingDone(), which gives back the
    // slot and the outstanding call counted when it was started.
    if (!node || !node->isFolder) return listingDone(folderId, job, listing, noSuchItemError());
    // The provider has no identifier for this folder yet, so there is nothing to ask: the listing
    // ends as a successful one without batches.
    if (!node->identifier) return listingDone(folderId, job, listing, std::nullopt);
    // Each batch goes to the replica as it arrives; nothing of the listing stays in memory.
    auto stop = listContainer(
        extension_, *node->identifier,
        [self = shared_from_this(), folderId, listing, job](std::vector<ItemPtr> items) {
            // Counted before the check for an empty batch, as that too shows waitForProvider()
            // that the provider is answering.
            ++job->batches;
            if (items.empty()) return Expected<void>();
            auto delta = self->replica_->storeListingBatch(folderId, listing, items);
            if (!delta) return Expected<void>(delta.error());
            self->apply(std::move(*delta));
            return Expected<void>();
        },
        [self = shared_from_this(), folderId, job, listing](std::optional<Error> failure) {
            self->listingDone(folderId, job, listing, std::move(failure));
        });
    MutexLock lock(mutex_);
    job->stop = std::move(stop);
}

void DomainSync::listingDone(int64_t folderId, const std::shared_ptr<ListingJob>& job, int64_t listing,
                             std::optional<Error> failure) {
    if (failure || folderId != kRootLocalId) return finishListingJob(folderId, job, listing, std::move(failure));
    // Whether the top level takes new items is the root's own record, which the listing may
    // just have changed: it is asked before the listing's waiters go on, so that a creation
    // at the top level after a visit finds it known.
    extension_.itemForIdentifier(
        kRootContainerItemIdentifier, [self = shared_from_this(), job, listing](ItemPtr root, std::optional<Error> error) {
            if (root) {
                auto delta = self->replica_->takeRootRecord(*root);
                if (delta) self->apply(std::move(*delta));
                else reportError(self->domain_, "store the root's record", delta.error());
            } else if (error && !error->is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem)) {
                // What the root could do stays as it was known.
                reportError(self->domain_, "look up the root", *error);
            }
            // Passes no failure even when the lookup failed: the listing itself succeeded, and
            // only the root's record stays as it was.
            self->finishListingJob(kRootLocalId, job, listing, std::nullopt);
        });
}

// Ends a listing: stores its result or drops it, runs the listed callback, releases the waiters
// and starts what was queued. The callback comes before the result is set, so it has run by the
// time a waiter goes on to read the folder.
void DomainSync::finishListingJob(int64_t folderId, const std::shared_ptr<ListingJob>& job, int64_t listing,
                                  std::optional<Error> failure) {
    int outcome = 0;
    const auto node = replica_->node(folderId);
    const std::string subject = node && node->identifier ? *node->identifier : std::to_string(folderId);
    bool stored = false;
    if (!failure) {
        auto delta = replica_->finishListing(folderId, listing, secondsSinceEpoch(options_.clock->wallNow()));
        stored = delta.ok();
        if (delta) apply(std::move(*delta));
        else outcome = reportError(domain_, "store listing of " + subject, delta.error());
    }
    if (!stored) {
        // Left behind, it only takes memory until the host ends: a listing's number is never reused.
        if (auto dropped = replica_->dropListing(listing); !dropped)
            reportError(domain_, "drop a listing of " + subject, dropped.error());
    }
    // Only the provider's own failure counts against the connection. When the replica could not
    // store the listing, the provider was still reached.
    noteOutcome(failure);
    if (failure) {
        outcome = reportError(domain_, "enumerate " + subject, *failure);
        // What the listing stored before the disk ran full stays until the next one replaces
        // it, but the log it grew must not keep the disk full.
        if (outcome == ENOSPC) replica_->giveSpaceBack();
        // The folder is gone: forget it rather than keep showing it.
        if (failure->is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem) && node && node->identifier &&
            folderId != kRootLocalId) {
            auto delta = replica_->applyChanges({}, {*node->identifier}, std::nullopt);
            if (delta) apply(std::move(*delta));
            else reportError(domain_, "forget " + subject, delta.error());
        }
    }
    if (stored) {
        std::function<void(int64_t)> listed;
        {
            MutexLock lock(mutex_);
            listed = listed_;
        }
        if (listed) listed(folderId);
    }
    job->result.set(outcome);

    std::vector<std::pair<int64_t, std::shared_ptr<ListingJob>>> next;
    {
        MutexLock lock(mutex_);
        // outcome also covers a listing that arrived but could not be stored, so ensureListed()
        // holds off refreshing after either kind of failure.
        if (outcome == 0) failedAtSeconds_.erase(folderId);
        else failedAtSeconds_[folderId] = secondsSinceEpoch(options_.clock->wallNow());
        job->stop = nullptr;
        if (auto it = listings_.find(folderId); it != listings_.end() && it->second == job) listings_.erase(it);
        --runningListings_;
        // Yields nothing once stopping_ is set; the jobs still queued then get ECANCELED below, so
        // no waiter is left without a result.
        next = takeQueuedLocked();
        if (stopping_) {
            for (int64_t id : queue_) {
                auto it = listings_.find(id);
                if (it != listings_.end()) it->second->result.set(ECANCELED);
                listings_.erase(id);
            }
            queue_.clear();
        }
    }
    for (auto& [id, j] : next) launchListing(id, j);
    // Last, because stop() may return once outstanding_ reaches zero; until then this call still
    // works with the replica and the maps.
    endCall();
}

// Fills the free background slots from the front of the queue. The jobs are marked and counted
// here, under the caller's lock, and the caller must launch each one after unlocking; otherwise
// its slot would stay taken and its waiters would get no result.
std::vector<std::pair<int64_t, std::shared_ptr<DomainSync::ListingJob>>> DomainSync::takeQueuedLocked() {
    std::vector<std::pair<int64_t, std::shared_ptr<ListingJob>>> next;
    while (!stopping_ && runningListings_ < options_.maxBackgroundListings && !queue_.empty()) {
        const int64_t id = queue_.front();
        queue_.pop_front();
        auto it = listings_.find(id);
        if (it == listings_.end() || it->second->running) continue;
        it->second->running = true;
        ++runningListings_;
        ++outstanding_;
        next.emplace_back(id, it->second);
    }
    return next;
}

namespace {

// Subfolders asked ahead for one folder opened, at the most, and the children looked through
// for them: a folder of thousands of subfolders is walked into by nobody in full.
constexpr size_t kAheadPerFolder = 64;
constexpr size_t kAheadScan = 2048;
constexpr size_t kAheadPage = 256;
// Folders remembered as walked into; past this the memory starts again (at worst a folder's
// subfolders still unlisted are asked once more).
constexpr size_t kMaxWalked = 16384;

}  // namespace

// Lists subfolders ahead of need when a folder is entered. A folder remembered in walked_ is not
// looked through again, so repeated visits cost one lookup.
void DomainSync::walkedInto(int64_t folderId) {
    if (activity_->paused()) return;
    {
        MutexLock lock(mutex_);
        if (stopping_ || walked_.count(folderId)) return;
        if (walked_.size() >= kMaxWalked) walked_.clear();
        walked_.insert(folderId);
    }
    std::vector<int64_t> ahead;
    int64_t after = 0;
    // Pages through the children by local id. 2048 children at 256 a page make at most eight
    // pages, and 64 suitable subfolders on the first page end the search there. A page that is not
    // full was the last.
    for (size_t scanned = 0; scanned < kAheadScan && ahead.size() < kAheadPerFolder;) {
        const auto page = replica_->childrenAfter(folderId, after, kAheadPage);
        for (const Node& child : page) {
            after = child.localId;
            if (child.isFolder && child.identifier && !child.listedAtSeconds) ahead.push_back(child.localId);
            if (ahead.size() >= kAheadPerFolder) break;
        }
        scanned += page.size();
        if (page.size() < kAheadPage) break;
    }
    if (ahead.empty()) return;
    std::vector<std::pair<int64_t, std::shared_ptr<ListingJob>>> next;
    {
        MutexLock lock(mutex_);
        if (stopping_) return;
        // Ahead of what was queued before: a walk goes deeper first, into what it just opened.
        std::vector<int64_t> queued;
        for (int64_t id : ahead) {
            // A folder that already has a job keeps it and its place in the queue.
            if (listings_.count(id)) continue;
            listings_.emplace(id, std::make_shared<ListingJob>());
            queued.push_back(id);
        }
        // Put in front as a block, which keeps their order: 3 and 5 before a queue of 7 and 8 give
        // 3, 5, 7, 8.
        queue_.insert(queue_.begin(), queued.begin(), queued.end());
        next = takeQueuedLocked();
    }
    for (auto& [id, job] : next) launchListing(id, job);
}

// ---- Contents ----

int DomainSync::openContents(const Node& lookedUp, const Cancelled& cancelled, Opened& opened, bool whileArriving,
                             bool newest) {
    // Opens a file's contents from the cache, or joins or starts the one download for it and
    // waits. A copy of the node is used because its version may be replaced by a newer one below.
    Node node = lookedUp;
    const auto serve = [&](int fd, const std::string& version) {
        MutexLock lock(mutex_);
        auto it = served_.find(node.localId);
        opened.fd = fd;
        // The kernel may keep its cached pages only if the version served last is the one served
        // now; a file not in served_ counts as changed.
        opened.keepCache = it != served_.end() && it->second == version;
        served_[node.localId] = version;
        return 0;
    };
    auto fd = cache_->openMaterialized(node.localId, node.version.contentVersion);
    if (!fd) {
        // Looked up before its version moved on (an answer settled, a change page came): the
        // contents here may be of the version it has now, and only those are missing or not.
        if (auto now = replica_->node(node.localId); now && now->version.contentVersion != node.version.contentVersion) {
            node = std::move(*now);
            fd = cache_->openMaterialized(node.localId, node.version.contentVersion);
        }
    }
    if (fd) return serve(*fd, node.version.contentVersion);
    // An item without an identifier exists only on this computer, so the provider has no contents
    // to fetch for it.
    if (!node.identifier) return ENOENT;
    if (activity_->paused()) return EAGAIN;

    const auto reading = reads_->begin();
    std::shared_ptr<FetchJob> job;
    bool starter = false;
    {
        MutexLock lock(mutex_);
        if (stopping_) return ECANCELED;
        auto it = fetches_.find(node.localId);
        if (it == fetches_.end()) {
            it = fetches_.emplace(node.localId, std::make_shared<FetchJob>()).first;
            starter = true;
            ++outstanding_;
        }
        job = it->second;
        // Counted under the same lock that finds the job, so an earlier opener giving up at this
        // moment does not cancel a download this one has just joined.
        ++job->waiters;
    }
    if (starter) {
        const int64_t localId = node.localId;
        const std::string identifier = *node.identifier;
        job->transfer = activity_->begin(SyncActivity::Direction::fetch, node.displayName, node.size.value_or(0));
        // Without a version the provider is free to answer with what it has now, which is what a
        // writer needs as a base. Otherwise the version looked up is named.
        auto progress = extension_.fetchContentsObserved(
            identifier, newest ? std::nullopt : std::optional<ItemVersion>(node.version), job->contents,
            [self = shared_from_this(), localId, identifier, name = node.filename, shown = node.displayName,
             size = node.size.value_or(0), job](
                std::optional<std::filesystem::path> location, ItemPtr item, std::optional<Error> error) {
                int outcome = 0;
                // A fetch the host gave up on says nothing of the connection.
                bool abandoned = false;
                {
                    MutexLock lock(self->mutex_);
                    // Progress is stored only after fetchContentsObserved() returns. If the answer
                    // comes before that, it is still null and the fetch counts as not abandoned.
                    abandoned = job->progress && job->progress->isCancelled();
                }
                if (!abandoned) self->noteOutcome(error);
                // Every byte came, and still the provider refused them: they failed its check.
                // The reader gets EIO; the user, who may not be the one reading, is told.
                const bool refusedBytes = error && !abandoned && size > 0 && job->contents->arrivedBytes() >= size;
                if (refusedBytes) {
                    hostLog(self->domain_, "cannot open " + name + ": what arrived did not match the file on the server (" +
                                               error->localizedDescription() + ")");
                    if (self->options_.notices) self->options_.notices->tell({NoticeKind::notDownloaded, shown, ""});
                }
                if (error) {
                    // Why a file that is only on the server does not open, in words.
                    if (refusedBytes) {
                        // Said above.
                    } else if (ConnectionRules::signInError(*error))
                        hostLog(self->domain_, "cannot open " + name +
                                                   ": its contents are only on the server, and the account needs to sign in again (" +
                                                   error->localizedDescription() + ")");
                    else if (ConnectionRules::offlineError(*error))
                        hostLog(self->domain_, "cannot open " + name +
                                                   ": its contents are only on the server, which cannot be reached (" +
                                                   error->localizedDescription() + ")");
                    outcome = reportError(self->domain_, "fetch " + identifier, *error);
                } else if (!location || !item) {
                    outcome = reportError(self->domain_, "fetch " + identifier,
                                          fileWriteUnknownError("The provider answered without contents."));
                    // Nothing will adopt this file, so it is removed instead of staying behind on
                    // the disk.
                    if (location) ::unlink(location->c_str());
                } else {
                    // The provider answers with the item as it is now, possibly newer than asked;
                    // a file held for writing takes the version of the bytes it gets.
                    auto delta = self->replica_->applyChanges({item}, {}, std::nullopt, true);
                    if (delta) self->apply(std::move(*delta));
                    else outcome = reportError(self->domain_, "store " + identifier, delta.error());
                    // The bytes are filed under the version of the item that came with them, not
                    // the one asked for. The replica took that item just before, so the lookup at
                    // the end of openContents() can find both under the same version.
                    if (auto adopted = self->cache_->adopt(localId, item->itemVersion().contentVersion, *location); !adopted)
                        outcome = reportError(self->domain_, "store contents of " + identifier, adopted.error());
                }
                if (outcome == 0) {
                    std::function<void(int64_t)> materialized;
                    {
                        MutexLock lock(self->mutex_);
                        materialized = self->materialized_;
                    }
                    if (materialized) materialized(localId);
                }
                bool servedEarly;
                {
                    MutexLock lock(self->mutex_);
                    auto it = self->fetches_.find(localId);
                    // A later opener may have started a new job after this one was abandoned; that
                    // entry is not this job's to remove.
                    if (it != self->fetches_.end() && it->second == job) self->fetches_.erase(it);
                    servedEarly = job->servedEarly;
                    // The kernel cached what was read early: pages of verified bytes may stay.
                    if (servedEarly && outcome == 0) self->served_[localId] = item->itemVersion().contentVersion;
                }
                // Waiters wake only now, with the contents stored and the job out of fetches_, so
                // they find the file in the cache and a new opener does not join a finished job.
                job->contents->finish(outcome);
                self->activity_->end(job->transfer);
                if (servedEarly && outcome != 0) {
                    // Pages read before the bytes failed must not be served again.
                    ReplicaDelta dropPages;
                    dropPages.contentsChanged.push_back(localId);
                    self->apply(std::move(dropPages));
                }
                self->endCall();
            });
        activity_->setProgress(job->transfer, progress);
        MutexLock lock(mutex_);
        // Stored under the lock because the completion and the waiters read it from other threads.
        job->progress = progress;
    }
    bool timedOut = false;
    const auto progressed = [&]() -> int64_t {
        // Landed contents count as a sign of life even when the provider reports no completed
        // units; one unit reported is enough as well.
        if (job->contents->landed()) return 1;
        MutexLock lock(mutex_);
        return job->progress ? job->progress->completedUnitCount() : 0;
    };
    // Bytes of another version than the opener asked for (the provider answers with what it
    // has now) are only served once adopted.
    const auto early = whileArriving ? std::optional<std::string>(node.version.contentVersion) : std::nullopt;
    const auto fetched = [&](std::chrono::steady_clock::time_point deadline, const std::function<bool()>& gaveUp,
                             bool& over) { return job->contents->waitUntil(deadline, early, gaveUp, over); };
    auto result = waitForProvider(fetched, progressed, cancelled, timedOut);
    std::shared_ptr<Progress> abandon;
    {
        MutexLock lock(mutex_);
        // The download is cancelled only when the last waiter leaves without a result. With two
        // readers, the first one to be interrupted just gets EINTR and the second goes on waiting.
        if (--job->waiters == 0 && !result) {
            abandon = job->progress;
            // The next opener starts afresh instead of inheriting the cancellation.
            auto it = fetches_.find(node.localId);
            if (it != fetches_.end() && it->second == job) fetches_.erase(it);
        }
    }
    if (abandon) abandon->cancel();
    if (!result && timedOut)
        return reportError(domain_, "fetch " + *node.identifier, providerSilentError(options_.firstAnswerTimeout));
    if (!result) return EINTR;
    // The bytes are still arriving but are of the version asked for, so the reader gets a
    // descriptor now and uses awaitBytes() before reading further.
    if (*result == ArrivingContents::kLanding) {
        const int fd = job->contents->openReader();
        if (fd < 0) return -fd;
        // closeContents() releases this hold when the reader is done.
        cache_->hold(node.localId);
        MutexLock lock(mutex_);
        // Tells the completion that pages were read before the download was finished: on success
        // it records the version as served, on failure it has the kernel drop them.
        job->servedEarly = true;
        // The kernel drops what it cached of the file: those pages may be of other bytes.
        served_.erase(node.localId);
        opened.fd = fd;
        opened.keepCache = false;
        opened.arriving = job->contents;
        return 0;
    }
    if (*result != 0) return *result;
    // Looked up again because the answer may have moved the version: asked for v1 and answered
    // with v2, the record now says v2, and the cache is opened under that.
    const auto now = replica_->node(node.localId);
    if (!now) return ENOENT;
    if (auto fd = cache_->openMaterialized(node.localId, now->version.contentVersion))
        return serve(*fd, now->version.contentVersion);
    return EIO;
}

int DomainSync::awaitBytes(ArrivingContents& contents, int64_t end, const Cancelled& cancelled) {
    // The wait also ends when the host stops, so a read of arriving contents does not hold up
    // stop(); providerTimeout limits it otherwise.
    return contents.waitReadable(end, [&] { return stopping() || (cancelled && cancelled()); }, options_.providerTimeout);
}

void DomainSync::closeContents(int64_t localId, int fd) {
    ::close(fd);
    cache_->release(localId);
}

// ---- Local changes ----

int DomainSync::openForWriting(const Node& node, bool truncate, const Cancelled& cancelled, int& fd) {
    // Registered first, so the queue does not start sending the file while it is opened.
    const bool beingSent = changes_->beginWriting(node.localId);
    // Until the writer is done, the item keeps the version its bytes come from.
    const auto fail = [&](int err) {
        // Takes back the registration with the queue and the hold in the replica, so a failed open
        // does not keep the file from being sent or refreshed.
        endWriting(node.localId);
        return err;
    };
    if (auto held = replica_->holdForWriting(node.localId); !held)
        return fail(reportError(domain_, "hold " + node.filename + " for writing", held.error()));
    if (truncate) {
        // The change is recorded before the file is cut to nothing, so a replica that cannot
        // record it leaves the old contents untouched. No download is needed, as none of the old
        // bytes survive.
        if (int err = contentsChanging(node.localId)) return fail(err);
        fd = cache_->openWritable(node.localId, true, beingSent);
        return fd < 0 ? fail(-fd) : 0;
    }
    Opened opened;
    // A writer needs the complete file, so contents still arriving are not accepted, and it asks
    // for the newest version rather than the one looked up.
    if (int err = openContents(node, cancelled, opened, false, true)) return fail(err);
    fd = cache_->reopenWritable(node.localId, opened.fd, beingSent);
    return fd < 0 ? fail(-fd) : 0;
}

int DomainSync::contentsChanging(int64_t localId) {
    const auto now = options_.clock->wallNow();
    // Two units are passed: the modification time in nanoseconds, and in milliseconds the time the
    // quiet period ends, counted from now.
    const auto result = replica_->contentsChanging(localId, nanosecondsSinceEpoch(now),
                                                   millisecondsSinceEpoch(now + changes_->quietPeriod()));
    if (result.error) return result.error;
    MutexLock lock(mutex_);
    // The next open must not keep kernel pages of the version served before this change.
    served_.erase(localId);
    return 0;
}

void DomainSync::contentsWritten(int64_t localId, int fd) {
    // Shared with setLocalAttributes(): reading the file's time and recording it is one step, so a
    // time set by the user in between is not overwritten by the older one read here.
    MutexLock times(timesMutex_);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return changes_->writtenUnrecorded(localId);
    const int64_t mtime = nanosecondsOf(st.st_mtim);
    // A new file under a temporary name waits for the rename that usually follows.
    const auto node = replica_->node(localId);
    // Without an identifier the item has not reached the provider yet; an existing file that
    // merely has such a name is not held back.
    const bool provisional = node && !node->identifier && looksTemporary(node->displayName);
    if (auto written = replica_->contentsWritten(localId, st.st_size, mtime, changes_->readyAfterWriteMs(localId, provisional));
        !written) {
        hostLog(domain_, "cannot record a write yet: " + written.error().localizedDescription());
        // The bytes are in the file though the replica could not note them, so the queue is told
        // to remember the write itself.
        changes_->writtenUnrecorded(localId);
    }
}

int DomainSync::setLocalAttributes(const Node& node, const LocalAttributes& set) {
    MutexLock times(timesMutex_);
    // For contents written here, the times go onto the cached file too, since contentsWritten()
    // later takes the modification time from that file. For other contents the replica alone keeps
    // them.
    if ((set.atimeNs || set.mtimeNs) && !node.isFolder && node.version.contentVersion.rfind(kLocalContentPrefix, 0) == 0) {
        // UTIME_OMIT leaves a time that was not given as it is on the file.
        const auto at = [](const std::optional<int64_t>& ns) { return ns ? timespecOfNanoseconds(*ns) : timespec{0, UTIME_OMIT}; };
        const timespec times[2] = {at(set.atimeNs), at(set.mtimeNs)};
        // Gone meanwhile (the upload settled and the contents were evicted): the replica keeps them.
        if (::utimensat(AT_FDCWD, cache_->pathOf(node.localId).c_str(), times, 0) != 0 && errno != ENOENT) return errno;
    }
    return replica_->setLocalAttributes(node.localId, set).error;
}

void DomainSync::endWriting(int64_t localId) {
    if (!changes_->endWriting(localId)) return;
    const auto released = replica_->releaseHold(localId);
    if (!released) reportError(domain_, "release a file held for writing", released.error());
    if (!released || !*released) return;
    // Opened for writing, nothing written: what the provider reported meanwhile was held back.
    const auto node = replica_->node(localId);
    if (!node || !node->identifier) return;
    {
        MutexLock lock(mutex_);
        if (stopping_) return;
        // Counted here and not by beginCall(), so that the check of stopping_ and the count are
        // one step; stop() then either prevents the call or waits for it.
        ++outstanding_;
    }
    const ItemIdentifier identifier = *node->identifier;
    extension_.itemForIdentifier(identifier, [self = shared_from_this(), identifier](ItemPtr item, std::optional<Error> error) {
        // Stays empty when the lookup fails for another reason than a missing item; apply() then
        // does nothing and the replica keeps what it had.
        Expected<ReplicaDelta> delta = ReplicaDelta{};
        if (item) delta = self->replica_->applyChanges({item}, {}, std::nullopt);
        else if (error && error->is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem))
            delta = self->replica_->applyChanges({}, {identifier}, std::nullopt);
        if (delta) self->apply(std::move(*delta));
        else reportError(self->domain_, "refresh " + identifier, delta.error());
        self->endCall();
    });
}

// Follows up a change made on this computer. Unlike apply() it does not invalidate the kernel or
// report an arrival; it drops forgotten contents and wakes the queue to send the change.
void DomainSync::localChange(ReplicaDelta&& delta) {
    cache_->forget(delta.contentsForgotten);
    {
        MutexLock lock(mutex_);
        for (int64_t id : delta.contentsForgotten) served_.erase(id);
    }
    changes_->wake();
}

// ---- Change feed and re-import ----

void DomainSync::setPaused(bool paused) {
    if (!activity_->setPaused(paused)) return;
    hostLog(domain_, paused ? "syncing paused" : "syncing resumed");
    changes_->setPaused(paused);
    MutexLock lock(mutex_);
    // What changed on the provider meanwhile is read now.
    if (!paused) signalPending_ = true;
    // While paused the feed waits without a deadline, so it needs this to notice that syncing has
    // resumed.
    cv_.notify_all();
}

void DomainSync::noteOutcome(const std::optional<Error>& error) {
    if (error) connection_->failed(*error);
    else connection_->reached();
}

void DomainSync::signal() {
    MutexLock lock(mutex_);
    // Only a flag: several signals before the feed runs lead to one run.
    signalPending_ = true;
    cv_.notify_all();
}

void DomainSync::reimport() {
    MutexLock lock(mutex_);
    reimportPending_ = true;
    cv_.notify_all();
}

void DomainSync::feedLoop() {
    MutexLock lock(mutex_);
    // Each pass either works out how long to wait or runs the feed once, with mutex_ released
    // during the run. It goes round again after every wake-up, as any of the conditions may have
    // changed meanwhile.
    while (true) {
        if (stopping_) break;
        const auto now = options_.clock->steadyNow();
        // Offline or signed out: the feed is run as a probe when the next try is due, so that
        // the domain comes back by itself.
        const auto probeIn = connection_->probeDueIn();
        const bool probeDue = probeIn && probeIn->count() == 0;
        // A mutation under way puts the feed off even when it is due, since the page could miss
        // that change while unread_ is cleared as if it had been read. endMutation() wakes this
        // loop.
        if (mutating_ > 0 || !(feedDueLocked(now) || probeDue) || activity_->paused()) {
            // Only the host's own changes to read back: by their deadline, or sooner when asked.
            auto wait = std::chrono::steady_clock::duration::max();
            // With the oldest unread change ended at 20, a limit of 10 seconds and now at 23, the
            // wait is 7 seconds; a probe due in 3 shortens it to 3.
            if (mutating_ == 0 && !unread_.empty()) wait = unreadSince_ + options_.ownChangesReadWithin - now;
            if (mutating_ == 0 && probeIn) wait = std::min<std::chrono::steady_clock::duration>(wait, *probeIn);
            if (activity_->paused() || wait == std::chrono::steady_clock::duration::max()) cv_.wait(lock);
            else cv_.wait_for(lock, wait);
            continue;
        }
        if (probeDue) connection_->probing();
        feedRunning_ = true;
        // Every change that ended is on the provider now: the page about to be read has it.
        unread_.clear();
        // A re-import goes first and leaves signalPending_ alone, so a signal that was also
        // waiting gets its own feed run on the next pass.
        if (reimportPending_) {
            reimportPending_ = false;
            lock.unlock();
            runReimport();
            lock.lock();
        } else {
            // Cleared before the run, so a signal that arrives while pages are being read causes
            // another run instead of being lost.
            signalPending_ = false;
            lock.unlock();
            runChangeFeed();
            lock.lock();
        }
        feedRunning_ = false;
        cv_.notify_all();  // a change may be waiting for the feed
    }
}

std::optional<SyncAnchor> DomainSync::fetchCurrentAnchor() {
    // Shared with the callback because the wait may end first when the host stops; the late answer
    // then still has somewhere to go.
    auto answer = std::make_shared<Rendezvous<std::optional<SyncAnchor>>>();
    beginCall();
    currentAnchor(extension_, [self = shared_from_this(), answer](std::optional<SyncAnchor> anchor) {
        answer->set(std::move(anchor));
        self->endCall();
    });
    auto result = answer->wait([this] { return stopping(); });
    // Nothing comes back both when the host is stopping and when the provider has no anchor; the
    // caller tells them apart with stopping().
    return result ? *result : std::nullopt;
}

void DomainSync::runChangeFeed() {
    auto anchor = replica_->anchor();
    if (!anchor) {
        // Without an anchor nothing says what changed since the listings were made: take the
        // present one and list again what was listed.
        anchor = fetchCurrentAnchor();
        if (!anchor) {
            if (!stopping()) hostLog(domain_, "changes: no sync anchor from the provider; will ask again on the next signal");
            return;
        }
        // The anchor is stored before the folders are listed again, so a change made during those
        // listings lies after it and the next feed run reads it.
        auto stored = replica_->applyChanges({}, {}, anchor);
        if (!stored) {
            reportError(domain_, "store the sync anchor", stored.error());
            return;
        }
        for (int64_t folder : replica_->listedFolders()) requestListing(folder, false);
        return;
    }
    // Reads page after page until the provider has no more. The page and its anchor go to the
    // replica in one call, so a run that fails or is stopped continues from the last page stored.
    while (!stopping()) {
        auto answer = std::make_shared<Rendezvous<Expected<ChangePage>>>();
        beginCall();
        changesSince(extension_, *anchor, [self = shared_from_this(), answer](Expected<ChangePage> page) {
            answer->set(std::move(page));
            self->endCall();
        });
        auto page = answer->wait([this] { return stopping(); });
        if (!page) return;
        if (!*page) {
            reportError(domain_, "changes", page->error());
            noteOutcome(page->error());
            return;
        }
        noteOutcome(std::nullopt);
        ChangePage& p = page->value();
        auto delta = replica_->applyChanges(p.updated, p.deleted, p.anchor);
        if (!delta) {
            reportError(domain_, "store changes", delta.error());
            return;
        }
        apply(std::move(*delta));
        changes_->providerReachable();
        if (!p.moreComing) return;
        anchor = p.anchor;
    }
}

// Starts over from the provider: the replica forgets what it must and names the folders to list
// again, a present anchor is stored, and the listings go out in the background. A missing anchor
// does not stop the listings.
void DomainSync::runReimport() {
    hostLog(domain_, "re-importing");
    auto folders = replica_->forgetForReimport();
    if (!folders) {
        reportError(domain_, "re-import", folders.error());
        return;
    }
    if (auto anchor = fetchCurrentAnchor()) {
        auto stored = replica_->applyChanges({}, {}, anchor);
        if (!stored) reportError(domain_, "store the sync anchor", stored.error());
    }
    // With no folder to list again, the root is listed, so a re-import asks the provider for at
    // least the top level.
    if (folders->empty()) folders->push_back(kRootLocalId);
    for (int64_t folder : *folders) requestListing(folder, false);
}

}  // namespace fp::host
