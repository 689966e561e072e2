#include "platform/host/ChangeQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/host/HostLog.h"
#include "platform/host/NameMapping.h"
#include "platform/host/ProviderCalls.h"
#include "platform/manager/FileOps.h"

namespace fp::host {

namespace {

int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// How long stop() waits for a change the provider is still working on.
constexpr std::chrono::seconds kAbandonAfter{5};
// Failures other than an unreachable provider or account or a full disk are tried this often,
// then parked.
constexpr int kAttemptsBeforeParking = 5;

// The local disk is full: the change goes once there is room, however long that takes.
bool outOfSpace(const Error& error) { return error.is(kCocoaErrorDomain, CocoaErrorCode::fileWriteOutOfSpace); }

bool providerAway(const Error& error) {
    return error.is(kFileProviderErrorDomain, FileProviderErrorCode::serverUnreachable) ||
           error.is(kFileProviderErrorDomain, FileProviderErrorCode::notAuthenticated);
}

// How often writes the replica could not record (a full disk) are tried again.
constexpr std::chrono::milliseconds kRecordWritesEvery{1000};

// Items kept back that the status file names, at the most (the counts are always complete).
constexpr size_t kMaxListedInStatus = 200;

// Folders brought back above an item whose deletion was refused, at the most.
constexpr size_t kMaxRestoredDepth = 256;

// Failures that say nothing about the change itself: the provider, the network or the
// account is not there right now.
bool worthRetrying(const Error& error) {
    return error.is(kFileProviderErrorDomain, FileProviderErrorCode::serverUnreachable) ||
           error.is(kFileProviderErrorDomain, FileProviderErrorCode::notAuthenticated) ||
           error.is(kFileProviderErrorDomain, FileProviderErrorCode::insufficientQuota) ||
           error.is(kCocoaErrorDomain, CocoaErrorCode::fileWriteUnknown) || outOfSpace(error) ||
           error.is(kCocoaErrorDomain, CocoaErrorCode::userCancelled);
}

std::string describe(const Error& error) {
    return error.localizedDescription() + " (" + error.domain + " " + std::to_string(error.code) + ")";
}

// One provider call's answer, waited for by the queue thread.
struct ChangeAnswer {
    ItemPtr item;
    bool fetchContent = false;
    std::optional<Error> error;
};

}  // namespace

ChangeQueue::ChangeQueue(std::string domain, ReplicatedExtension& extension, std::shared_ptr<Replica> replica,
                         std::shared_ptr<ContentCache> cache, MutationGate& gate, QueuePaths paths, QueueOptions options)
    : domain_(std::move(domain)), extension_(extension), replica_(std::move(replica)), cache_(std::move(cache)),
      gate_(gate), paths_(std::move(paths)), options_(options) {}

std::shared_ptr<ChangeQueue> ChangeQueue::create(std::string domain, ReplicatedExtension& extension,
                                                 std::shared_ptr<Replica> replica, std::shared_ptr<ContentCache> cache,
                                                 MutationGate& gate, QueuePaths paths, QueueOptions options) {
    return std::shared_ptr<ChangeQueue>(new ChangeQueue(std::move(domain), extension, std::move(replica),
                                                        std::move(cache), gate, std::move(paths), options));
}

ChangeQueue::~ChangeQueue() { stop(); }

void ChangeQueue::start() {
    std::lock_guard lock(mutex_);
    if (running_ || stopping_) return;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void ChangeQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) stoppedAt_ = std::chrono::steady_clock::now();
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool ChangeQueue::stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool ChangeQueue::abandoned() {
    std::lock_guard lock(mutex_);
    return stopping_ && std::chrono::steady_clock::now() - stoppedAt_ > kAbandonAfter;
}

void ChangeQueue::wake() {
    {
        std::lock_guard lock(mutex_);
        wakePending_ = true;
    }
    cv_.notify_all();
}

void ChangeQueue::providerReachable() {
    {
        std::lock_guard lock(mutex_);
        if (awaitingProvider_.empty()) return;
        reachablePending_ = true;
        wakePending_ = true;
    }
    cv_.notify_all();
}

int64_t ChangeQueue::now() const { return options_.clock ? options_.clock() : nowMilliseconds(); }

int64_t ChangeQueue::backoffMs(int attempts) {
    const int64_t first = std::max<int64_t>(1, options_.firstRetry.count());
    const int64_t cap = std::max(first, static_cast<int64_t>(options_.maxRetry.count()));
    const int doublings = std::clamp(attempts - 1, 0, 40);
    const int64_t full = (cap >> doublings) < first ? cap : first << doublings;
    // Drawn from the upper half, so that changes failing together do not come back together.
    std::lock_guard lock(mutex_);
    return full - std::uniform_int_distribution<int64_t>(0, full / 2)(jitter_);
}

void ChangeQueue::retryAwaitingProvider() {
    std::set<int64_t> due;
    {
        std::lock_guard lock(mutex_);
        if (!reachablePending_) return;
        reachablePending_ = false;
        due.swap(awaitingProvider_);
        retriedOnReachable_.insert(due.begin(), due.end());
    }
    const int64_t t = now();
    for (int64_t localId : due) {
        const auto change = replica_->pendingChange(localId);
        if (!change || change->parked || change->readyAtMs <= t) continue;
        // Not brought forward, it still goes when its own backoff ends.
        if (auto ready = replica_->holdBack(localId, t); !ready)
            hostLog(domain_, "cannot send a change now: " + describe(ready.error()));
    }
}

bool ChangeQueue::beginWriting(int64_t localId) {
    std::lock_guard lock(mutex_);
    ++writers_[localId];
    return inFlight_ == localId;
}

bool ChangeQueue::endWriting(int64_t localId) {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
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

int64_t ChangeQueue::readyAfterWrite(int64_t localId) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (lastWritten_.size() > 4096)
        std::erase_if(lastWritten_, [&](const auto& e) { return now - e.second > options_.quietPeriod; });
    auto [it, first] = lastWritten_.try_emplace(localId, now);
    const bool again = !first && now - it->second < options_.quietPeriod;
    it->second = now;
    return this->now() + (again ? options_.quietPeriod.count() : 0);
}

bool ChangeQueue::idle() {
    {
        std::lock_guard lock(mutex_);
        if (inFlight_ || !writers_.empty()) return false;
    }
    const auto status = replica_->queueStatus();
    return status.pending == status.parked;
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
        if (::stat(path.c_str(), &st) != 0) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
            st.st_size = 0;
            st.st_mtim.tv_sec = 0;
        }
        const auto node = replica_->node(localId);
        if (!node) continue;
        const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        if (node->size == st.st_size) continue;
        if (auto written = replica_->contentsWritten(localId, st.st_size, mtime ? mtime : nowNanoseconds(), 0); !written) {
            hostLog(domain_, "cannot record the size of " + node->filename + " yet: " + describe(written.error()));
            writtenUnrecorded(localId);
        }
    }
}

