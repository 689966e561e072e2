/*
 * Fills the desktop's thumbnail cache for the files of opened folders with pictures asked of the
 * provider. Public calls queue ids and wake one worker thread, which first clears failure records,
 * then scans folders, then looks again at replaced files, and last sends batches of requests,
 * urgent ones before background ones. consider() decides which files become requests, ask() sends
 * them, and the provider's callbacks store the pictures. Background calls give way to user reads
 * and awaited folders, and what they had not reported is queued again. mutex_ guards the queues
 * and counters and is released while the replica, the cache or the provider is at work.
 */
#include "platform/host/desktop/FolderThumbnails.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "platform/host/base/HostLog.h"
#include "platform/host/desktop/ThumbnailImage.h"

namespace fp::host {

namespace {

// A folder is read in pages of this many children, so a huge one is not held in memory whole.
constexpr size_t kScanPageSize = 256;
// Deeper than any folder can be; a loop an older replica may hold ends the walk up.
constexpr int kMaxDepth = 4096;
// One size is asked; the other is scaled from it.
constexpr ThumbnailSize kAsked = ThumbnailSize::large;
// After this many answers without a picture in a row for one content type, files of that type are
// no longer asked for; a single picture sets the count back to zero. Documents and videos get
// fewer tries.
constexpr int kPictureTries = 8;
constexpr int kDocumentTries = 2;

// An entry may be null and is skipped. Callers must not hold mutex_, because the provider's
// callbacks take it.
void cancelAll(const std::vector<std::shared_ptr<Progress>>& calls) {
    for (const auto& call : calls)
        if (call) call->cancel();
}

bool holdsLocalContents(const Node& node) { return node.version.contentVersion.rfind(kLocalContentPrefix, 0) == 0; }

// substr() shortens the length to what is there, so a text shorter than the prefix simply compares
// unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Documents and videos: servers that picture more than images picture these.
bool isDocumentOrVideo(std::string_view type) {
    static constexpr std::array<std::string_view, 9> kTypes = {
        "application/pdf", "application/postscript", "application/epub+zip", "application/msword",
        "application/vnd.ms-excel", "application/vnd.ms-powerpoint", "application/rtf", "image/vnd.djvu",
        "application/x-cbz"};
    return startsWith(type, "video/") || startsWith(type, "application/vnd.openxmlformats-officedocument.") ||
           startsWith(type, "application/vnd.oasis.opendocument.") ||
           std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

}  // namespace

// `emptyInARow` is counted for each exact content type. For image/png, 7 empty answers still allow
// a request and the 8th ends them; for application/pdf the 2nd does. Types outside both groups are
// not asked for at all.
bool worthAsking(std::string_view contentType, int emptyInARow) {
    if (startsWith(contentType, "image/")) return emptyInARow < kPictureTries;
    if (isDocumentOrVideo(contentType)) return emptyInARow < kDocumentTries;
    return false;
}

// Wider than worthAsking(): audio and fonts are not asked of the provider, but the desktop would
// read such files to picture them, so they need a failure record.
bool desktopPictures(std::string_view contentType) {
    return startsWith(contentType, "image/") || startsWith(contentType, "audio/") || startsWith(contentType, "font/") ||
           isDocumentOrVideo(contentType) || contentType == "application/x-font-ttf" ||
           contentType == "application/vnd.ms-opentype";
}

// The object must be owned by a shared_ptr before start() runs, since the listener and the
// provider's callbacks take weak and shared references from it.
std::shared_ptr<FolderThumbnails> FolderThumbnails::create(std::string domain, ThumbnailProviding& provider,
                                                           std::shared_ptr<Replica> replica,
                                                           std::shared_ptr<UserReads> reads, std::string mountpoint,
                                                           ThumbnailCache cache) {
    return std::shared_ptr<FolderThumbnails>(new FolderThumbnails(std::move(domain), provider, std::move(replica),
                                                                  std::move(reads), std::move(mountpoint),
                                                                  std::move(cache)));
}

FolderThumbnails::~FolderThumbnails() { stop(); }

void FolderThumbnails::start() {
    // A weak reference, so that the listener kept by `reads_` does not keep this object alive.
    reads_->setListener([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->readsChanged();
    });
    // The thread uses a plain `this`, so the object must not go before stop() has joined it; the
    // destructor sees to that.
    worker_ = std::thread([this] { run(); });
}

// The order matters: the flag is raised first, so that the worker and late callbacks see it, then
// the calls are cancelled, then the thread is joined. A second call finds nothing to join and
// returns.
void FolderThumbnails::stop() {
    std::vector<std::shared_ptr<Progress>> inFlight;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        inFlight = inFlight_;
        cv_.notify_all();
    }
    reads_->setListener(nullptr);
    // The provider may answer on this thread: no lock is held while cancelling.
    cancelAll(inFlight);
    if (worker_.joinable()) worker_.join();
    MutexLock lock(mutex_);
    // Provider callbacks may still be storing after the worker has ended. They check `stopping_`
    // and raise `storing_` under one lock, so once the count is zero no further store can begin.
    cv_.wait(lock, [this]() FP_REQUIRES(mutex_) { return storing_ == 0; });
}

// A folder already waiting is not queued twice. One being scanned has left the queue and may be
// queued again, which gives it a fresh scan.
void FolderThumbnails::folderOpened(int64_t folderId) {
    MutexLock lock(mutex_);
    if (stopping_ || std::find(folders_.begin(), folders_.end(), folderId) != folders_.end()) return;
    folders_.push_back(folderId);
    cv_.notify_all();
}

// Blocks the caller until the folder's scan and all its requests are done, or until the timeout, a
// cancel or stop(). Meanwhile the folder's work is moved ahead and background calls in flight are
// cancelled to make room.
void FolderThumbnails::awaitFolder(int64_t folderId, std::chrono::milliseconds timeout,
                                   const std::function<bool()>& cancelled) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::shared_ptr<Progress>> overtaken;
    MutexLock lock(mutex_);
    if (stopping_) return;
    const auto pending = pending_.find(folderId);
    const bool queued = std::find(folders_.begin(), folders_.end(), folderId) != folders_.end();
    // Nothing under way for the folder: nothing to wait for (its files were looked at before).
    if (!queued && scanningFolder_ != folderId && (pending == pending_.end() || pending->second == 0)) return;
    // A count, because several callers may wait for the same folder. While the entry exists,
    // enqueueLocked() sends the folder's new requests to `urgent_`.
    ++awaited_[folderId];
    // Its scan first, then its files ahead of everything else.
    if (queued) {
        std::erase(folders_, folderId);
        folders_.push_front(folderId);
    }
    std::deque<Request> rest;
    // Requests of this folder go to the end of `urgent_` and the others are kept; both groups keep
    // their relative order.
    for (auto& request : background_) (request.folderId == folderId ? urgent_ : rest).push_back(std::move(request));
    background_ = std::move(rest);
    // Only background calls are overtaken. Urgent ones serve a caller who is waiting too, so they
    // run to their end.
    if (!inFlightUrgent_) overtaken = inFlight_;
    cv_.notify_all();
    if (!overtaken.empty()) {
        // What the calls had not started goes back; the provider may answer on this thread.
        lock.unlock();
        cancelAll(overtaken);
        lock.lock();
    }
    const auto seen = [&]() FP_REQUIRES(mutex_) {
        // Looked up afresh each time: the entry may have been added or erased while the lock was
        // released.
        const auto it = pending_.find(folderId);
        return stopping_ || (scanningFolder_ != folderId &&
                             std::find(folders_.begin(), folders_.end(), folderId) == folders_.end() &&
                             (it == pending_.end() || it->second == 0));
    };
    // Woken at least every 50 ms to see whether the caller gave up.
    while (!seen() && std::chrono::steady_clock::now() < deadline && !(cancelled && cancelled()))
        cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    // The last waiter removes the entry, and later requests of the folder go to the background
    // again. Those already in `urgent_` stay there.
    if (--awaited_[folderId] == 0) awaited_.erase(folderId);
}

