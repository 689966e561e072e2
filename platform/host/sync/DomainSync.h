// DomainSync: everything one domain's host does with its provider, apart from the file
// system itself. It lists folders into the replica (the first visit waits, later visits are
// answered at once and refreshed in the background when older than a minute), fetches
// contents into the content cache (one fetch per item however many openers wait; readers of a
// provider that tells where the bytes land read them as they arrive), runs the
// change feed of the working set on signal and re-imports on request. Every change to the
// replica is passed to the KernelCache so the mount forgets what it showed.
// Thread-safe. Shared: each provider completion holds it (shared_from_this), so that one
// arriving late stays harmless; the owner keeps the extension alive until stop() returns.
// Locks: mutex_ is a leaf, never held while calling the replica, the cache, the change queue,
// the kernel or the provider; the queue's lock comes before the replica's (ChangeQueue.h).
// timesMutex_ is held across one look at a cached file's times and the replica call that
// records them, nothing else (it comes before the replica's).
// The host's whole lock order: platform/host/README.md, "Threads and locks".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/framework/ReplicatedExtension.h"
#include "platform/host/base/Mutex.h"
#include "platform/host/cache/ArrivingContents.h"
#include "platform/host/queue/ChangeQueue.h"
#include "platform/host/cache/ContentCache.h"
#include "platform/host/base/HostClock.h"
#include "platform/host/base/ProviderCalls.h"
#include "platform/host/store/Replica.h"
#include "platform/host/base/UserReads.h"
#include "platform/host/queue/rules/Connection.h"

namespace fp::host {

// What the mount must forget after a change of the replica.
class KernelCache {
public:
    virtual ~KernelCache() = default;
    virtual void invalidate(const ReplicaDelta& delta) = 0;
};

struct SyncOptions {
    int64_t listingMaxAgeSeconds = 60;  // a listing older than this is refreshed on the next visit
    // Listings asked in the background at once (refreshes, and subfolders listed ahead): a
    // walk down a tree goes at the pace of this many round trips, while the provider's
    // interactive threads beyond them stay free for what a caller waits for.
    int maxBackgroundListings = 6;
    // The longest a file-system call waits for the provider's first sign of life in a listing
    // or a fetch (a batch, progress) before it fails with ETIMEDOUT and the provider's call is
    // cancelled: what a person waiting in a file manager puts up with. Once the server answers,
    // its silence is bounded by the provider's own time-out.
    std::chrono::milliseconds firstAnswerTimeout{15000};
    // The longest a read waits for bytes of a download under way.
    std::chrono::milliseconds providerTimeout{60000};
    QueueOptions queue;
    // How long what the host's own changes did may stay unread by the feed while nothing rests
    // on it: a copy of many files is read back in a few pages, not one page per file.
    std::chrono::milliseconds ownChangesReadWithin{250};
    // The time the whole host of the domain goes by (the mount and the change queue too).
    std::shared_ptr<const HostClock> clock = HostClock::system();
    // Who tells the user what became of changes that could not go out as made; none if null.
    std::shared_ptr<Notices> notices;
    // Where the pause and the transfers in flight are kept; a fresh one (not paused) if null.
    std::shared_ptr<SyncActivity> activity;
};

class DomainSync : public std::enable_shared_from_this<DomainSync>, private MutationGate {
public:
    // True when the waiting caller gave up (an interrupted system call, the host stopping).
    using Cancelled = std::function<bool()>;

    static std::shared_ptr<DomainSync> create(std::string domain, ReplicatedExtension& extension,
                                              std::shared_ptr<Replica> replica, std::shared_ptr<ContentCache> cache,
                                              QueuePaths paths, SyncOptions options = {});
    ~DomainSync();
    DomainSync(const DomainSync&) = delete;
    DomainSync& operator=(const DomainSync&) = delete;

    void setKernel(std::shared_ptr<KernelCache> kernel);
    // Called (on the thread that stored it, no lock held) whenever what the provider reported
    // changed the replica: items arrived, moved or got new contents. It must return at once.
    void setArrivals(std::function<void()> arrived);
    // The same for items whose contents the provider replaced, with their local ids.
    void setContentsReplaced(std::function<void(const std::vector<int64_t>&)> replaced);
    // Called (no lock held, before the listing's waiters are woken) once a listing of the
    // folder is stored; it must return at once.
    void setListed(std::function<void(int64_t folderId)> listed);
    // Called (no lock held) once a file's fetched contents are stored on this device.
    void setMaterialized(std::function<void(int64_t localId)> materialized);
    // Starts the change-feed and change-queue threads, catches up with what changed while the
    // host was away and sends what was changed locally meanwhile.
    void start();
    // Ends the thread, fails every wait, and waits (bounded) for provider calls in flight.
    void stop();

