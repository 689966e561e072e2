#include "platform/host/desktop/FolderThumbnails.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "platform/host/base/HostLog.h"

namespace fp::host {

namespace {

constexpr size_t kScanPageSize = 256;
// Deeper than any folder can be; a loop an older replica may hold ends the walk up.
constexpr int kMaxDepth = 4096;
constexpr ThumbnailSize kSizes[] = {ThumbnailSize::large, ThumbnailSize::normal};

bool holdsLocalContents(const Node& node) { return node.version.contentVersion.rfind(kLocalContentPrefix, 0) == 0; }

}  // namespace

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
    reads_->setListener([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->readsChanged();
    });
    worker_ = std::thread([this] { run(); });
}

void FolderThumbnails::stop() {
    std::shared_ptr<Progress> inFlight;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        inFlight = inFlight_;
        cv_.notify_all();
    }
    reads_->setListener(nullptr);
    // The provider may answer on this thread: no lock is held while cancelling.
    if (inFlight) inFlight->cancel();
    if (worker_.joinable()) worker_.join();
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return storing_ == 0; });
}

void FolderThumbnails::folderOpened(int64_t folderId) {
    std::lock_guard lock(mutex_);
    if (stopping_ || std::find(folders_.begin(), folders_.end(), folderId) != folders_.end()) return;
    folders_.push_back(folderId);
    cv_.notify_all();
}

void FolderThumbnails::contentsReplaced(const std::vector<int64_t>& items) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Only files of folders opened here can have a thumbnail the desktop shows; the others
    // (every file uploaded, downloaded or changed elsewhere) cost nothing.
    bool any = false;
    for (const int64_t id : items)
        if (shown_.count(id)) any = replaced_.insert(id).second || any;
    if (any) cv_.notify_all();
}

bool FolderThumbnails::idle() {
    std::lock_guard lock(mutex_);
    return folders_.empty() && replaced_.empty() && !scanning_ && queued_.empty();
}

void FolderThumbnails::readsChanged() {
    std::shared_ptr<Progress> yield;
    {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
        if (reads_->busy()) yield = inFlight_;
    }
    if (yield) yield->cancel();
}

void FolderThumbnails::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        cv_.wait(lock, [this] {
            return stopping_ || !folders_.empty() || !replaced_.empty() ||
                   (!reads_->busy() && (!large_.empty() || !normal_.empty()));
        });
        if (stopping_) return;
        // Looking at files reads the replica and the file system: done without the lock.
        const auto looking = [&](auto&& look) {
            scanning_ = true;
            lock.unlock();
            look();
            lock.lock();
            scanning_ = false;
        };
        if (!replaced_.empty()) {
            std::vector<int64_t> items(replaced_.begin(), replaced_.end());
            replaced_.clear();
            looking([&] { lookAgain(items); });
            continue;
        }
        if (!folders_.empty()) {
            const int64_t folderId = folders_.front();
            folders_.pop_front();
            looking([&] { scan(folderId); });
            continue;
        }
        auto& from = large_.empty() ? normal_ : large_;
        std::vector<Request> batch;
        while (!from.empty() && batch.size() < kBatchSize) {
            batch.push_back(std::move(from.front()));
            from.pop_front();
        }
        lock.unlock();
        ask(std::move(batch));
        lock.lock();
    }
}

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

void FolderThumbnails::lookAgain(const std::vector<int64_t>& items) {
    for (const int64_t id : items) {
        const auto node = replica_->node(id);
        if (!node || node->isFolder) continue;
        const auto folder = pathOf(node->parentId);
        if (folder && !consider(*node, *folder, true)) return;
    }
}