void FolderThumbnails::contentsReplaced(const std::vector<int64_t>& items) {
    MutexLock lock(mutex_);
    if (stopping_) return;
    // Only files of folders opened here can have a thumbnail the desktop shows; the others
    // (every file uploaded, downloaded or changed elsewhere) cost nothing.
    bool any = false;
    // The insert stands before `|| any`, so it runs for each shown id even after one has already
    // been added.
    for (const int64_t id : items)
        if (shown_.count(id)) any = replaced_.insert(id).second || any;
    if (any) cv_.notify_all();
}

void FolderThumbnails::contentsLocal(int64_t localId) {
    MutexLock lock(mutex_);
    if (stopping_) return;
    // Every file, not only those shown since the start: the records outlive the host.
    if (local_.insert(localId).second) cv_.notify_all();
}

// `queued_` keeps an id from its queueing until its answer, so it covers both queues and the calls
// in flight; `scanning_` covers ids already taken out of the other sets.
bool FolderThumbnails::idle() {
    MutexLock lock(mutex_);
    return folders_.empty() && replaced_.empty() && local_.empty() && !scanning_ && queued_.empty();
}

// The worker is woken on each change, because whether reads are busy is part of its wait
// condition. When reads have begun, background calls in flight are cancelled, but only once the
// lock is released.
void FolderThumbnails::readsChanged() {
    std::vector<std::shared_ptr<Progress>> yield;
    {
        MutexLock lock(mutex_);
        cv_.notify_all();
        if (reads_->busy() && !inFlightUrgent_) yield = inFlight_;
    }
    cancelAll(yield);
}