    // 0 once `folderId` can be answered from the replica, else an errno. A folder never listed
    // is listed now (then `listedNow`, when given, is set); an outdated listing is refreshed in
    // the background.
    int ensureListed(int64_t folderId, const Cancelled& cancelled, bool* listedNow = nullptr);
    // Someone opened the folder: the subfolders it holds that were never listed are listed
    // ahead, in the background (behind every listing a caller waits for, a few at a time with
    // the refreshes), so that a walk down the tree finds each next folder listed. Only the
    // folders below one somebody opened: a walk that stops stops them. Returns at once.
    void walkedInto(int64_t folderId);

    struct Opened {
        int fd = -1;
        bool keepCache = false;  // the kernel's cached pages still hold these bytes
        // Set when the bytes are still arriving: each read waits for its range (awaitBytes).
        std::shared_ptr<ArrivingContents> arriving;
    };
    // Opens the materialized contents of a file, fetching them first when needed. 0 or errno.
    // With `whileArriving`, a fetch whose bytes have started landing is opened at once. A fetch
    // asks the provider for the version the replica holds (which it may serve without looking
    // the item up), or with `newest` for whatever version is current (a writer edits that one).
    int openContents(const Node& node, const Cancelled& cancelled, Opened& opened, bool whileArriving = false,
                     bool newest = false);
    // 0 once the bytes before `end` of contents opened while arriving can be read, else the
    // errno the read fails with (EIO for every read once their fetch failed).
    int awaitBytes(ArrivingContents& contents, int64_t end, const Cancelled& cancelled);
    void closeContents(int64_t localId, int fd);

    // While paused nothing is sent to the provider or asked of it: changes queue, the change
    // feed and background listings wait, and what is not here already (contents, a folder
    // never listed) cannot be opened (EAGAIN). On resuming, the feed catches up.
    void setPaused(bool paused);
    bool paused() const { return activity_->paused(); }
    const std::shared_ptr<SyncActivity>& activity() const { return activity_; }

    // Asks for the working set's changes (coalesced; runs on the feed thread).
    void signal();
    // Forgets the replica's listings and anchor and lists everything again.
    void reimport();
    // True when no signal, re-import, listing, fetch or sendable local change is pending or running.
    bool idle();

    // ---- Local changes: the mount's writes, recorded in the replica and queued.
    // A descriptor for writing the cached contents (fetched first unless `truncate`, which
    // also records the change), counted as open until closeContents; the file counts as
    // being written (not sent, not replaced by what the provider reports) until endWriting.
    int openForWriting(const Node& node, bool truncate, const Cancelled& cancelled, int& fd);
    // A writer is done (begun by openForWriting or a new file's creation).
    void endWriting(int64_t localId);
    // The first change to a file's contents through a writer (or a truncation).
    int contentsChanging(int64_t localId);
    // A writer that changed the contents is done (size and time from the cached file).
    void contentsWritten(int64_t localId, int fd);
    // chmod, utimensat: kept locally (Replica::setLocalAttributes). Contents written here
    // carry their times on the cached file, where later writes move them on. 0 or an errno.
    int setLocalAttributes(const Node& node, const LocalAttributes& set);
    ChangeQueue& changes() { return *changes_; }
    // Whether the provider can be reached, as this domain's calls found it.
    Connection& connection() { return *connection_; }
    ContentCache& cache() { return *cache_; }
    // The block length the provider wants written contents hashed in, if any (see WriteDigests).
    std::optional<int64_t> contentBlockLength() { return extension_.contentBlockLength(); }
    // Forgets cached contents the replica dropped and wakes the queue.
    void localChange(ReplicaDelta&& delta);

    Replica& replica() { return *replica_; }
    const std::string& domain() const { return domain_; }
    // Fetches and first listings in progress, which background work stands back for.
    const std::shared_ptr<UserReads>& userReads() const { return reads_; }
    const HostClock& clock() const { return *options_.clock; }

private:
    struct ListingJob {
        Rendezvous<int> result;
        bool running = false;
        StopListing stop;  // guarded by mutex_; set once the provider was asked
        std::atomic<int64_t> batches{0};  // signs of life from the provider
    };
    struct FetchJob {
        const std::shared_ptr<ArrivingContents> contents = std::make_shared<ArrivingContents>();
        std::shared_ptr<Progress> progress;
        int waiters = 0;
        bool servedEarly = false;  // guarded by mutex_; an opener reads the bytes as they land
        uint64_t transfer = 0;     // its entry in the activity
    };

    DomainSync(std::string domain, ReplicatedExtension& extension, std::shared_ptr<Replica> replica,
               std::shared_ptr<ContentCache> cache, SyncOptions options)
        : domain_(std::move(domain)), extension_(extension), replica_(std::move(replica)), cache_(std::move(cache)),
          options_(options), activity_(options.activity ? options.activity : std::make_shared<SyncActivity>()) {}

    // MutationGate
    bool beginMutation(const MutationScope& scope) override;
    void endMutation(bool changedServer, const std::vector<std::string>& changed) override;
    // Whether the feed is due: asked, or the host's own changes unread for long enough.
    bool feedDueLocked(std::chrono::steady_clock::time_point now) const FP_REQUIRES(mutex_);
    void applyDelta(ReplicaDelta&& delta) override { apply(std::move(delta)); }
    void checkConnection() override { signal(); }