void ChangeQueue::writtenUnrecorded(int64_t localId) {
    {
        std::lock_guard lock(mutex_);
        unrecorded_.insert(localId);
    }
    cv_.notify_all();
}

void ChangeQueue::recordWrites() {
    std::vector<int64_t> due;
    {
        std::lock_guard lock(mutex_);
        for (int64_t localId : unrecorded_)
            if (!writers_.count(localId)) due.push_back(localId);
    }
    for (int64_t localId : due) {
        // What reached the cached file is the truth; the replica hears of it now.
        struct stat st {};
        bool recorded = ::stat(cache_->pathOf(localId).c_str(), &st) != 0;  // gone: nothing to record
        if (!recorded) {
            const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
            recorded = replica_->contentsWritten(localId, st.st_size, mtime, now()).ok();
        }
        if (!recorded) continue;
        std::lock_guard lock(mutex_);
        unrecorded_.erase(localId);
    }
}

void ChangeQueue::run() {
    recoverInterruptedWrites();
    writeStatus();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wakePending_ = false;
        const bool writesToRecord = !unrecorded_.empty();
        lock.unlock();
        retryAwaitingProvider();
        // After a full disk: the space kept for removals, and closes the replica missed.
        replica_->keepSpaceReserve();
        if (writesToRecord) recordWrites();
        lock.lock();
        std::vector<int64_t> busy;
        for (const auto& [id, count] : writers_) busy.push_back(id);
        const int64_t now = this->now();
        // Picked under the lock, so that a writer arriving now sees it is being sent.
        auto change = replica_->nextChange(now, busy);
        if (change) inFlight_ = change->localId;
        std::optional<int64_t> readyAt;
        if (!change) {
            lock.unlock();
            readyAt = replica_->nextReadyAtMs(now);
            writeStatus();  // what the mount queued meanwhile
            lock.lock();
        }
        if (!change) {
            // Sleep until a held-back file is ready, or something new arrives.
            auto wait = std::chrono::milliseconds(60000);
            if (readyAt && *readyAt > now) wait = std::min(wait, std::chrono::milliseconds(*readyAt - now + 5));
            if (!unrecorded_.empty()) wait = std::min(wait, kRecordWritesEvery);
            cv_.wait_for(lock, wait, [this] { return stopping_ || wakePending_; });
            continue;
        }
        lock.unlock();
        if (!gate_.beginMutation()) {
            lock.lock();
            inFlight_.reset();
            break;
        }
        const Outcome outcome = send(*change);
        lock.lock();
        // Before the feed runs again, so that its page finds the change waiting for it.
        if (outcome.retry && outcome.providerAway && !retriedOnReachable_.count(change->localId)) {
            awaitingProvider_.insert(change->localId);
        } else if (!outcome.retry) {
            awaitingProvider_.erase(change->localId);
            retriedOnReachable_.erase(change->localId);
        }
        lock.unlock();
        gate_.endMutation(outcome.changedServer);
        lock.lock();
        inFlight_.reset();
        lock.unlock();
        writeStatus();
        lock.lock();
    }
    running_ = false;
}

