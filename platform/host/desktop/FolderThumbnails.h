// FolderThumbnails: when a folder of the mount is listed or opened, the thumbnails of its
// files that the desktop's thumbnail cache lacks (or holds for other contents) are asked of
// the provider (ThumbnailProviding) and written there, so that file managers show pictures
// without reading, and so downloading, any file's contents.
// One request per file: the large size (256) is asked, and the answer is scaled for the normal
// one (128) too (ThumbnailImage; a picture too large to decode, or not one, is not stored).
// Only types worth it are asked (worthAsking): pictures, and documents and videos until the
// provider has answered a few of that type in a row without a picture; so a folder of data
// files costs no request. A cloud-only file the provider cannot picture, of a type the
// desktop's thumbnailers read (desktopPictures), gets a failure record instead, so that they
// do not download it to picture it; once its contents are on this device the record goes.
// An empty answer is not asked again for the same contents while the host runs.
// Work is low priority: one worker thread makes one provider call at a time (the provider runs
// at most four fetches of a call at once), of at most kBatchSize items (kUrgentCalls of them at
// once for a folder someone waits to see). While UserReads counts
// a read none is made, and one in flight is cancelled when a read begins; what the provider
// had not started goes back to the front of the queue. The exception is a folder someone is
// waiting to see (awaitFolder, a file manager's first look at a folder just listed): its files
// go first, reads or not, and nothing cancels them.
// A file of a folder opened since the start whose contents the provider replaced, and whose
// thumbnail the cache holds, is asked again at once, so that a file manager showing it never
// finds a stale one and makes its own from the contents.
// Thread-safe. Shared: provider completions hold it, so that one arriving after stop() is
// harmless; the owner keeps the provider alive until stop() has returned.
// Locks: mutex_ guards every field below it and is a leaf apart from UserReads::busy (an
// atomic); it is never held while calling the provider, the replica or the file system.
// The host's whole lock order: platform/host/README.md, "Threads and locks".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/framework/Progress.h"
#include "platform/framework/ThumbnailProviding.h"
#include "platform/host/base/Mutex.h"
#include "platform/host/store/Replica.h"
#include "platform/host/desktop/ThumbnailCache.h"
#include "platform/host/base/UserReads.h"

namespace fp::host {

// Whether a file of `contentType` (a MIME type name) is worth asking the provider to picture,
// after `emptyInARow` files of that type were answered without a picture since the last one
// that had one: pictures until 8 such answers, documents and videos (which servers often
// picture) until 2, anything else never.
bool worthAsking(std::string_view contentType, int emptyInARow);
// Whether the desktop's thumbnailers read files of `contentType` to picture them (pictures,
// videos, audio with cover art, documents, fonts).
bool desktopPictures(std::string_view contentType);

class FolderThumbnails : public std::enable_shared_from_this<FolderThumbnails> {
public:
    static constexpr size_t kBatchSize = 16;
    // Calls made at once for a folder someone waits to see: its first look costs a few round
    // trips, not one per four pictures.
    static constexpr size_t kUrgentCalls = 4;

    // `mountpoint` is where the replica's root is shown; the time and size a thumbnail names
    // are the ones the mount shows.
    static std::shared_ptr<FolderThumbnails> create(std::string domain, ThumbnailProviding& provider,
                                                    std::shared_ptr<Replica> replica, std::shared_ptr<UserReads> reads,
                                                    std::string mountpoint, ThumbnailCache cache);
    ~FolderThumbnails();
    FolderThumbnails(const FolderThumbnails&) = delete;
    FolderThumbnails& operator=(const FolderThumbnails&) = delete;

    void start();
    // Ends the worker and cancels the provider call in flight; nothing is written afterwards.
    void stop();

    // The folder was listed or opened: its files are looked at on the worker. Returns at once.
    void folderOpened(int64_t folderId);
    // Waits until the folder's files have been looked at and what they lacked has been asked
    // and answered, at most `timeout` or until `cancelled` says so. Its files go first.
    void awaitFolder(int64_t folderId, std::chrono::milliseconds timeout, const std::function<bool()>& cancelled);
    // These items got new contents from the provider: those pictured in the cache are looked
    // at again on the worker. Returns at once.
    void contentsReplaced(const std::vector<int64_t>& items);
    // The file's contents are on this device now: its failure record goes (on the worker).
    void contentsLocal(int64_t localId);
    // True when nothing is queued or being asked.
    bool idle();

private:
    struct Request {
        int64_t localId = 0;
        int64_t folderId = 0;
        std::string identifier;
        std::string contentType;
        bool local = false;  // its contents are on this device
        ThumbnailSubject subject;
    };