void FolderThumbnails::run() {
    MutexLock lock(mutex_);
    while (true) {
        // Background requests alone do not wake the worker while the user is reading; each other
        // kind of work does.
        cv_.wait(lock, [this]() FP_REQUIRES(mutex_) {
            return stopping_ || !folders_.empty() || !replaced_.empty() || !local_.empty() || !urgent_.empty() ||
                   (!reads_->busy() && !background_.empty());
        });
        if (stopping_) return;
        // Looking at files reads the replica and the file system: done without the lock.
        const auto looking = [&](auto&& look) FP_REQUIRES(mutex_) {
            // Raised before the lock is released, so idle() cannot report rest between taking the
            // ids and looking at them.
            scanning_ = true;
            mutex_.unlock();
            look();
            mutex_.lock();
            scanning_ = false;
        };
        // Handled before any scan, so that old failure records go first and folder work cannot
        // delay them.
        if (!local_.empty()) {
            // Taken and cleared under one lock: ids that arrive during the look land in the
            // emptied set and get a round of their own.
            std::vector<int64_t> items(local_.begin(), local_.end());
            local_.clear();
            looking([&] { forgetFailures(items); });
            continue;
        }
        if (!folders_.empty()) {
            const int64_t folderId = folders_.front();
            folders_.pop_front();
            // Set under the same lock as the removal from `folders_`, so awaitFolder() sees the
            // folder either queued or being scanned, with no gap in which it seems done.
            scanningFolder_ = folderId;
            looking([&] { scan(folderId); });
            scanningFolder_ = 0;
            cv_.notify_all();
            continue;
        }
        if (!replaced_.empty()) {
            std::vector<int64_t> items(replaced_.begin(), replaced_.end());
            replaced_.clear();
            looking([&] { lookAgain(items); });
            continue;
        }
        const bool urgent = !urgent_.empty();
        auto& from = urgent ? urgent_ : background_;
        std::vector<Request> batch;
        // Urgent work may fill several provider calls at once. Background work gets one, so little
        // is under way when a read needs it to yield.
        const size_t most = urgent ? kBatchSize * kUrgentCalls : kBatchSize;
        while (!from.empty() && batch.size() < most) {
            batch.push_back(std::move(from.front()));
            from.pop_front();
        }
        // ask() blocks until its calls finish and takes the lock itself.
        lock.unlock();
        ask(std::move(batch), urgent);
        lock.lock();
    }
}

// Climbs from the folder to the root collecting names, then joins them in reverse: names b, a give
// mountpoint/a/b, and the root gives the mountpoint itself. There is no path when an ancestor is
// missing or is not a folder, or when the depth limit is reached.
std::optional<std::string> FolderThumbnails::pathOf(int64_t folderId) {
    std::vector<std::string> names;
    for (int64_t id = folderId; id != kRootLocalId;) {
        const auto node = replica_->node(id);
        if (!node || !node->isFolder || names.size() >= static_cast<size_t>(kMaxDepth)) return std::nullopt;
        names.push_back(node->displayName);
        id = node->parentId;
    }
    std::string path = mountpoint_;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        path += '/';
        path += *it;
    }
    return path;
}