    void apply(ReplicaDelta&& delta);
    // Waits for a result until the caller gives up, or for firstAnswerTimeout while `heard`
    // stays 0 (then `timedOut` is set). `waitUntil` waits for the result up to a deadline.
    using WaitUntil = std::function<std::optional<int>(std::chrono::steady_clock::time_point,
                                                       const std::function<bool()>& gaveUp, bool& timedOut)>;
    std::optional<int> waitForProvider(const WaitUntil& waitUntil, const std::function<int64_t()>& heard,
                                       const Cancelled& cancelled, bool& timedOut);
    std::shared_ptr<ListingJob> requestListing(int64_t folderId, bool urgent);
    void launchListing(int64_t folderId, std::shared_ptr<ListingJob> job);
    void listingDone(int64_t folderId, const std::shared_ptr<ListingJob>& job, int64_t listing,
                     std::optional<Error> failure);
    // Stores the listing (or drops it), wakes its waiters and starts the next queued one.
    void finishListingJob(int64_t folderId, const std::shared_ptr<ListingJob>& job, int64_t listing,
                          std::optional<Error> failure);
    // Takes queued listings off the queue while fewer than maxBackgroundListings run.
    std::vector<std::pair<int64_t, std::shared_ptr<ListingJob>>> takeQueuedLocked() FP_REQUIRES(mutex_);
    void feedLoop();
    // A provider call ended: the connection hears how.
    void noteOutcome(const std::optional<Error>& error);
    void runChangeFeed();
    void runReimport();
    std::optional<SyncAnchor> fetchCurrentAnchor();
    void beginCall();
    void endCall();
    bool stopping();

    const std::string domain_;
    ReplicatedExtension& extension_;
    const std::shared_ptr<Replica> replica_;
    const std::shared_ptr<ContentCache> cache_;
    const SyncOptions options_;
    const std::shared_ptr<UserReads> reads_ = std::make_shared<UserReads>();
    const std::shared_ptr<SyncActivity> activity_;

    // A closing writer's record of its cached file's time and a utimensat of that file follow
    // each other, or the writer could record the time from before (they run on two threads).
    Mutex timesMutex_ FP_ACQUIRED_BEFORE(replica_->writerLock());
    Mutex mutex_;  // guards the fields below, up to outstanding_ (and ListingJob::stop)
    std::condition_variable_any cv_;  // notified when a field mutex_ guards changes
    std::shared_ptr<KernelCache> kernel_ FP_GUARDED_BY(mutex_);
    std::function<void()> arrived_ FP_GUARDED_BY(mutex_);
    std::function<void(const std::vector<int64_t>&)> replaced_ FP_GUARDED_BY(mutex_);
    std::function<void(int64_t)> listed_ FP_GUARDED_BY(mutex_);
    std::function<void(int64_t)> materialized_ FP_GUARDED_BY(mutex_);
    std::map<int64_t, std::shared_ptr<ListingJob>> listings_ FP_GUARDED_BY(mutex_);
    std::deque<int64_t> queue_ FP_GUARDED_BY(mutex_);
    int runningListings_ FP_GUARDED_BY(mutex_) = 0;
    std::unordered_map<int64_t, std::shared_ptr<FetchJob>> fetches_ FP_GUARDED_BY(mutex_);
    std::unordered_map<int64_t, std::string> served_ FP_GUARDED_BY(mutex_);  // content version the kernel may cache, per inode
    // When background refreshes failed (s since the epoch), by folder, so that an unreachable
    // provider is asked again only once the listing age has passed (and the log is not
    // flooded meanwhile).
    std::unordered_map<int64_t, int64_t> failedAtSeconds_ FP_GUARDED_BY(mutex_);
    std::set<int64_t> walked_ FP_GUARDED_BY(mutex_);  // folders whose subfolders were asked ahead
    bool signalPending_ FP_GUARDED_BY(mutex_) = false;  // the feed is to run as soon as no change is out
    // What the host's changes changed on the provider since the feed last began reading
    // ("" when a change did not say), and since when.
    std::set<std::string> unread_ FP_GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point unreadSince_ FP_GUARDED_BY(mutex_);
    bool reimportPending_ FP_GUARDED_BY(mutex_) = false;
    bool feedRunning_ FP_GUARDED_BY(mutex_) = false;
    int mutating_ FP_GUARDED_BY(mutex_) = 0;  // changes with the provider now; the feed waits for them
    bool stopping_ FP_GUARDED_BY(mutex_) = false;
    int outstanding_ FP_GUARDED_BY(mutex_) = 0;
    std::thread feed_;
    std::shared_ptr<Connection> connection_;
    std::shared_ptr<ChangeQueue> changes_;
};

}  // namespace fp::host