ItemPtr ChangeQueue::currentItem(const ItemIdentifier& identifier) {
    auto answer = std::make_shared<Rendezvous<ItemPtr>>();
    extension_.itemForIdentifier(identifier, [answer](ItemPtr item, std::optional<Error>) { answer->set(std::move(item)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto item = answer->wait([&] { return stopping() || std::chrono::steady_clock::now() > deadline; });
    return item ? *item : nullptr;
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

Expected<bool> ChangeQueue::holdsUnseenItems(const ItemIdentifier& folder) {
    // Items whose own deletion waits here (behind its backoff, say) are not unseen: the
    // folder's deletion takes them as meant, and theirs then finds them gone.
    auto any = std::make_shared<std::atomic<bool>>(false);
    auto answer = std::make_shared<Rendezvous<std::optional<Error>>>();
    listContainer(
        extension_, folder,
        [any, replica = replica_](std::vector<ItemPtr> items) {
            if (std::any_of(items.begin(), items.end(), [&](const ItemPtr& item) {
                    return !item || !replica->deletionQueued(item->itemIdentifier());
                }))
                any->store(true);
            return std::optional<Error>();
        },
        [answer](std::optional<Error> error) { answer->set(std::move(error)); });
    auto error = answer->wait([this] { return abandoned(); });
    if (!error) return userCancelledError();
    if (*error) return **error;
    return any->load();
}

bool ChangeQueue::goneThere(const ItemIdentifier& identifier) {
    auto answer = std::make_shared<Rendezvous<std::optional<Error>>>();
    extension_.itemForIdentifier(identifier, [answer](ItemPtr, std::optional<Error> error) { answer->set(std::move(error)); });
    auto error = answer->wait([this] { return abandoned(); });
    return error && *error && (*error)->is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem);
}

bool ChangeQueue::remakeIfGone(int64_t localId, const std::string& what) {
    const auto folder = replica_->node(localId);
    if (!folder || !folder->isFolder || !folder->identifier || !goneThere(*folder->identifier)) return false;
    const auto remade = replica_->remakeFolder(localId);
    if (!remade) hostLog(domain_, what + ": cannot make " + folder->filename + " again: " + describe(remade.error()));
    if (!remade || !*remade) return false;
    hostLog(domain_, what + ": its folder " + folder->filename + " is gone there; made again");
    return true;
}

ItemPtr ChangeQueue::folderNamed(const ItemIdentifier& parent, const std::string& filename) {
    // Written by the batches, read once the listing is done (the rendezvous orders the two).
    auto found = std::make_shared<ItemPtr>();
    auto answer = std::make_shared<Rendezvous<std::optional<Error>>>();
    listContainer(
        extension_, parent,
        [found, filename](std::vector<ItemPtr> items) {
            for (const auto& item : items) {
                const auto type = item ? item->contentType() : std::nullopt;
                if (!*found && item && item->filename() == filename && type && type->conforms(UTType::folder()))
                    *found = item;
            }
            return std::optional<Error>();
        },
        [answer](std::optional<Error> error) { answer->set(std::move(error)); });
    auto error = answer->wait([this] { return abandoned(); });
    if (!error || *error) return nullptr;
    return *found;
}

ChangeQueue::Outcome ChangeQueue::failed(const PendingChange& change, const std::string& what, const Error& error,
                                         bool park) {
    // Changed here while it was out (deleted, written, renamed): the failure belongs to a
    // version of the change that is gone; what is queued now goes out next.
    const auto now = replica_->pendingChange(change.localId);
    if (!now || now->generation != change.generation) {
        hostLog(domain_, what + " failed: " + describe(error) + "; changed here meanwhile, sending that instead");
        return {};
    }
    if (!park && !providerAway(error) && !outOfSpace(error) && change.attempts + 1 >= kAttemptsBeforeParking) park = true;
    const bool retry = !park && worthRetrying(error);
    const int64_t wait = retry ? backoffMs(change.attempts + 1) : 0;
    hostLog(domain_, what + " failed: " + describe(error) +
                         (retry ? "; will try again in " + std::to_string(wait) + " ms" : park ? "; kept locally" : ""));
    if (auto recorded = replica_->recordFailure(change.localId, what + ": " + error.localizedDescription(), park); !recorded)
        hostLog(domain_, what + ": cannot record the failure: " + describe(recorded.error()));
    // Only this change waits: the others, of unrelated items, go on meanwhile.
    if (retry) {
        if (auto held = replica_->holdBack(change.localId, this->now() + wait); !held)
            hostLog(domain_, what + ": cannot hold it back: " + describe(held.error()));
    }
    Outcome o;
    o.retry = retry;
    o.providerAway = providerAway(error);
    return o;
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

bool ChangeQueue::keepRefused(const Node& node) {
    if (node.isFolder) return true;
    // What the user wrote is not thrown away because the provider lost the item. The copy's
    // name always fits (shortened, extension kept) and is unique (the local id).
    std::error_code ec;
    std::filesystem::create_directories(paths_.refusedFolder, ec);
    const auto target = paths_.refusedFolder / withDuplicateSuffix(node.displayName, static_cast<int>(node.localId));
    if (auto failure = ContentCache::copyFile(cache_->pathOf(node.localId), target)) {
        hostLog(domain_, "could not keep the local edits of " + node.filename + ": " + *failure);
        return false;
    }
    hostLog(domain_, "kept the local edits of " + node.filename + " in " + target.string());
    return true;
}

std::optional<ReplicaDelta> ChangeQueue::splitOff(const Node& node, const PendingChange& sent) {
    // Under the lock, so that no writer opens the file while it moves.
    std::lock_guard lock(mutex_);
    if (writers_.count(node.localId)) return std::nullopt;
    const auto now = replica_->pendingChange(node.localId);
    if (!now || now->generation != sent.generation) return std::nullopt;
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
    return std::move(*delta);
}

bool ChangeQueue::hasLocalEdits(const Node& node) { return !replica_->localEditsBelow(node.localId).empty(); }

bool ChangeQueue::keepLocalEdits(const Node& node) {
    bool all = true;
    for (const auto& edited : replica_->localEditsBelow(node.localId)) all = keepRefused(edited) && all;
    return all;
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
    if (change.fields & kDeletedFolder) {
        // What it held here went first; what is left there (a conflicted copy, say) nobody
        // here has seen, and the recursive deletion would take it unseen. Not knowing is no
        // licence to delete: the deletion waits until the folder can be looked at.
        const auto unseen = holdsUnseenItems(identifier);
        if (!unseen && !unseen.error().is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem))
            return failed(change, "delete " + identifier, unseen.error(), !worthRetrying(unseen.error()));
        if (unseen && *unseen) {
            hostLog(domain_, "delete " + identifier + ": it holds items not seen here; restored");
            restoreKept(change, identifier);
            Outcome o;
            o.changedServer = true;
            return o;
        }
    }
    auto answer = std::make_shared<Rendezvous<std::optional<Error>>>();
    extension_.deleteItem(identifier, change.base, DeleteItemOptions::recursive,
                          [answer](std::optional<Error> error) { answer->set(std::move(error)); });
    auto result = answer->wait([this] { return abandoned(); });
    if (!result) return {};
    const auto& error = *result;
    Outcome o;
    o.changedServer = true;
    if (!error) {
        if (auto settled = replica_->settleDeletion(change.localId); !settled)
            return failed(change, "delete " + identifier, settled.error(), false);
        return o;
    }
    if (error->is(kFileProviderErrorDomain, FileProviderErrorCode::deletionRejected) ||
        error->is(kCocoaErrorDomain, CocoaErrorCode::fileWriteNoPermission)) {
        // The provider keeps the item: show it again, with the folders above it that were
        // removed here too, whose deletions would otherwise take it with them.
        hostLog(domain_, "delete " + identifier + " refused: " + describe(*error) + "; restored");
        restoreKept(change, identifier);
        return o;
    }
    if (error->is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem)) {
        if (auto settled = replica_->settleDeletion(change.localId); !settled)
            return failed(change, "delete " + identifier, settled.error(), false);
        return o;
    }
    return failed(change, "delete " + identifier, *error, !worthRetrying(*error));
}

ChangeQueue::Outcome ChangeQueue::sendCreation(const PendingChange& change, const Node& node,
                                               const ItemIdentifier& parent) {
    std::optional<std::filesystem::path> contents;
    if (!node.isFolder) {
        contents = contentsOf(node);
        if (!contents) return failed(change, "create " + node.filename, fileWriteUnknownError("The local contents cannot be read."), false);
    }
    auto answer = std::make_shared<Rendezvous<ChangeAnswer>>();
    extension_.createItem(Replica::itemOf(node, parent), ItemFields::contents | ItemFields::filename, contents,
                          CreateItemOptions(), [answer](ItemPtr item, ItemFields, bool fetch, std::optional<Error> error) {
                              answer->set(ChangeAnswer{std::move(item), fetch, std::move(error)});
                          });
    auto result = answer->wait([this] { return abandoned(); });
    if (!result) return {};
    Outcome o;
    const std::string what = "create " + node.filename;
    if (!result->error && result->item) {
        o.changedServer = true;
        auto delta = replica_->settle(change, *result->item, result->fetchContent);
        if (!delta) return failed(change, what, delta.error(), false);
        gate_.applyDelta(std::move(*delta));
        return o;
    }
    const Error error = result->error.value_or(fileWriteUnknownError("The provider answered without an item."));
    if (node.isFolder && error.is(kFileProviderErrorDomain, FileProviderErrorCode::filenameCollision)) {
        // A folder of that name is there already (made elsewhere, or by an earlier attempt
        // whose answer was lost): this one becomes that one, and what is inside goes there.
        if (auto existing = folderNamed(parent, node.filename)) {
            if (replica_->deletionQueued(existing->itemIdentifier())) {
                // Removed here, its deletion not gone yet: merged, this folder would go with it.
                if (change.readyAtMs == 0) hostLog(domain_, what + ": waits for the folder of that name removed here to go");
                if (auto held = replica_->holdBack(change.localId, now() + options_.firstRetry.count()); !held)
                    return failed(change, what, held.error(), false);
                return o;
            }
            hostLog(domain_, what + ": a folder of that name exists; merged with it");
            auto delta = replica_->settle(change, *existing, false);
            if (!delta) return failed(change, what, delta.error(), false);
            if (auto marked = replica_->markListingOutdated(node.localId); !marked)
                hostLog(domain_, what + ": cannot mark its listing outdated: " + describe(marked.error()));
            gate_.applyDelta(std::move(*delta));
            o.changedServer = true;
            return o;
        }
    }
    if (!node.isFolder && error.is(kFileProviderErrorDomain, FileProviderErrorCode::filenameCollision)) {
        // The name and the provider's name for a copy are both taken there: the new file takes
        // a free name here and goes out under it.
        for (int n = 2; n < 100; ++n) {
            const std::string name = withDuplicateSuffix(node.displayName, n);
            ReplicaDelta delta;
            const auto renamed = replica_->renameLocal(node.localId, node.parentId, name, true, delta);
            if (renamed.error == EEXIST) continue;
            if (renamed.error) break;
            hostLog(domain_, what + ": the name is taken there; kept as " + name);
            gate_.applyDelta(std::move(delta));
            return o;
        }
    }
    if (error.is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem) && remakeIfGone(node.parentId, what))
        return o;
    // A name the provider holds already (a folder), a folder gone meanwhile, or a refusal (no
    // permission there, say): the item stays where it was put, with its bytes, shown in the
    // status with the reason, until it is changed, renamed or moved.
    const bool park = error.is(kFileProviderErrorDomain, FileProviderErrorCode::filenameCollision) ||
                      error.is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem) || !worthRetrying(error);
    return failed(change, what, error, park);
}

