#include "platform/host/queue/ChangeQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/host/base/HostLog.h"
#include "platform/host/base/NameMapping.h"
#include "platform/manager/FileOps.h"

namespace fp::host {

namespace {

// How long stop() waits for a change the provider is still working on.
constexpr std::chrono::seconds kAbandonAfter{5};

// How often writes the replica could not record (a full disk) are tried again.
constexpr std::chrono::milliseconds kRecordWritesEvery{1000};

// The status file is rewritten at most this often while changes go out; always when they
// stop.
constexpr std::chrono::milliseconds kStatusEvery{250};

// Folders brought back above an item whose deletion was refused, at the most.
constexpr size_t kMaxRestoredDepth = 256;

std::string describe(const Error& error) {
    return error.localizedDescription() + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

}  // namespace

ChangeQueue::ChangeQueue(std::string domain, ReplicatedExtension& extension, std::shared_ptr<Replica> replica,
                         std::shared_ptr<ContentCache> cache, MutationGate& gate, QueuePaths paths, QueueOptions options,
                         std::shared_ptr<const HostClock> clock, std::shared_ptr<Notices> notices,
                         std::shared_ptr<SyncActivity> activity, std::shared_ptr<Connection> connection)
    : domain_(std::move(domain)), replica_(std::move(replica)), cache_(std::move(cache)), gate_(gate),
      options_(options), clock_(std::move(clock)), notices_(std::move(notices)),
      activity_(activity ? std::move(activity) : std::make_shared<SyncActivity>()),
      connection_(connection ? std::move(connection)
                             : std::make_shared<Connection>([c = clock_] { return millisecondsSinceEpoch(c->wallNow()); })),
      calls_(extension, [this] { return abandoned(); }),
      refused_(domain_, paths.refusedFolder, cache_), status_(domain_, paths.statusFile) {}

std::shared_ptr<ChangeQueue> ChangeQueue::create(std::string domain, ReplicatedExtension& extension,
                                                 std::shared_ptr<Replica> replica, std::shared_ptr<ContentCache> cache,
                                                 MutationGate& gate, QueuePaths paths, QueueOptions options,
                                                 std::shared_ptr<const HostClock> clock,
                                                 std::shared_ptr<Notices> notices,
                                                 std::shared_ptr<SyncActivity> activity,
                                                 std::shared_ptr<Connection> connection) {
    return std::shared_ptr<ChangeQueue>(new ChangeQueue(std::move(domain), extension, std::move(replica),
                                                        std::move(cache), gate, std::move(paths), options,
                                                        std::move(clock), std::move(notices), std::move(activity),
                                                        std::move(connection)));
}

ChangeQueue::~ChangeQueue() { stop(); }

void ChangeQueue::start() {
    {
        MutexLock lock(mutex_);
        if (running_ || stopping_) return;
    }
    // Before start returns, so that no writer the caller lets in afterwards has its hold
    // released or its size recorded by the recovery.
    recoverInterruptedWrites();
    MutexLock lock(mutex_);
    if (running_ || stopping_) return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void ChangeQueue::stop() {
    {
        MutexLock lock(mutex_);
        if (!stopping_) stoppedAt_ = clock_->steadyNow();
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ChangeQueue::abandoned() {
    MutexLock lock(mutex_);
    return stopping_ && clock_->steadyNow() - stoppedAt_ > kAbandonAfter;
}

void ChangeQueue::wake() {
    {
        MutexLock lock(mutex_);
        wakePending_ = true;
    }
    cv_.notify_all();
}

void ChangeQueue::setPaused(bool paused) {
    {
        MutexLock lock(mutex_);
        paused_ = paused;
        wakePending_ = true;
    }
    cv_.notify_all();
}

void ChangeQueue::providerReachable() {
    {
        MutexLock lock(mutex_);
        if (awaitingProvider_.empty()) return;
        reachablePending_ = true;
        wakePending_ = true;
    }
    cv_.notify_all();
}

void ChangeQueue::connectionBack() {
    {
        MutexLock lock(mutex_);
        awaitingProvider_.insert(retriedOnReachable_.begin(), retriedOnReachable_.end());
        retriedOnReachable_.clear();
        if (awaitingProvider_.empty()) return;
        reachablePending_ = true;
        wakePending_ = true;
    }
    cv_.notify_all();
}

void ChangeQueue::connectionChanged() {
    {
        MutexLock lock(mutex_);
        statusPending_ = true;
        wakePending_ = true;
    }
    cv_.notify_all();
}

int64_t ChangeQueue::nowMs() const { return millisecondsSinceEpoch(clock_->wallNow()); }

int64_t ChangeQueue::backoffMs(int attempts) {
    const int64_t first = std::max<int64_t>(1, options_.firstRetry.count());
    const int64_t cap = std::max(first, static_cast<int64_t>(options_.maxRetry.count()));
    const int doublings = std::clamp(attempts - 1, 0, 40);
    const int64_t full = (cap >> doublings) < first ? cap : first << doublings;
    // Drawn from the upper half, so that changes failing together do not come back together.
    MutexLock lock(mutex_);
    return full - std::uniform_int_distribution<int64_t>(0, full / 2)(jitter_);
}

void ChangeQueue::retryAwaitingProvider() {
    std::set<int64_t> due;
    {
        MutexLock lock(mutex_);
        if (!reachablePending_) return;
        reachablePending_ = false;
        due.swap(awaitingProvider_);
        retriedOnReachable_.insert(due.begin(), due.end());
    }
    const int64_t t = nowMs();
    for (int64_t localId : due) {
        const auto change = replica_->pendingChange(localId);
        if (!change || change->parked || change->readyAtMs <= t) continue;
        // Not brought forward, it still goes when its own backoff ends.
        if (auto ready = replica_->holdBack(localId, t); !ready)
            hostLog(domain_, "cannot send a change now: " + describe(ready.error()));
    }
}

bool ChangeQueue::beginWriting(int64_t localId) {
    MutexLock lock(mutex_);
    // A file with a writer is not sent: a second writer meets the first one's copy, which the
    // provider does not read, and a copy of its own would leave the first one writing to a
    // file nobody shows.
    const bool first = ++writers_[localId] == 1;
    if (picking_) begunWhilePicking_.insert(localId);
    return first && inFlight_.count(localId) > 0;
}

bool ChangeQueue::sending(int64_t localId) {
    MutexLock lock(mutex_);
    return inFlight_.count(localId) > 0;
}

bool ChangeQueue::endWriting(int64_t localId) {
    bool last = false;
    {
        MutexLock lock(mutex_);
        auto it = writers_.find(localId);
        if (it != writers_.end() && --it->second == 0) {
            writers_.erase(it);
            last = true;
        }
        wakePending_ = true;
    }
    cv_.notify_all();
    return last;
}

int64_t ChangeQueue::readyAfterWriteMs(int64_t localId, bool provisional) {
    const auto now = clock_->steadyNow();
    MutexLock lock(mutex_);
    if (lastWritten_.size() > 4096)
        std::erase_if(lastWritten_, [&](const auto& e) { return now - e.second > options_.quietPeriod; });
    auto [it, first] = lastWritten_.try_emplace(localId, now);
    const bool again = !first && now - it->second < options_.quietPeriod;
    it->second = now;
    return nowMs() + (again || provisional ? options_.quietPeriod.count() : 0);
}

bool ChangeQueue::idle() {
    {
        MutexLock lock(mutex_);
        if (!inFlight_.empty() || !writers_.empty()) return false;
    }
    const auto status = replica_->queueStatus();
    return status.pending == status.parked;
}

bool ChangeQueue::still(size_t callsUnanswered) {
    MutexLock lock(mutex_);
    return resting_ && !wakePending_ && !reachablePending_ && unrecorded_.empty() && picked_.empty() &&
           inFlight_.size() == callsUnanswered;
}

void ChangeQueue::recoverInterruptedWrites() {
    // Nothing is open for writing yet: whatever a writer held back may go.
    if (auto ready = replica_->makeAllReady(); !ready)
        hostLog(domain_, "cannot make the queued changes ready: " + describe(ready.error()));
    // A host that died while files were written left their bytes in the cache; what the
    // replica says of their size may be older.
    for (int64_t localId : replica_->locallyWrittenContents()) {
        struct stat st {};
        const auto path = cache_->pathOf(localId);
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            const int fd = detail::openOwnFile(path, O_WRONLY | O_CREAT);
            if (fd >= 0) ::close(fd);
            st.st_size = 0;
            st.st_mtim.tv_sec = 0;
        }
        const auto node = replica_->node(localId);
        if (!node) continue;
        const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        if (node->size == st.st_size) continue;
        if (auto written = replica_->contentsWritten(localId, st.st_size, mtime ? mtime : nanosecondsSinceEpoch(clock_->wallNow()), 0); !written) {
            hostLog(domain_, "cannot record the size of " + node->filename + " yet: " + describe(written.error()));
            writtenUnrecorded(localId);
        }
    }
}

void ChangeQueue::writtenUnrecorded(int64_t localId) {
    {
        MutexLock lock(mutex_);
        unrecorded_.insert(localId);
    }
    cv_.notify_all();
}

size_t inFlightLimit(const QueueOptions& options, std::chrono::milliseconds typicalAnswer) {
    const size_t near = std::max<size_t>(1, std::min(options.nearInFlight, options.maxInFlight));
    return typicalAnswer >= options.slowAnswer ? std::max(near, options.maxInFlight) : near;
}

void ChangeQueue::recordWrites() {
    std::vector<int64_t> due;
    {
        MutexLock lock(mutex_);
        for (int64_t localId : unrecorded_)
            if (!writers_.count(localId)) due.push_back(localId);
    }
    for (int64_t localId : due) {
        // What reached the cached file is the truth; the replica hears of it now.
        struct stat st {};
        bool recorded = ::stat(cache_->pathOf(localId).c_str(), &st) != 0;  // gone: nothing to record
        if (!recorded) {
            const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
            recorded = replica_->contentsWritten(localId, st.st_size, mtime, nowMs()).ok();
        }
        if (!recorded) continue;
        MutexLock lock(mutex_);
        unrecorded_.erase(localId);
    }
}

void ChangeQueue::run() {
    writeStatus(true);
    std::vector<std::thread> workers;
    for (size_t i = 0; i < options_.maxInFlight; ++i) workers.emplace_back([this] { work(); });
    MutexLock lock(mutex_);
    while (!stopping_) {
        wakePending_ = false;
        const bool statusNow = std::exchange(statusPending_, false);
        const bool writesToRecord = !unrecorded_.empty();
        lock.unlock();
        retryAwaitingProvider();
        // After a full disk: the space kept for removals, and closes the replica missed.
        replica_->keepSpaceReserve();
        if (writesToRecord) recordWrites();
        lock.lock();
        std::optional<PendingChange> change;
        const int64_t pickedAtMs = nowMs();
        // While the account is refused nothing is sent: each change would only be refused
        // too. The connection wakes the queue when it comes back.
        const auto limit = inFlightLimit(options_, std::chrono::milliseconds(static_cast<int64_t>(typicalAnswerMs_)));
        if (inFlight_.size() < limit && !paused_ && !connection_->holdsChanges()) {
            std::vector<int64_t> busy;
            for (const auto& [id, count] : writers_) busy.push_back(id);
            const std::vector<int64_t> out(inFlight_.begin(), inFlight_.end());
            const std::vector<int64_t> renaming(renaming_.begin(), renaming_.end());
            // Picked without the lock: a pick reads the queue, which may hold thousands of
            // changes none of which may go yet, and every open and close waits for this lock.
            // Only this thread adds to inFlight_, so `out` can only have shrunk meanwhile.
            picking_ = true;
            lock.unlock();
            change = replica_->nextChange(pickedAtMs, busy, out, renaming);
            lock.lock();
            picking_ = false;
            // A writer came to it meanwhile (and may have gone): what was picked may be older
            // than its file, and the queue is looked at again. Once in inFlight_, a writer
            // arriving sees that it is being sent.
            const bool overtaken = change && begunWhilePicking_.count(change->localId) > 0;
            begunWhilePicking_.clear();
            if (overtaken) continue;
            if (change) inFlight_.insert(change->localId);
            if (change && !change->created && !change->deleted &&
                (change->fields & (ItemFields::filename | ItemFields::parentItemIdentifier).rawValue()))
                renaming_.insert(change->localId);
        }
        const bool drained = !change && inFlight_.empty();
        lock.unlock();
        // What the mount queued and what came back meanwhile; at once when nothing is out.
        writeStatus(drained || statusNow);
        if (change) {
            if (!gate_.beginMutation(scopeOf(*change))) {
                lock.lock();
                inFlight_.erase(change->localId);
                renaming_.erase(change->localId);
                break;
            }
            lock.lock();
            picked_.push_back(std::move(*change));
            cv_.notify_all();
            continue;
        }
        // Held back when picked, not since: one that became ready meanwhile is picked now.
        const auto readyAtMs = replica_->nextReadyAtMs(pickedAtMs);
        const int64_t now = nowMs();
        lock.lock();
        // Sleep until a held-back file is ready, a change comes back, or something new arrives.
        auto wait = std::chrono::milliseconds(60000);
        if (readyAtMs) wait = std::min(wait, std::chrono::milliseconds(*readyAtMs > now ? *readyAtMs - now + 5 : 0));
        if (!unrecorded_.empty()) wait = std::min(wait, kRecordWritesEvery);
        if (!inFlight_.empty() || !activity_->transfers().empty()) wait = std::min(wait, kStatusEvery);
        resting_ = true;
        cv_.wait_for(lock, wait, [this]() FP_REQUIRES(mutex_) { return stopping_ || wakePending_; });
        resting_ = false;
    }
    running_ = false;
    lock.unlock();
    cv_.notify_all();
    for (auto& worker : workers) worker.join();
    writeStatus(true);
}

void ChangeQueue::work() {
    MutexLock lock(mutex_);
    while (true) {
        cv_.wait(lock, [this]() FP_REQUIRES(mutex_) { return !picked_.empty() || !running_; });
        if (picked_.empty()) return;
        const PendingChange change = std::move(picked_.front());
        picked_.pop_front();
        const bool go = !stopping_;
        lock.unlock();
        // Not sent once the host stops: it stays queued for the next start.
        const auto sentAt = clock_->steadyNow();
        const Outcome outcome = go ? send(change) : Outcome{};
        const auto tookMs = std::chrono::duration<double, std::milli>(clock_->steadyNow() - sentAt).count();
        lock.lock();
        if (go) typicalAnswerMs_ += (tookMs - typicalAnswerMs_) / 8;
        // Before the feed runs again, so that its page finds the change waiting for it.
        if (outcome.retry && outcome.providerAway && !retriedOnReachable_.count(change.localId)) {
            awaitingProvider_.insert(change.localId);
        } else if (!outcome.retry) {
            awaitingProvider_.erase(change.localId);
            retriedOnReachable_.erase(change.localId);
        }
        lock.unlock();
        if (outcome.changedServer && !outcome.retry) connection_->reached();
        std::vector<std::string> changed;
        if (outcome.changedServer) {
            if (change.identifier) changed.push_back(*change.identifier);
            // A creation's item has its identifier only now.
            if (const auto node = replica_->node(change.localId); node && node->identifier && node->identifier != change.identifier)
                changed.push_back(*node->identifier);
        }
        gate_.endMutation(outcome.changedServer, changed);
        lock.lock();
        inFlight_.erase(change.localId);
        renaming_.erase(change.localId);
        wakePending_ = true;
        cv_.notify_all();
    }
}

ItemPtr ChangeQueue::currentItem(const ItemIdentifier& identifier) {
    auto item = calls_.item(identifier);
    return item && *item ? **item : nullptr;
}

void ChangeQueue::restoreKept(const PendingChange& change, const ItemIdentifier& identifier) {
    if (auto settled = replica_->settleDeletion(change.localId); !settled) {
        hostLog(domain_, "delete " + identifier + ": " + describe(settled.error()));
        return;
    }
    std::vector<ItemPtr> restored;
    for (ItemIdentifier next = identifier; restored.size() < kMaxRestoredDepth;) {
        auto item = currentItem(next);
        if (!item) break;
        restored.insert(restored.begin(), item);
        next = item->parentItemIdentifier();
        if (next == kRootContainerItemIdentifier || replica_->nodeByIdentifier(next)) break;
        const auto cancelled = replica_->cancelDeletion(next);
        if (!cancelled) hostLog(domain_, "delete " + next + ": " + describe(cancelled.error()));
        if (!cancelled || !*cancelled) break;
    }
    if (!restored.empty()) {
        auto delta = replica_->applyChanges(restored, {}, std::nullopt);
        if (delta) gate_.applyDelta(std::move(*delta));
        else hostLog(domain_, "delete " + identifier + ": cannot show it again: " + describe(delta.error()));
    }
}

Expected<ChangeQueue::FolderContents> ChangeQueue::lookInto(const ItemIdentifier& folder) {
    auto found = std::make_shared<std::atomic<int>>(0);  // bit 1: unseen, bit 2: deletion queued
    auto listed = calls_.list(folder, [found, replica = replica_](std::vector<ItemPtr> items) {
        for (const auto& item : items)
            found->fetch_or(!item || !replica->deletionQueued(item->itemIdentifier()) ? 1 : 2);
        return Expected<void>();
    });
    if (!listed) return userCancelledError();
    if (!*listed) return listed->error();
    return FolderContents{.unseen = (found->load() & 1) != 0, .deletionsQueued = (found->load() & 2) != 0};
}

bool ChangeQueue::goneFromProvider(const ItemIdentifier& identifier) {
    auto item = calls_.item(identifier);
    return item && !*item && item->error().is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem);
}

bool ChangeQueue::remakeIfGone(int64_t localId, const std::string& what) {
    const auto folder = replica_->node(localId);
    if (!folder || !folder->isFolder || !folder->identifier || !goneFromProvider(*folder->identifier)) return false;
    const auto remade = replica_->remakeFolder(localId);
    if (!remade) hostLog(domain_, what + ": cannot make " + folder->filename + " again: " + describe(remade.error()));
    if (!remade || !*remade) return false;
    hostLog(domain_, what + ": its folder " + folder->filename + " is gone from the provider; made again");
    return true;
}

ItemPtr ChangeQueue::itemNamed(const ItemIdentifier& parent, const std::string& filename) {
    // Written by the batches, read once the listing is done (the rendezvous orders the two).
    auto found = std::make_shared<ItemPtr>();
    auto listed = calls_.list(parent, [found, filename](std::vector<ItemPtr> items) {
        for (const auto& item : items)
            if (!*found && item && item->filename() == filename) *found = item;
        return Expected<void>();
    });
    if (!listed || !*listed) return nullptr;
    return *found;
}

bool ChangeQueue::leavingItsName(const ItemPtr& holder, const PendingChange& change) {
    const auto node = replica_->nodeByIdentifier(holder->itemIdentifier());
    if (!node) return false;
    const auto queued = replica_->pendingChange(node->localId);
    // A parked change does not go, and a deletion is waited for by its own rule. Only a change
    // queued before this one is waited for: two items swapping names would otherwise wait
    // for each other for ever.
    if (!queued || queued->parked || queued->deleted || queued->seq >= change.seq) return false;
    if (node->filename != holder->filename()) return true;
    ItemIdentifier parent = kRootContainerItemIdentifier;
    if (node->parentId != kRootLocalId) {
        const auto folder = replica_->node(node->parentId);
        if (!folder || !folder->identifier) return true;  // moved into a folder not made yet
        parent = *folder->identifier;
    }
    return parent != holder->parentItemIdentifier();
}

bool ChangeQueue::waitsForNameOf(const PendingChange& change, const ItemPtr& holder, const std::string& what) {
    if (!holder) return false;
    const bool deleted = replica_->deletionQueued(holder->itemIdentifier());
    if (!deleted && !leavingItsName(holder, change)) return false;
    if (change.readyAtMs == 0)
        hostLog(domain_, what + (deleted ? ": waits for the deletion of the item holding that name"
                                         : ": waits for the item holding that name to be renamed or moved"));
    if (auto held = replica_->holdBack(change.localId, nowMs() + options_.firstRetry.count()); !held)
        hostLog(domain_, what + ": cannot hold it back: " + describe(held.error()));
    return true;
}

bool ChangeQueue::changedSince(const PendingChange& sent, const std::string& what, const Error& error) {
    const auto now = replica_->pendingChange(sent.localId);
    if (now && now->generation == sent.generation) return false;
    hostLog(domain_, what + " refused: " + describe(error) + "; changed locally meanwhile, sending that instead");
    return true;
}

ChangeQueue::Outcome ChangeQueue::failed(const PendingChange& change, const std::string& what, const Error& error,
                                         FailureAction action) {
    // Changed locally while it was out (deleted, written, renamed): the failure belongs to a
    // version of the change that is gone; what is queued now goes out next.
    const auto now = replica_->pendingChange(change.localId);
    if (!now || now->generation != change.generation) {
        hostLog(domain_, what + " failed: " + describe(error) + "; changed locally meanwhile, sending that instead");
        return {};
    }
    if (ConnectionRules::signInError(error)) connection_->failed(error);
    else if (ConnectionRules::offlineError(error) && connection_->state().state == Reachability::online) gate_.checkConnection();
    const bool park = action == FailureAction::park;
    const bool retry = action == FailureAction::retry;
    const int64_t wait = retry ? backoffMs(change.attempts + 1) : 0;
    hostLog(domain_, what + " failed: " + describe(error) +
                         (retry ? "; will try again in " + std::to_string(wait) + " ms" : park ? "; kept locally" : ""));
    if (auto recorded = replica_->recordFailure(change.localId, what + ": " + error.localizedDescription(), park); !recorded)
        hostLog(domain_, what + ": cannot record the failure: " + describe(recorded.error()));
    if (park) tell(NoticeKind::notUploaded, replica_->node(change.localId), error.localizedDescription());
    // Only this change waits: the others, of unrelated items, go on meanwhile.
    if (retry) {
        if (auto held = replica_->holdBack(change.localId, nowMs() + wait); !held)
            hostLog(domain_, what + ": cannot hold it back: " + describe(held.error()));
    }
    Outcome o;
    o.retry = retry;
    o.providerAway = providerAway(error);
    return o;
}

bool ChangeQueue::applied(const PendingChange& change, const std::string& what, Expected<ReplicaDelta> delta,
                          Outcome& outcome) {
    if (!delta) {
        outcome = failedLocally(change, what, delta.error());
        return false;
    }
    gate_.applyDelta(std::move(*delta));
    return true;
}

ChangeQueue::Outcome ChangeQueue::failedLocally(const PendingChange& change, const std::string& what, const Error& error) {
    return failed(change, what, error, afterFailure(error, change.attempts, false));
}

ChangeQueue::Outcome ChangeQueue::parked(const PendingChange& change, const std::string& what, const Error& error) {
    return failed(change, what, error, FailureAction::park);
}

std::optional<std::filesystem::path> ChangeQueue::contentsOf(const Node& node) {
    // The cached file itself: a writer that opens it while it is being sent gets a copy of
    // its own (ContentCache::reopenWritable), so the provider reads a file nobody changes.
    auto path = cache_->pathOf(node.localId);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        hostLog(domain_, "the local contents of " + node.filename + " are missing");
        return std::nullopt;
    }
    return path;
}

std::optional<ContentDigests> ChangeQueue::digestsOf(const Node& node, const std::optional<std::filesystem::path>& contents) {
    if (!contents) return std::nullopt;
    return cache_->digests().forSending(node.localId, *contents);
}

std::optional<ReplicaDelta> ChangeQueue::splitOff(const Node& node, const PendingChange& sent) {
    // Under the lock, so that no writer opens the file while it moves.
    MutexLock lock(mutex_);
    if (writers_.count(node.localId)) return std::nullopt;
    const auto queued = replica_->pendingChange(node.localId);
    if (!queued || queued->generation != sent.generation) return std::nullopt;
    const auto from = cache_->pathOf(node.localId);
    std::string name;
    std::optional<int64_t> moved;
    auto delta = replica_->splitOff(
        node.localId,
        [&](int64_t newLocalId) {
            if (::rename(from.c_str(), cache_->pathOf(newLocalId).c_str()) != 0) return false;
            moved = newLocalId;
            return true;
        },
        name);
    if (!delta) {
        hostLog(domain_, "modify " + node.filename + ": cannot keep the edit beside it: " + describe(delta.error()));
        if (moved) ::rename(cache_->pathOf(*moved).c_str(), from.c_str());  // the split was undone
        return std::nullopt;
    }
    hostLog(domain_, "modify " + node.filename + ": the edit is kept as " + name);
    tell(NoticeKind::conflictKept, node, name);
    return std::move(*delta);
}

bool ChangeQueue::writingAtOrBelow(int64_t localId) {
    std::vector<int64_t> writing;
    {
        MutexLock lock(mutex_);
        for (const auto& [id, count] : writers_) writing.push_back(id);
    }
    constexpr int kMaxDepth = 1024;  // a loop an older replica may hold ends the walk
    for (int64_t at : writing)
        for (int depth = 0; at != 0 && depth < kMaxDepth; ++depth) {
            if (at == localId) return true;
            const auto node = replica_->node(at);
            at = node ? node->parentId : 0;
        }
    return false;
}

bool ChangeQueue::hasLocalEdits(const Node& node) { return !replica_->localEditsBelow(node.localId).empty(); }

bool ChangeQueue::keepLocalEdits(const Node& node) {
    bool all = true;
    for (const auto& edited : replica_->localEditsBelow(node.localId)) all = refused_.keep(edited) && all;
    return all;
}

MutationScope ChangeQueue::scopeOf(const PendingChange& change) {
    // Fields a new version of a file carries; a rename or a move is checked against more.
    constexpr uint64_t kVersionFields = (ItemFields::contents | ItemFields::contentModificationDate |
                                         ItemFields::creationDate | ItemFields::lastUsedDate)
                                            .rawValue();
    MutationScope scope;
    if (change.deleted || (!change.created && (change.fields & ~kVersionFields) != 0)) return scope;
    const auto node = replica_->node(change.localId);
    if (!node || (!change.created && (node->isFolder || !node->identifier))) return scope;
    std::string parent = kRootContainerItemIdentifier;
    if (node->parentId != kRootLocalId) {
        const auto p = replica_->node(node->parentId);
        if (!p || !p->identifier) return scope;
        parent = *p->identifier;
    }
    scope.independent = true;
    scope.restsOn.push_back(std::move(parent));
    if (node->identifier) scope.restsOn.push_back(*node->identifier);
    return scope;
}

ChangeQueue::Outcome ChangeQueue::send(const PendingChange& change) {
    if (change.deleted) return sendDeletion(change);
    const auto node = replica_->node(change.localId);
    if (!node) return {};
    ItemIdentifier parent = kRootContainerItemIdentifier;
    if (node->parentId != kRootLocalId) {
        const auto p = replica_->node(node->parentId);
        if (!p || !p->identifier) return {};
        parent = *p->identifier;
    }
    if (change.created) return sendCreation(change, *node, parent);
    return sendModification(change, *node, parent);
}

ChangeQueue::Outcome ChangeQueue::sendDeletion(const PendingChange& change) {
    const ItemIdentifier identifier = change.identifier.value_or("");
    const std::string what = "delete " + identifier;
    Outcome o;
    o.changedServer = true;
    if (change.fields & kDeletedFolder) {
        // What it held locally went first; what is left on the provider's side (a conflicted
        // copy, say) was never seen locally, and the recursive deletion would take it unseen.
        // Not knowing is no licence to delete: the deletion waits until the folder can be
        // looked at.
        const auto inside = lookInto(identifier);
        if (!inside && !inside.error().is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem))
            return failed(change, what, inside.error(), afterFailure(inside.error(), change.attempts, true));
        if (inside && inside->unseen) {
            hostLog(domain_, what + ": it holds items not seen locally; restored");
            restoreKept(change, identifier);
            tell(NoticeKind::deletionRefused, replica_->nodeByIdentifier(identifier),
                 "It holds items this device has not shown yet.");
            return o;
        }
        // The deletions of what it held wait (their backoff, a writer): they go first, each
        // checked against the version seen here, which the folder's would take unchecked.
        if (inside && inside->deletionsQueued) {
            if (change.readyAtMs == 0) hostLog(domain_, what + ": waits for the deletions of what it holds");
            if (auto held = replica_->holdBack(change.localId, nowMs() + options_.firstRetry.count()); !held)
                hostLog(domain_, what + ": cannot hold it back: " + describe(held.error()));
            return {};
        }
    }
    const auto answer = calls_.deleteItem(identifier, change.base);
    if (!answer) return {};
    if (*answer) {
        if (auto settled = replica_->settleDeletion(change.localId); !settled)
            return failedLocally(change, what, settled.error());
        return o;
    }
    const Error& error = answer->error();
    const FailureAction action =
        actionFor(error, {.kind = ChangeKind::deletion, .folder = (change.fields & kDeletedFolder) != 0, .attempts = change.attempts});
    switch (action) {
    case FailureAction::restore:
        // The provider keeps the item: show it again, with the folders above it that were
        // removed locally too, whose deletions would otherwise take it with them.
        hostLog(domain_, what + " refused: " + describe(error) + "; restored");
        restoreKept(change, identifier);
        tell(NoticeKind::deletionRefused, replica_->nodeByIdentifier(identifier), error.localizedDescription());
        return o;
    case FailureAction::settleDeletion:
        if (auto settled = replica_->settleDeletion(change.localId); !settled)
            return failedLocally(change, what, settled.error());
        return o;
    default:
        return failed(change, what, error, action);
    }
}

ChangeQueue::Outcome ChangeQueue::sendCreation(const PendingChange& change, const Node& node,
                                               const ItemIdentifier& parent) {
    const std::string what = "create " + node.filename;
    std::optional<std::filesystem::path> contents;
    if (!node.isFolder) {
        contents = contentsOf(node);
        if (!contents) return failedLocally(change, what, fileWriteUnknownError("The local contents cannot be read."));
    }
    SyncActivity::Scope sending(contents ? activity_.get() : nullptr, SyncActivity::Direction::send, node.displayName,
                                node.size.value_or(0));
    const auto answer = calls_.createItem(Replica::itemOf(node, parent), ItemFields::contents | ItemFields::filename,
                                          contents, digestsOf(node, contents),
                                          [&](std::shared_ptr<Progress> p) { sending.setProgress(std::move(p)); });
    if (!answer) return {};
    Outcome o;
    if (!answer->error && answer->item) {
        o.changedServer = true;
        applied(change, what, replica_->settle(change, *answer->item, answer->fetchContent), o);
        return o;
    }
    const Error error = answer->error.value_or(fileWriteUnknownError("The provider answered without an item."));
    const FailureAction action =
        actionFor(error, {.kind = ChangeKind::creation, .folder = node.isFolder, .attempts = change.attempts});
    // A name or place refused that the item no longer has (renamed or moved meanwhile): what
    // is queued now goes instead, rather than the answer undoing the user's rename.
    const bool answersTheName = action == FailureAction::mergeWithFolder || action == FailureAction::takeFreeName ||
                                action == FailureAction::remakeFolder;
    if (answersTheName && changedSince(change, what, error)) return o;
    switch (action) {
    case FailureAction::mergeWithFolder: {
        // A folder of that name is on the provider's side already (made elsewhere, or by an
        // earlier attempt whose answer was lost): this one becomes that one, and what is
        // inside goes into it.
        const auto existing = itemNamed(parent, node.filename);
        // Removed locally, its deletion not gone yet: merged, this folder would go with it.
        if (waitsForNameOf(change, existing, what)) return o;
        const auto type = existing ? existing->contentType() : std::nullopt;
        if (!type || !type->conforms(UTType::folder())) break;
        hostLog(domain_, what + ": a folder of that name exists; merged with it");
        auto delta = replica_->settle(change, *existing, false);
        if (delta) {
            if (auto marked = replica_->markListingOutdated(node.localId); !marked)
                hostLog(domain_, what + ": cannot mark its listing outdated: " + describe(marked.error()));
        }
        o.changedServer = true;
        applied(change, what, std::move(delta), o);
        return o;
    }
    case FailureAction::takeFreeName:
        if (waitsForNameOf(change, itemNamed(parent, node.filename), what)) return o;
        // The name and the provider's name for a copy are both taken on the provider's side:
        // the new file takes a free local name and goes out under it.
        for (int n = 2; n < 100; ++n) {
            const std::string name = withDuplicateSuffix(node.displayName, n);
            ReplicaDelta delta;
            const auto renamed = replica_->renameLocal(node.localId, node.parentId, name, true, delta);
            if (renamed.error == EEXIST) continue;
            if (renamed.error) break;
            hostLog(domain_, what + ": the name is taken on the provider's side; kept as " + name);
            gate_.applyDelta(std::move(delta));
            return o;
        }
        break;
    case FailureAction::remakeFolder:
        if (remakeIfGone(node.parentId, what)) return o;
        break;
    default:
        return failed(change, what, error, action);
    }
    // A name the provider holds already (a folder), a folder gone meanwhile: the item stays
    // where it was put, with its bytes, shown in the status with the reason, until it is
    // changed, renamed or moved.
    return parked(change, what, error);
}

ChangeQueue::Outcome ChangeQueue::sendModification(const PendingChange& change, const Node& node,
                                                   const ItemIdentifier& parent) {
    const ItemFields fields(change.fields);
    const std::string what = "modify " + node.filename;
    std::optional<std::filesystem::path> contents;
    if (fields.contains(ItemFields::contents) && !node.isFolder) {
        contents = contentsOf(node);
        if (!contents) return failedLocally(change, what, fileWriteUnknownError("The local contents cannot be read."));
    }
    SyncActivity::Scope sending(contents ? activity_.get() : nullptr, SyncActivity::Direction::send, node.displayName,
                                node.size.value_or(0));
    const auto answer = calls_.modifyItem(Replica::itemOf(node, parent), change.base, fields, contents, digestsOf(node, contents),
                                          [&](std::shared_ptr<Progress> p) { sending.setProgress(std::move(p)); });
    if (!answer) return {};
    Outcome o;
    o.changedServer = true;
    const ItemIdentifier identifier = node.identifier.value_or("");
    if (!answer->error) {
        ItemPtr item = answer->item ? answer->item : currentItem(identifier);
        if (!item) return failedLocally(change, what, serverUnreachableError("The provider answered without an item."));
        if (answer->fetchContent) hostLog(domain_, what + ": changed elsewhere; the local edit was kept as a copy");
        Expected<ReplicaDelta> delta = ReplicaDelta{};
        if (answer->fetchContent) {
            // Under the lock, so that no writer opens the file while its bytes are let go.
            MutexLock lock(mutex_);
            delta = replica_->settle(change, *item, true, writers_.count(node.localId) > 0);
        } else {
            delta = replica_->settle(change, *item, false);
        }
        if (applied(change, what, std::move(delta), o) && answer->fetchContent) tell(NoticeKind::conflictKept, node, "");
        return o;
    }
    const Error& error = *answer->error;
    const bool movesOrRenames = (change.fields & (ItemFields::filename | ItemFields::parentItemIdentifier).rawValue()) != 0;
    const FailureAction action = actionFor(error, {.kind = ChangeKind::modification, .folder = node.isFolder,
                                                   .movesOrRenames = movesOrRenames, .attempts = change.attempts});
    switch (action) {
    case FailureAction::forget:
        return forgetGone(change, node, what, error);
    case FailureAction::renameBack: {
        if (changedSince(change, what, error)) return o;
        // Taken back once its writers are done: the provider's record would replace the file.
        if (writingAtOrBelow(node.localId)) return failed(change, what, error, FailureAction::retry);
        if (waitsForNameOf(change, itemNamed(parent, node.filename), what)) return o;
        // The name is taken on the provider's side (say by an item a refused deletion brought
        // back): the item goes back to the provider's name and place, and its edits still go out.
        auto current = currentItem(identifier);
        // Nothing to go back to: sent again, it would be refused the same way for good.
        if (!current && goneFromProvider(identifier)) return forgetGone(change, node, what, error);
        if (!current) return failedLocally(change, what, error);
        hostLog(domain_, what + ": the name is taken on the provider's side; renamed back");
        if (applied(change, what, replica_->revert(change, current, false, what + ": " + error.localizedDescription()), o))
            tell(NoticeKind::changeRefused, node, "The name is taken in that folder on the server.");
        return o;
    }
    case FailureAction::splitOff:
        // Changed elsewhere, and the name for a copy of this edit is taken too: the edit
        // becomes a new file beside it, and the item shows the provider's version. Not while
        // someone writes it (or wrote it since): then the next attempt carries the newer bytes.
        if (auto delta = splitOff(node, change); delta) {
            gate_.applyDelta(std::move(*delta));
            if (auto current = currentItem(identifier)) {
                auto refreshed = replica_->applyChanges({current}, {}, std::nullopt);
                if (refreshed) gate_.applyDelta(std::move(*refreshed));
                else hostLog(domain_, what + ": cannot show the other version: " + describe(refreshed.error()));
            }
            return o;
        }
        if (auto recorded = replica_->recordFailure(change.localId, what + ": " + error.localizedDescription(), false); !recorded)
            hostLog(domain_, what + ": cannot record the failure: " + describe(recorded.error()));
        return o;
    case FailureAction::revert: {
        if (writingAtOrBelow(node.localId)) return failed(change, what, error, FailureAction::retry);
        auto current = currentItem(identifier);
        if (!current) return failedLocally(change, what, error);
        hostLog(domain_, what + " refused: " + describe(error) + "; restored");
        const bool onlyContents = (change.fields & ~ItemFields::contents.rawValue()) == 0;
        // Refused contents stay here, parked; a refused name or place is taken back.
        if (applied(change, what, replica_->revert(change, current, onlyContents, what + ": " + error.localizedDescription()), o))
            tell(onlyContents ? NoticeKind::notUploaded : NoticeKind::changeRefused, node, error.localizedDescription());
        return o;
    }
    default:
        o = failed(change, what, error, action);
        o.changedServer = true;  // a rename may have gone through before the upload failed
        return o;
    }
}

ChangeQueue::Outcome ChangeQueue::forgetGone(const PendingChange& change, const Node& node, const std::string& what,
                                             const Error& error) {
    // Edits the provider could save arrive as a new item through the feed. When its folder
    // went too, the folder is made again for what was written locally; what still cannot be
    // saved is kept aside rather than thrown away.
    Outcome o;
    o.changedServer = true;
    // Never while a writer has it (or a file inside it) open: what it writes next would go
    // nowhere. Asked again once the writers are done, with everything they wrote.
    if (writingAtOrBelow(node.localId)) return failed(change, what, error, FailureAction::retry);
    const bool edited = hasLocalEdits(node);
    if (edited && remakeIfGone(node.isFolder ? node.localId : node.parentId, what)) return o;
    if (!keepLocalEdits(node)) return parked(change, what, error);  // not dropped unkept
    hostLog(domain_, what + ": the item no longer exists on the provider's side; removed locally");
    if (applied(change, what, replica_->dropItem(change.localId), o) && edited)
        tell(NoticeKind::keptAside, node, refused_.folder().string());
    return o;
}

void ChangeQueue::tell(NoticeKind kind, const std::optional<Node>& node, std::string detail) {
    if (notices_ && node) notices_->tell({kind, node->displayName, std::move(detail)});
}

void ChangeQueue::writeStatus(bool now) {
    const auto at = clock_->steadyNow();
    if (!now && at - statusWrittenAt_ < kStatusEvery) return;
    statusWrittenAt_ = at;
    status_.update(*replica_, refused_, *activity_, clock_->wallNow(), connection_->state());
}

}  // namespace fp::host