    FolderThumbnails(std::string domain, ThumbnailProviding& provider, std::shared_ptr<Replica> replica,
                     std::shared_ptr<UserReads> reads, std::string mountpoint, ThumbnailCache cache)
        : domain_(std::move(domain)), provider_(provider), replica_(std::move(replica)), reads_(std::move(reads)),
          mountpoint_(std::move(mountpoint)), cache_(std::move(cache)) {}

    void run();
    // Queues what the folder's files lack.
    void scan(int64_t folderId);
    // Queues the thumbnails of the replaced items that the cache holds for other contents.
    void lookAgain(const std::vector<int64_t>& items);
    void forgetFailures(const std::vector<int64_t>& items);
    // Queues what the file `node` of the folder shown at `folder` lacks, or records that it
    // cannot be pictured (`pictured`: only when the cache holds a thumbnail of it; otherwise
    // the file counts as shown from now on); false once stopping.
    bool consider(const Node& node, const std::string& folder, bool pictured);
    std::optional<std::string> pathOf(int64_t folderId);
    std::optional<ThumbnailSubject> subjectOf(const Node& node, const std::string& folder);
    bool isLocal(const Node& node);
    // Provider calls for the batch (of kBatchSize items each, at once), waited for; what they
    // did not report is queued again.
    void ask(std::vector<Request> batch, bool urgent);
    // Writes what the provider answered for `request` (no lock held); a miss in words, if any.
    std::optional<std::string> store(const Request& request, const std::optional<std::string>& image);
    void recordFailure(const Request& request);
    // Requests of awaited folders go to the urgent queue. Needs mutex_.
    void enqueueLocked(Request request, bool front) FP_REQUIRES(mutex_);
    void answeredLocked(const Request& request) FP_REQUIRES(mutex_);
    void readsChanged();

    const std::string domain_;
    ThumbnailProviding& provider_;
    const std::shared_ptr<Replica> replica_;
    const std::shared_ptr<UserReads> reads_;
    const std::string mountpoint_;
    const ThumbnailCache cache_;

    Mutex mutex_;  // guards the fields below
    std::condition_variable_any cv_;  // notified when a field mutex_ guards changes, or reads_ does
    std::deque<int64_t> folders_ FP_GUARDED_BY(mutex_);  // to scan, each once
    int64_t scanningFolder_ FP_GUARDED_BY(mutex_) = 0;   // being scanned now
    std::map<int64_t, int> awaited_ FP_GUARDED_BY(mutex_);  // folders someone waits to see, with how many wait
    std::map<int64_t, int> pending_ FP_GUARDED_BY(mutex_);  // requests queued or being asked, by folder
    std::set<int64_t> replaced_ FP_GUARDED_BY(mutex_);   // items to look at again
    std::set<int64_t> local_ FP_GUARDED_BY(mutex_);      // items whose failure record is to go
    std::set<int64_t> shown_ FP_GUARDED_BY(mutex_);      // files of the folders opened since the start
    std::deque<Request> urgent_ FP_GUARDED_BY(mutex_);      // of awaited folders
    std::deque<Request> background_ FP_GUARDED_BY(mutex_);
    std::set<int64_t> queued_ FP_GUARDED_BY(mutex_);  // in urgent_, background_ or being asked
    // Answered without a picture: the content version it was asked for, by item.
    std::map<int64_t, std::string> pictureless_ FP_GUARDED_BY(mutex_);
    // Answers without a picture since the last with one, by content type.
    std::map<std::string, int, std::less<>> emptyInARow_ FP_GUARDED_BY(mutex_);
    std::vector<std::shared_ptr<Progress>> inFlight_ FP_GUARDED_BY(mutex_);  // the provider calls being waited for
    bool inFlightUrgent_ FP_GUARDED_BY(mutex_) = false;
    bool scanning_ FP_GUARDED_BY(mutex_) = false;
    int storing_ FP_GUARDED_BY(mutex_) = 0;  // pictures being written from the provider's callbacks
    bool stopping_ FP_GUARDED_BY(mutex_) = false;
    std::thread worker_;
};

}  // namespace fp::host