ChangeQueue::Outcome ChangeQueue::sendModification(const PendingChange& change, const Node& node,
                                                   const ItemIdentifier& parent) {
    const ItemFields fields(change.fields);
    std::optional<std::filesystem::path> contents;
    if (fields.contains(ItemFields::contents) && !node.isFolder) {
        contents = contentsOf(node);
        if (!contents) return failed(change, "modify " + node.filename, fileWriteUnknownError("The local contents cannot be read."), false);
    }
    auto answer = std::make_shared<Rendezvous<ChangeAnswer>>();
    extension_.modifyItem(Replica::itemOf(node, parent), change.base, fields, contents, ModifyItemOptions(),
                          [answer](ItemPtr item, ItemFields, bool fetch, std::optional<Error> error) {
                              answer->set(ChangeAnswer{std::move(item), fetch, std::move(error)});
                          });
    auto result = answer->wait([this] { return abandoned(); });
    if (!result) return {};
    Outcome o;
    o.changedServer = true;
    const std::string what = "modify " + node.filename;
    const ItemIdentifier identifier = node.identifier.value_or("");
    if (!result->error) {
        ItemPtr item = result->item ? result->item : currentItem(identifier);
        if (!item) return failed(change, what, serverUnreachableError("The provider answered without an item."), false);
        if (result->fetchContent) hostLog(domain_, what + ": changed elsewhere; the local edit was kept as a copy");
        auto delta = replica_->settle(change, *item, result->fetchContent);
        if (!delta) return failed(change, what, delta.error(), false);
        gate_.applyDelta(std::move(*delta));
        return o;
    }
    const Error& error = *result->error;
    if (error.is(kFileProviderErrorDomain, FileProviderErrorCode::noSuchItem)) {
        // Gone from the provider; edits it could save arrive as a new item through the feed.
        // When its folder went too, the folder is made again for what was written here; what
        // still cannot be saved is kept aside rather than thrown away.
        if (hasLocalEdits(node) && remakeIfGone(node.isFolder ? node.localId : node.parentId, what)) return o;
        if (!keepLocalEdits(node)) return failed(change, what, error, true);  // not dropped unkept
        hostLog(domain_, what + ": the item no longer exists there; removed locally");
        auto delta = replica_->dropItem(change.localId);
        if (!delta) return failed(change, what, delta.error(), false);
        gate_.applyDelta(std::move(*delta));
        return o;
    }
    const bool movesOrRenames = (change.fields & (ItemFields::filename | ItemFields::parentItemIdentifier).rawValue()) != 0;
    if (movesOrRenames && error.is(kFileProviderErrorDomain, FileProviderErrorCode::filenameCollision)) {
        // The name is taken there (say by an item a refused deletion brought back): the item
        // goes back to the name and place it has there, and its edits still go out.
        auto current = currentItem(identifier);
        if (!current) return failed(change, what, error, false);
        hostLog(domain_, what + ": the name is taken there; renamed back");
        auto delta = replica_->revert(change, current, false, what + ": " + error.localizedDescription());
        if (!delta) return failed(change, what, delta.error(), false);
        gate_.applyDelta(std::move(*delta));
        return o;
    }
    if (!movesOrRenames && !node.isFolder && error.is(kFileProviderErrorDomain, FileProviderErrorCode::filenameCollision)) {
        // Changed there, and the name for a copy of this edit is taken too: the edit becomes
        // a new file beside it, and the item shows the provider's version. Not while someone
        // writes it (or wrote it since): then the next attempt carries the newer bytes.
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
    }
    if (error.is(kCocoaErrorDomain, CocoaErrorCode::fileWriteNoPermission)) {
        auto current = currentItem(identifier);
        if (!current) return failed(change, what, error, false);
        hostLog(domain_, what + " refused: " + describe(error) + "; restored");
        const bool onlyContents = (change.fields & ~ItemFields::contents.rawValue()) == 0;
        auto delta = replica_->revert(change, current, onlyContents, what + ": " + error.localizedDescription());
        if (!delta) return failed(change, what, delta.error(), false);
        gate_.applyDelta(std::move(*delta));
        return o;
    }
    o = failed(change, what, error, !worthRetrying(error));
    o.changedServer = true;  // a rename may have gone through before the upload failed
    return o;
}

