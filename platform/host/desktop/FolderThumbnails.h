// FolderThumbnails: when a folder of the mount is opened, the thumbnails of its files that the
// desktop's thumbnail cache lacks (or holds for other contents) are asked of the provider
// (ThumbnailProviding) and written there, so that file managers show pictures without
// reading, and so downloading, any file's contents. An empty answer writes nothing (the
// desktop keeps its own fallback) and is not asked again for the same contents while the
// host runs.
// Work is low priority: one worker thread makes one provider call at a time (the provider runs
// at most four fetches of a call at once), of at most kBatchSize items of one size, large
// before normal. A file of a folder opened since the start whose contents the provider
// replaced, and whose thumbnail the cache holds, is asked again at once, so that a file
// manager showing it never finds a stale one and makes its own from the contents. While
// UserReads counts a read none is made, and one in flight is cancelled when a read begins;
// what the provider had not started goes back to the front of the queue.
// Thread-safe. Shared: provider completions hold it, so that one arriving after stop() is
// harmless; the owner keeps the provider alive until stop() has returned.
// Locks: mutex_ guards every field below it and is a leaf apart from UserReads::busy (an
// atomic); it is never held while calling the provider, the replica or the file system.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "platform/framework/Progress.h"
#include "platform/framework/ThumbnailProviding.h"
#include "platform/host/store/Replica.h"
#include "platform/host/desktop/ThumbnailCache.h"
#include "platform/host/base/UserReads.h"

namespace fp::host {

class FolderThumbnails : public std::enable_shared_from_this<FolderThumbnails> {
public:
    static constexpr size_t kBatchSize = 16;

    // `mountpoint` is where the replica's root is shown; files are looked at there, so the
    // time and size a thumbnail names are the ones the mount shows.
    static std::shared_ptr<FolderThumbnails> create(std::string domain, ThumbnailProviding& provider,
                                                    std::shared_ptr<Replica> replica, std::shared_ptr<UserReads> reads,
                                                    std::string mountpoint, ThumbnailCache cache);
    ~FolderThumbnails();
    FolderThumbnails(const FolderThumbnails&) = delete;
    FolderThumbnails& operator=(const FolderThumbnails&) = delete;

    void start();
    // Ends the worker and cancels the provider call in flight; nothing is written afterwards.
    void stop();

    // The folder was opened in the mount: its files are looked at on the worker. Returns at once.
    void folderOpened(int64_t folderId);
    // These items got new contents from the provider: those pictured in the cache are looked
    // at again on the worker. Returns at once.
    void contentsReplaced(const std::vector<int64_t>& items);
    // True when nothing is queued or being asked.
    bool idle();

private:
    struct Request {
        int64_t localId = 0;
        std::string identifier;
        ThumbnailSize size = ThumbnailSize::normal;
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
    // Queues what the file `node` of the folder shown at `folder` lacks (`pictured`: only
    // sizes the cache holds one of; otherwise the file counts as shown from now on); false
    // once stopping.
    bool consider(const Node& node, const std::string& folder, bool pictured);
    std::optional<std::string> pathOf(int64_t folderId);
    // One provider call for the batch, waited for; what it did not report is queued again.
    void ask(std::vector<Request> batch);
    void readsChanged();

    const std::string domain_;
    ThumbnailProviding& provider_;
    const std::shared_ptr<Replica> replica_;
    const std::shared_ptr<UserReads> reads_;
    const std::string mountpoint_;
    const ThumbnailCache cache_;

    std::mutex mutex_;  // guards the fields below
    std::condition_variable cv_;  // notified when a field mutex_ guards changes, or reads_ does
    std::deque<int64_t> folders_;  // to scan, each once
    std::set<int64_t> replaced_;   // items to look at again
    std::set<int64_t> shown_;      // files of the folders opened since the start
    std::deque<Request> large_;
    std::deque<Request> normal_;
    std::set<std::pair<int64_t, ThumbnailSize>> queued_;  // in large_, normal_ or being asked
    // Answered without a picture: the content version it was asked for, by item and size.
    std::map<std::pair<int64_t, ThumbnailSize>, std::string> pictureless_;
    std::shared_ptr<Progress> inFlight_;  // the provider call being waited for
    bool scanning_ = false;
    int storing_ = 0;  // pictures being written from the provider's callbacks
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace fp::host