// Describes the file as the cache will compare it: by its URI, time, size and content version. An
// unknown size counts as 0. The time is the local one if present, else the modified one, else the
// created one.
std::optional<ThumbnailSubject> FolderThumbnails::subjectOf(const Node& node, const std::string& folder) {
    std::string path = folder;
    path += '/';
    path += node.displayName;
    ThumbnailSubject subject{fileUri(path), 0, node.size.value_or(0), node.version.contentVersion};
    // The time the mount shows a file whose contents were not written here: taken from the
    // row, so that looking costs no call into the mount (which may be waiting for this).
    if (const auto ns = node.localMtimeNs ? node.localMtimeNs : node.modifiedAtNs ? node.modifiedAtNs : node.createdAtNs) {
        // Rounds down for negative times as well, where plain division would round towards zero:
        // 1500000000 ns gives 1, and -1500000000 ns gives -2.
        subject.mtimeSeconds = *ns >= 0 ? *ns / 1000000000 : -((-*ns + 999999999) / 1000000000);
        return subject;
    }
    // A row without any time shows the mount's: looked at through the mount.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    subject.mtimeSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    subject.size = static_cast<int64_t>(st.st_size);
    return subject;
}

// The stored contents must be of the node's present version; contents of an older version do not
// count as local.
bool FolderThumbnails::isLocal(const Node& node) {
    const auto content = replica_->content(node.localId);
    return content && content->contentVersion == node.version.contentVersion;
}

// Pages through the children by local id, each page starting after the last id seen. A full page
// is followed by another query, so exactly 256 children cost a second, empty one.
void FolderThumbnails::scan(int64_t folderId) {
    const auto folder = pathOf(folderId);
    if (!folder) return;
    int64_t after = 0;
    while (true) {
        const auto page = replica_->childrenAfter(folderId, after, kScanPageSize);
        for (const Node& node : page) {
            after = node.localId;
            if (!consider(node, *folder, false)) return;
        }
        if (page.size() < kScanPageSize) break;
    }
}

// The ids were queued earlier, so a node may be gone by now and is skipped. Passing true limits
// the work to files that already have a picture.
void FolderThumbnails::lookAgain(const std::vector<int64_t>& items) {
    for (const int64_t id : items) {
        const auto node = replica_->node(id);
        if (!node || node->isFolder) continue;
        const auto folder = pathOf(node->parentId);
        if (folder && !consider(*node, *folder, true)) return;
    }
}

void FolderThumbnails::forgetFailures(const std::vector<int64_t>& items) {
    for (const int64_t id : items) {
        const auto node = replica_->node(id);
        if (!node || node->isFolder) continue;
        const auto folder = pathOf(node->parentId);
        if (!folder) continue;
        // Joined just as subjectOf() joins it: the failure record is found by URI, so the two must
        // give the same one.
        std::string path = *folder + "/" + node->displayName;
        cache_.forgetFailure(fileUri(path));
    }
}

// Turns one file into a request, a failure record or nothing. False means only that the work is
// stopping and the caller should end its loop; a skipped file gives true. `pictured` is set for
// files whose contents were replaced.
bool FolderThumbnails::consider(const Node& node, const std::string& folder, bool pictured) {
    if (node.isFolder) return true;
    // Only what someone pictures can want a new thumbnail when its contents change: a folder
    // of a million text files would otherwise be a million ids held until the host ends.
    if (!pictured && desktopPictures(node.contentType.value_or(""))) {
        MutexLock lock(mutex_);
        shown_.insert(node.localId);
    }
    // Contents written here are not the provider's to picture.
    if (!node.identifier || node.localState != LocalState::clean || holdsLocalContents(node)) return true;
    const auto subject = subjectOf(node, folder);
    if (!subject) return true;
    // Asks by URI alone, without the version: any picture of the file in either size is reason
    // enough to renew it.
    if (pictured && !cache_.pictures(ThumbnailSize::large, subject->uri) && !cache_.pictures(ThumbnailSize::normal, subject->uri))
        return true;
    const bool local = isLocal(node);
    // Reading costs nothing now: the desktop may picture what the provider does not.
    if (local) cache_.forgetFailure(subject->uri);
    // Both sizes must match the present contents. If one is missing the file is asked for again,
    // as store() writes the two together.
    if (cache_.holds(ThumbnailSize::large, *subject) && cache_.holds(ThumbnailSize::normal, *subject)) return true;
    Request request{node.localId, node.parentId, *node.identifier, node.contentType.value_or(""), local, *subject};
    bool ask;
    {
        MutexLock lock(mutex_);
        if (stopping_) return false;
        // A file already queued or in flight must not be counted in `pending_` again, as its
        // single answer lowers the count once.
        if (queued_.count(node.localId)) return true;
        const auto empty = pictureless_.find(node.localId);
        const auto tries = emptyInARow_.find(request.contentType);
        // An empty answer is remembered with the content version, so new contents may be asked for
        // again, as long as the type still has tries left.
        ask = (empty == pictureless_.end() || empty->second != subject->contentVersion) &&
              worthAsking(request.contentType, tries == emptyInARow_.end() ? 0 : tries->second);
        if (ask) {
            // These steps belong together under one lock: a request in a queue has its id in
            // `queued_` and is counted in `pending_` for its folder. answeredLocked() undoes both.
            queued_.insert(node.localId);
            ++pending_[node.parentId];
            enqueueLocked(std::move(request), false);
            return true;
        }
    }
    // Reached when the provider is not to be asked; done after the lock is released, since it
    // works on the cache.
    recordFailure(request);
    return true;
}

