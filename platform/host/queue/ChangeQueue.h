// ChangeQueue: carries the local changes recorded in the replica to the provider in queue
// order, up to maxInFlight of unrelated items at once (Replica::nextChange says which may go beside
// the ones out): a thread picks them, a few workers send them. Files are held back while open for writing
// and for a quiet period after; what the provider answers is applied to the replica; what
// becomes of a failure is FailurePolicy's to say: one it may recover from (-1004 and the
// like) holds that one change back with a backoff of its own while the others go on, and is
// retried at once when the change feed reaches the provider again after it failed (once: a
// change that fails while the feed gets through has a problem of its own). The status file
// (QueueStatusFile) shows the pending count, the last error and every item kept back; it is
// rewritten a few times a second at most while changes go out, and at once when they stop.
// What the user should hear of (a conflicted copy kept, a change parked, a refusal taken
// back) is told to its Notices where it is decided.
// Thread-safe. Owned by its DomainSync; the extension, the gate and the clock outlive it.
// Lock order: ChangeQueue::mutex_ before Replica's lock; the next change is picked from the
// replica without mutex_, and no provider call is made while it is held.
// The host's whole lock order: platform/host/README.md, "Threads and locks".
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/ReplicatedExtension.h"
#include "platform/host/base/Mutex.h"
#include "platform/host/cache/ContentCache.h"
#include "platform/host/queue/rules/FailurePolicy.h"
#include "platform/host/base/HostClock.h"
#include "platform/host/queue/Notices.h"
#include "platform/host/base/ProviderCalls.h"
#include "platform/host/queue/QueueStatusFile.h"
#include "platform/host/queue/RefusedCopies.h"
#include "platform/host/store/Replica.h"
#include "platform/host/base/SyncActivity.h"
#include "platform/host/queue/rules/Connection.h"

namespace fp::host {

struct QueueOptions {
    std::chrono::milliseconds quietPeriod{1000};  // after the last writer of a file closed it
    std::chrono::milliseconds firstRetry{1000};   // backoff after a failure worth retrying, doubled...
    std::chrono::milliseconds maxRetry{60000};    // ...up to this (each wait drawn from its upper half)
    // Changes out at once (Replica::nextChange says which may go together): small files go out
    // at the pace of several requests rather than one round trip after another. While answers
    // come back quickly (a near server), `nearInFlight` are out at once: more only contend for
    // the replica's writer and the provider's threads. Once a typical answer takes
    // `slowAnswer` or longer (a far or slow link, where a small file is a few round trips of
    // 40-150 ms each), up to `maxInFlight`: the link then idles between one file's round trips,
    // and only many files at once fill it. The ceiling is what the server is fairly asked to
    // take from one device at once, and what the provider's transfer threads and kept
    // connections carry without opening new ones.
    size_t maxInFlight = 16;
    size_t nearInFlight = 4;
    std::chrono::milliseconds slowAnswer{25};
};

// How many changes may be out at once when a typical answer has taken `typicalAnswer`.
size_t inFlightLimit(const QueueOptions& options, std::chrono::milliseconds typicalAnswer);

// Where the queue keeps its files: the local edits of items the provider no longer has, and
// the status file.
struct QueuePaths {
    std::filesystem::path refusedFolder;
    std::filesystem::path statusFile;
};

// What a change to the provider rests on: the items whose versions the provider checks it
// against, by the view (cursor) the feed last read.
struct MutationScope {
    // A creation, or new contents of a file, is checked only against its own item and its
    // folder: it may go before the feed has read back what earlier changes did, as long as
    // none of them changed one of `restsOn`. Anything else waits until the feed has.
    bool independent = false;
    std::vector<std::string> restsOn;
};

// What the queue needs of the rest of the host: changes to the provider and the change feed
// take turns, so that each change is made on a view that includes the changes it rests on
// (those out at the same time are unrelated: see Replica::nextChange).
class MutationGate {
public:
    virtual ~MutationGate() = default;
    // Waits until the feed is idle and has read what `scope` rests on, then keeps it from
    // running until every change begun has ended; false when the host stops.
    virtual bool beginMutation(const MutationScope& scope) = 0;
    // Lets the feed run again. When `changedServer`, the feed reads back what this change did
    // to `changed` (identifiers; empty when unknown, which every later change then waits for),
    // at the latest shortly after, and before any change resting on it.
    virtual void endMutation(bool changedServer, const std::vector<std::string>& changed) = 0;
    // The replica changed outside a feed page: the kernel must forget what it showed.
    virtual void applyDelta(ReplicaDelta&& delta) = 0;
    // A change found the provider away: whether it is offline is for the feed to find out (a
    // refusal because the view is old looks the same to a change).
    virtual void checkConnection() {}
};

class ChangeQueue {
public:
    static std::shared_ptr<ChangeQueue> create(std::string domain, ReplicatedExtension& extension,
                                               std::shared_ptr<Replica> replica, std::shared_ptr<ContentCache> cache,
                                               MutationGate& gate, QueuePaths paths, QueueOptions options,
                                               std::shared_ptr<const HostClock> clock,
                                               std::shared_ptr<Notices> notices = nullptr,
                                               std::shared_ptr<SyncActivity> activity = nullptr,
                                               std::shared_ptr<Connection> connection = nullptr);
    ~ChangeQueue();
    ChangeQueue(const ChangeQueue&) = delete;
    ChangeQueue& operator=(const ChangeQueue&) = delete;