void ChangeQueue::writeStatus() {
    const auto status = replica_->queueStatus(kMaxListedInStatus);
    nlohmann::json j = {{"domain", domain_}, {"pid", static_cast<int64_t>(::getpid())}, {"pending", status.pending},
                        {"parked", status.parked}};
    const int64_t t = now();
    if (status.retryAtMs && *status.retryAtMs > t) j["retryInSeconds"] = (*status.retryAtMs - t) / 1000 + 1;
    j["lastError"] = status.lastError ? nlohmann::json(*status.lastError) : nlohmann::json(nullptr);
    // Everything kept back, so that the user can find it: items parked where they are in the
    // mount, and the local edits of items gone from the provider, kept as copies here.
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& k : status.keptBack) {
        nlohmann::json entry = {{"reason", k.reason}};
        if (k.path) entry["path"] = *k.path;
        else if (k.identifier) entry["identifier"] = *k.identifier;
        kept.push_back(std::move(entry));
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(paths_.refusedFolder, ec), end; !ec && it != end; it.increment(ec)) {
        if (kept.size() >= kMaxListedInStatus) break;
        kept.push_back({{"copy", it->path().string()}, {"reason", "local edits of an item deleted on the server"}});
    }
    j["keptBack"] = std::move(kept);
    const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (text == lastStatus_) return;
    if (auto e = detail::replaceFileAtomically(paths_.statusFile.string(), text))
        hostLog(domain_, "cannot write the status: " + e->localizedDescription());
    else lastStatus_ = text;
}

}  // namespace fp::host