// Tells the desktop not to make its own thumbnail, which would download the file. Left out when
// the contents are local, when the desktop would not picture the type, or when the record already
// exists. A failure to write it is only logged.
void FolderThumbnails::recordFailure(const Request& request) {
    if (request.local || !desktopPictures(request.contentType) || cache_.holdsFailure(request.subject)) return;
    if (auto stored = cache_.storeFailure(request.subject); !stored)
        hostLog(domain_, "thumbnails: no failure record for " + request.subject.uri + ": " +
                             stored.error().localizedDescription());
}

// The queue is chosen at the moment of the call, so a background request coming back for a folder
// that is now awaited becomes urgent. The caller holds mutex_.
void FolderThumbnails::enqueueLocked(Request request, bool front) {
    auto& queue = awaited_.count(request.folderId) ? urgent_ : background_;
    if (front) queue.push_front(std::move(request));
    else queue.push_back(std::move(request));
    cv_.notify_all();
}

// Called once a request is settled, with or without a picture. Requests put back in a queue do not
// pass here, so their folder stays pending and awaitFolder() goes on waiting.
void FolderThumbnails::answeredLocked(const Request& request) {
    queued_.erase(request.localId);
    if (auto it = pending_.find(request.folderId); it != pending_.end() && --it->second <= 0) pending_.erase(it);
    cv_.notify_all();
}

// Returns why a picture was not kept, or nothing if it was. An absent or empty image also returns
// nothing: it gets a failure record but is no error.
std::optional<std::string> FolderThumbnails::store(const Request& request, const std::optional<std::string>& image) {
    if (!image || image->empty()) {
        recordFailure(request);
        return std::nullopt;
    }
    auto fitted = fitPicture(*image, {pixelsOf(ThumbnailSize::large), pixelsOf(ThumbnailSize::normal)});
    if (fitted.pngs.size() != 2) {
        // The desktop would download the file to make its own: it is told there is none.
        recordFailure(request);
        return fitted.refusal;
    }
    // The pictures come in the order the sizes were given to fitPicture(): large first, then
    // normal.
    for (const auto& [size, png] : {std::pair{ThumbnailSize::large, &fitted.pngs[0]}, std::pair{ThumbnailSize::normal, &fitted.pngs[1]}}) {
        const auto stored = cache_.store(size, request.subject, *png);
        // Storing can fail in two ways, with an error or with a plain false, and both count as a
        // miss.
        if (!stored) return stored.error().localizedDescription();
        if (!*stored) return "the scaled picture could not be stored";
    }
    return std::nullopt;
}