    void start();
    // Ends the thread; a provider call in flight is abandoned after a bounded wait (its
    // change stays queued and goes out again on the next start).
    void stop();

    // Something was queued or became ready.
    void wake();
    // While paused nothing is sent; changes go on queueing. What is out when the pause
    // begins finishes.
    void setPaused(bool paused);
    // The provider answered the change feed: changes waiting for a retry go now.
    void providerReachable();
    // The connection came back (online after offline or sign-in needed): every change held
    // back because the provider was away goes now, also those already sent again once.
    void connectionBack();
    // The connection changed: the status file shows it at once.
    void connectionChanged();
    // Files open for writing are not sent. True when the file is being sent right now and
    // has no other writer: the writer must not change the bytes the provider is reading.
    bool beginWriting(int64_t localId);
    // True when this was the file's last writer.
    bool endWriting(int64_t localId);
    // Whether the change of `localId` is out with the provider now.
    bool sending(int64_t localId);
    // The replica could not record what a writer left in the cached file (a full disk): it
    // is recorded, and the change let go, as soon as it can be.
    void writtenUnrecorded(int64_t localId);
    // When a file a writer just changed may be sent (ms since the epoch): at once, unless it
    // was written moments ago too; a file written again and again waits for a quiet period,
    // and so does a `provisional` one (a new file under a temporary name, see TemporaryNames).
    int64_t readyAfterWriteMs(int64_t localId, bool provisional = false);