bool FolderThumbnails::consider(const Node& node, const std::string& folder, bool pictured) {
    if (node.isFolder) return true;
    if (!pictured) {
        std::lock_guard lock(mutex_);
        shown_.insert(node.localId);
    }
    // Contents written here are not the provider's to picture.
    if (!node.identifier || node.localState != LocalState::clean || holdsLocalContents(node)) return true;
    std::string path = folder;
    path += '/';
    path += node.displayName;
    // Looked at through the mount: the time and size are the ones the desktop will compare.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const ThumbnailSubject subject{fileUri(path), static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_size),
                                   node.version.contentVersion};
    for (const ThumbnailSize size : kSizes) {
        const auto key = std::pair{node.localId, size};
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            if (queued_.count(key)) continue;
            const auto it = pictureless_.find(key);
            if (it != pictureless_.end() && it->second == subject.contentVersion) continue;
        }
        if (pictured && !cache_.pictures(size, subject.uri)) continue;
        if (cache_.holds(size, subject)) continue;
        std::lock_guard lock(mutex_);
        if (!queued_.insert(key).second) continue;
        (size == ThumbnailSize::large ? large_ : normal_).push_back({node.localId, *node.identifier, size, subject});
    }
    return true;
}

void FolderThumbnails::ask(std::vector<Request> batch) {
    if (batch.empty()) return;
    // One provider call; its fields are guarded by mutex_.
    struct Call {
        std::map<ItemIdentifier, Request> waiting;  // not reported yet
        bool finished = false;
        int missed = 0;  // reported with an error, or a picture that could not be stored
        std::optional<std::string> firstMiss;
    };
    auto call = std::make_shared<Call>();
    std::vector<ItemIdentifier> identifiers;
    const ThumbnailSize size = batch.front().size;
    const size_t asked = batch.size();
    for (auto& request : batch) {
        identifiers.push_back(request.identifier);
        call->waiting.emplace(request.identifier, std::move(request));
    }
    const auto pixels = static_cast<double>(pixelsOf(size));

    const auto miss = [](Call& c, std::string why) {
        if (++c.missed == 1) c.firstMiss = std::move(why);
    };
    auto progress = provider_.fetchThumbnails(
        std::move(identifiers), Size{pixels, pixels},
        [self = shared_from_this(), call, miss](const ItemIdentifier& identifier, std::optional<std::string> image,
                                                std::optional<Error> error) {
            Request request;
            {
                std::lock_guard lock(self->mutex_);
                auto it = call->waiting.find(identifier);
                if (self->stopping_ || it == call->waiting.end()) return;
                request = std::move(it->second);
                call->waiting.erase(it);
                if (error) miss(*call, error->localizedDescription());
                else if (!image || image->empty())
                    self->pictureless_[{request.localId, request.size}] = request.subject.contentVersion;
                if (image && !image->empty()) ++self->storing_;
            }
            std::optional<std::string> failure;
            if (!error && image && !image->empty()) {
                const auto stored = self->cache_.store(request.size, request.subject, *image);
                if (!stored) failure = stored.error().localizedDescription();
                else if (!*stored) failure = "the provider's picture is not a PNG image";
            }
            std::lock_guard lock(self->mutex_);
            if (image && !image->empty()) --self->storing_;
            if (failure) miss(*call, std::move(*failure));
            self->queued_.erase({request.localId, request.size});
            self->cv_.notify_all();
        },
        [self = shared_from_this(), call](Expected<void>) {
            std::lock_guard lock(self->mutex_);
            call->finished = true;
            self->cv_.notify_all();
        });

    bool yieldNow;
    {
        std::lock_guard lock(mutex_);
        inFlight_ = progress;
        yieldNow = stopping_ || reads_->busy();  // a read that began before inFlight_ was set
    }
    if (yieldNow && progress) progress->cancel();

    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return call->finished || stopping_; });
    inFlight_.reset();
    if (stopping_) return;
    // What the provider did not start goes first once the reads are done.
    auto& queue = size == ThumbnailSize::large ? large_ : normal_;
    for (auto it = call->waiting.rbegin(); it != call->waiting.rend(); ++it) queue.push_front(std::move(it->second));
    call->waiting.clear();
    const int missed = call->missed;
    const std::string why = call->firstMiss.value_or("");
    lock.unlock();
    if (missed > 0)
        hostLog(domain_, "thumbnails: " + std::to_string(missed) + " of " + std::to_string(asked) + " not had: " + why);
}

}  // namespace fp::host