// Runs on the worker without mutex_. It splits the batch into calls, waits for all of them to
// finish and queues again whatever was not reported.
void FolderThumbnails::ask(std::vector<Request> batch, bool urgent) {
    if (batch.empty()) return;
    // One provider call of at most kBatchSize items; its fields are guarded by mutex_.
    struct Call {
        // A request leaves the map when it is reported, so what remains after the call has
        // finished is what the provider did not get to.
        std::map<ItemIdentifier, Request> waiting;  // not reported yet
        bool finished = false;
        int missed = 0;  // reported with an error, or a picture that could not be stored
        std::optional<std::string> firstMiss;
    };
    // Counts each miss but keeps only the first reason, so a failing batch gives one log line
    // rather than one per file.
    const auto miss = [](Call& c, std::string why) {
        if (++c.missed == 1) c.firstMiss = std::move(why);
    };
    const auto pixels = static_cast<double>(pixelsOf(kAsked));
    const size_t asked = batch.size();
    std::vector<std::shared_ptr<Call>> calls;
    std::vector<std::shared_ptr<Progress>> progresses;
    // Each round makes one call: 2 * kBatchSize + 1 requests give three, the last with a single
    // item.
    for (size_t from = 0; from < batch.size(); from += kBatchSize) {
        // Shared with both callbacks, because ask() returns early when stopping and they may still
        // run afterwards.
        auto call = std::make_shared<Call>();
        std::vector<ItemIdentifier> identifiers;
        for (size_t k = from; k < std::min(batch.size(), from + kBatchSize); ++k) {
            identifiers.push_back(batch[k].identifier);
            call->waiting.emplace(batch[k].identifier, std::move(batch[k]));
        }
        calls.push_back(call);
        // Called without the lock: the provider may answer before it returns, and the callbacks
        // take mutex_.
        progresses.push_back(provider_.fetchThumbnails(
            std::move(identifiers), Size{pixels, pixels},
            [self = shared_from_this(), call, miss](const ItemIdentifier& identifier, std::optional<std::string> image,
                                                    std::optional<Error> error) {
                Request request;
                const bool pictured = !error && image && !image->empty();
                {
                    MutexLock lock(self->mutex_);
                    auto it = call->waiting.find(identifier);
                    // An identifier that was not asked for, or was reported before, is ignored;
                    // otherwise the counters would be lowered twice.
                    if (self->stopping_ || it == call->waiting.end()) return;
                    request = std::move(it->second);
                    call->waiting.erase(it);
                    if (error) {
                        // An error says nothing about the contents, so neither the file nor its
                        // type is marked, and a later scan may ask again.
                        miss(*call, error->localizedDescription());
                    } else if (!pictured) {
                        // Remembered in two ways: for this file until its contents change, and for
                        // the type towards the limit in worthAsking().
                        self->pictureless_[request.localId] = request.subject.contentVersion;
                        ++self->emptyInARow_[request.contentType];
                    } else {
                        self->emptyInARow_[request.contentType] = 0;
                    }
                    // Raised before the lock is released, so stop() waits for the store that
                    // follows.
                    if (!error) ++self->storing_;
                }
                std::optional<std::string> failure;
                // Scaling and writing are done without the lock, so other callbacks and the public
                // calls are not held up.
                if (!error) failure = self->store(request, image);
                MutexLock lock(self->mutex_);
                if (!error) --self->storing_;
                if (failure) {
                    miss(*call, std::move(*failure));
                    // Not asked again for these contents: the answer would be the same.
                    self->pictureless_[request.localId] = request.subject.contentVersion;
                }
                // Comes after the store, so a caller of awaitFolder() finds the picture in the
                // cache when it wakes.
                self->answeredLocked(request);
            },
            [self = shared_from_this(), call](Expected<void>) {
                MutexLock lock(self->mutex_);
                // The result of the call is not looked at: success, failure and cancelling all end
                // it, and `waiting` shows what is left over.
                call->finished = true;
                self->cv_.notify_all();
            }));
    }

    bool yieldNow;
    {
        MutexLock lock(mutex_);
        inFlight_ = progresses;
        inFlightUrgent_ = urgent;
        // A read that began, or a folder awaited, before inFlight_ was set.
        yieldNow = stopping_ || (!urgent && (reads_->busy() || !urgent_.empty()));
    }
    if (yieldNow) cancelAll(progresses);

    MutexLock lock(mutex_);
    // When stopping, the wait ends without the provider having finished; the callbacks then find
    // `stopping_` set and return.
    cv_.wait(lock, [&]() FP_REQUIRES(mutex_) {
        return stopping_ || std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c->finished; });
    });
    inFlight_.clear();
    inFlightUrgent_ = false;
    if (stopping_) return;
    // What the provider did not start goes first once the reads are done, in the order asked.
    int missed = 0;
    std::string why;
    // Calls and requests are walked backwards because each is pushed to the front: calls left with
    // a, b and with c push c, b, a, and the queue begins a, b, c.
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
        for (auto it = (*call)->waiting.rbegin(); it != (*call)->waiting.rend(); ++it) enqueueLocked(std::move(it->second), true);
        (*call)->waiting.clear();
        missed += (*call)->missed;
        // Overwritten while going backwards, so the reason logged is that of the earliest call
        // with a miss.
        if ((*call)->firstMiss) why = *(*call)->firstMiss;
    }
    lock.unlock();
    if (missed > 0)
        hostLog(domain_, "thumbnails: " + std::to_string(missed) + " of " + std::to_string(asked) + " not had: " + why);
}

}  // namespace fp::host