    // True when every change that can go out has gone (parked ones stay).
    bool idle();
    // For tests that step the queue: true when it does nothing more until something changes
    // (a wake, an answer, the clock): no pick under way or due, nothing picked waiting for a
    // worker, and each change out waits on one of the `callsUnanswered` calls the provider
    // holds.
    bool still(size_t callsUnanswered);
    std::chrono::milliseconds quietPeriod() const { return options_.quietPeriod; }

private:
    ChangeQueue(std::string domain, ReplicatedExtension& extension, std::shared_ptr<Replica> replica,
                std::shared_ptr<ContentCache> cache, MutationGate& gate, QueuePaths paths, QueueOptions options,
                std::shared_ptr<const HostClock> clock, std::shared_ptr<Notices> notices,
                std::shared_ptr<SyncActivity> activity, std::shared_ptr<Connection> connection);
    struct Outcome {
        bool changedServer = false;
        bool retry = false;         // held back by its backoff, then tried again
        bool providerAway = false;  // ...because the provider could not be reached
    };
    int64_t nowMs() const;
    // The backoff of a change that failed `attempts` times: doubling, capped, with jitter.
    int64_t backoffMs(int attempts);
    // Changes waiting for the provider to be reached again go now.
    void retryAwaitingProvider();
    // Records the writes the replica missed, where no writer is at work any more.
    void recordWrites();
    // The picking thread.
    void run();
    // A worker: sends what run() picked, records the outcome, and lets the feed run.
    void work();
    void recoverInterruptedWrites();
    Outcome send(const PendingChange& change);
    MutationScope scopeOf(const PendingChange& change);
    Outcome sendDeletion(const PendingChange& change);
    Outcome sendCreation(const PendingChange& change, const Node& node, const ItemIdentifier& parent);
    Outcome sendModification(const PendingChange& change, const Node& node, const ItemIdentifier& parent);
    // The provider no longer has the item of `change`: its local edits are kept (see the
    // forget action) and the item is removed locally.
    Outcome forgetGone(const PendingChange& change, const Node& node, const std::string& what, const Error& error);
    // The provider's record of an item, or absent.
    ItemPtr currentItem(const ItemIdentifier& identifier);
    // The provider keeps the item whose deletion is `change`: it is shown again, with the
    // folders above it removed locally too, whose deletions would otherwise take it with them.
    void restoreKept(const PendingChange& change, const ItemIdentifier& identifier);
    // What the provider's folder still holds: anything not deleted locally (everything shown
    // in it locally was deleted before it), items whose deletion is queued; or why that cannot
    // be known.
    struct FolderContents {
        bool unseen = false;
        bool deletionsQueued = false;
    };
    Expected<FolderContents> lookInto(const ItemIdentifier& folder);
    // True only when the provider says it has no such item (not when it cannot be asked).
    bool goneFromProvider(const ItemIdentifier& identifier);
    // The folder `localId` is gone from the provider: the provider is asked to make it again,
    // so that what was made or edited in it locally keeps its place. False when the provider
    // still has it (or that is unknown).
    bool remakeIfGone(int64_t localId, const std::string& what);
    // The provider's item of that name in `parent`, or absent (also when it cannot be listed).
    ItemPtr itemNamed(const ItemIdentifier& parent, const std::string& filename);
    // Whether the provider's `holder` is renamed or moved away locally, by a change queued
    // before `change` that is still to go.
    bool leavingItsName(const ItemPtr& holder, const PendingChange& change);
    // The name `change` gives its item is held on the provider's side by `holder`: when the
    // holder's deletion is queued, or its rename or move away, the name is free once that
    // goes, so the change is held back for it (true) rather than taking another name, merging
    // with the holder or going back to the old one.
    bool waitsForNameOf(const PendingChange& change, const ItemPtr& holder, const std::string& what);
    // Whether the item's change was changed locally since `sent` went out (logged so): the
    // refusal of a name it no longer carries is answered by sending what is queued now.
    bool changedSince(const PendingChange& sent, const std::string& what, const Error& error);
    // The cached contents, for the provider to read.
    std::optional<std::filesystem::path> contentsOf(const Node& node);
    // The digests the writer of those contents left, when they still describe them.
    std::optional<ContentDigests> digestsOf(const Node& node, const std::optional<std::filesystem::path>& contents);
    // The local edit of `node` as a new local file beside it (see Replica::splitOff), unless
    // it is being written or changed since `sent`.
    std::optional<ReplicaDelta> splitOff(const Node& node, const PendingChange& sent);
    // Whether a writer has a file at or below `localId` open.
    bool writingAtOrBelow(int64_t localId);
    // Whether a file at or below `node` has contents written locally.
    bool hasLocalEdits(const Node& node);
    // A refused copy of every file at or below `node` whose contents were written locally;
    // false when one could not be kept.
    bool keepLocalEdits(const Node& node);
    // Records a failure and carries out `action` (retry, sendAgain or park).
    Outcome failed(const PendingChange& change, const std::string& what, const Error& error, FailureAction action);
    // This side could not do its part (the replica, the cache): tried again, then parked.
    Outcome failedLocally(const PendingChange& change, const std::string& what, const Error& error);
    // What the replica made of an answer goes to the kernel (true); when the replica could not
    // make it, `outcome` becomes that local failure (false). Every sender's last step.
    bool applied(const PendingChange& change, const std::string& what, Expected<ReplicaDelta> delta, Outcome& outcome);
    Outcome parked(const PendingChange& change, const std::string& what, const Error& error);
    // Tells the user (when someone listens) what became of a change of `node`; a change
    // whose item is no longer in the replica (a deletion) goes untold, having no name to give.
    void tell(NoticeKind kind, const std::optional<Node>& node, std::string detail);
    // Rewrites the status file; unless `now`, only when it was not rewritten moments ago.
    void writeStatus(bool now);
    bool abandoned();

    const std::string domain_;
    const std::shared_ptr<Replica> replica_;
    const std::shared_ptr<ContentCache> cache_;
    MutationGate& gate_;
    const QueueOptions options_;
    const std::shared_ptr<const HostClock> clock_;
    const std::shared_ptr<Notices> notices_;  // thread-safe; may be null
    const std::shared_ptr<SyncActivity> activity_;  // thread-safe; never null
    const std::shared_ptr<Connection> connection_;  // thread-safe; never null
    BlockingCalls calls_;  // every call abandoned once stop() has waited kAbandonAfter

    Mutex mutex_ FP_ACQUIRED_BEFORE(replica_->writerLock());  // guards the fields below, up to thread_
    std::condition_variable_any cv_;
    std::map<int64_t, int> writers_ FP_GUARDED_BY(mutex_);  // open writers per file
    std::map<int64_t, HostClock::SteadyTime> lastWritten_ FP_GUARDED_BY(mutex_);
    std::set<int64_t> inFlight_ FP_GUARDED_BY(mutex_);       // the items being sent
    std::set<int64_t> renaming_ FP_GUARDED_BY(mutex_);       // ...of which those sent as a rename or move
    // A moving average of how long the provider took to answer a change.
    double typicalAnswerMs_ FP_GUARDED_BY(mutex_) = 0;
    bool picking_ FP_GUARDED_BY(mutex_) = false;             // a pick is reading the replica, without the lock
    bool resting_ FP_GUARDED_BY(mutex_) = false;             // the picking thread waits for something to change
    std::set<int64_t> begunWhilePicking_ FP_GUARDED_BY(mutex_);  // files a writer came to during that pick
    std::deque<PendingChange> picked_ FP_GUARDED_BY(mutex_);  // picked, the gate passed, waiting for a worker
    // Changes that failed because the provider was away: the next feed page that reaches it
    // sends them at once. Those sent so and failing again wait for their backoff only.
    std::set<int64_t> awaitingProvider_ FP_GUARDED_BY(mutex_);
    std::set<int64_t> retriedOnReachable_ FP_GUARDED_BY(mutex_);
    bool reachablePending_ FP_GUARDED_BY(mutex_) = false;
    std::set<int64_t> unrecorded_ FP_GUARDED_BY(mutex_);  // see writtenUnrecorded
    std::minstd_rand jitter_ FP_GUARDED_BY(mutex_){std::random_device{}()};
    bool wakePending_ FP_GUARDED_BY(mutex_) = false;
    bool paused_ FP_GUARDED_BY(mutex_) = false;
    bool statusPending_ FP_GUARDED_BY(mutex_) = false;  // the connection changed: the status is rewritten at once
    bool stopping_ FP_GUARDED_BY(mutex_) = false;
    HostClock::SteadyTime stoppedAt_ FP_GUARDED_BY(mutex_){};
    bool running_ FP_GUARDED_BY(mutex_) = false;
    std::thread thread_;

    RefusedCopies refused_;  // thread-safe
    // The picking thread's own (no lock).
    QueueStatusFile status_;
    HostClock::SteadyTime statusWrittenAt_{};
};

}  // namespace fp::host
