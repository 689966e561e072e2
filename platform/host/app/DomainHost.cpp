#include "platform/host/app/DomainHost.h"

#include <algorithm>
#include <filesystem>

#include "platform/host/base/HostLog.h"
#include "platform/host/mount/MountFolder.h"
#include "platform/host/store/ReplicaRecovery.h"
#include "platform/host/desktop/DesktopMenus.h"
#include "platform/host/desktop/SessionBusNotifications.h"
#include "platform/host/desktop/SignInLauncher.h"
#include "platform/manager/FileOps.h"

namespace fp::host {

namespace {

// The longest one desktop notification may take to be shown, connecting to the bus included.
constexpr std::chrono::seconds kNotificationTimeout{2};
// How long a file manager's first look at a folder just listed waits for its thumbnails.
constexpr std::chrono::milliseconds kFirstLookWait{2000};

}  // namespace

Expected<std::unique_ptr<DomainHost>> DomainHost::start(const DomainRecord& domain, const Locations& locations,
                                                        const HostOptions& options) {
    auto loader = PluginLoader::load(domain.providerPath);
    if (!loader) return std::move(loader).takeError();
    std::unique_ptr<DomainHost> host(new DomainHost(domain, locations, std::move(*loader)));

    const std::string data = locations.dataFolder(domain.identifier);
    if (auto made = detail::ensurePrivateDirectory(data); !made) return made.error();
    // Downloads a previous run left half-done are of no use to anyone.
    std::error_code ec;
    const std::filesystem::path tmp = locations.temporaryFolder(domain.identifier);
    for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) std::filesystem::remove_all(entry.path(), ec);

    auto replica = openReplicaRecovering(data + "/replica.sqlite", domain.displayName, data + "/contents", domain.identifier);
    if (!replica) return std::move(replica).takeError();
    host->replica_ = std::move(*replica);
    auto cache = ContentCache::open(data + "/contents", *host->replica_, options.cacheLimitBytes);
    if (!cache) return std::move(cache).takeError();
    host->cache_ = std::move(*cache);

    auto extension = host->loader_.createExtension(domain.domain());
    if (!extension) return std::move(extension).takeError();
    host->extension_ = std::move(*extension);

    QueuePaths paths{std::filesystem::path(data) / "refused", std::filesystem::path(data) / "status.json"};
    // The notification that asks for a new sign-in offers to start it when the plug-in names
    // a program for it and the desktop has it.
    NotificationAction onAction;
    if (const auto entry = signInEntryOf(actionsFileOf(domain.providerPath)); entry && findDesktopEntry(*entry)) {
        onAction = [id = domain.identifier, entry = *entry](const std::string& key) {
            if (key == kSignInAction) (void)launchDesktopEntry(id, entry);
        };
    }
    host->notifier_ = DesktopNotifier::start(
        std::make_unique<SessionBusNotifications>(domain.identifier, domain.displayName, options.sessionBus,
                                                  kNotificationTimeout),
        options.sync.clock, options.notifications, std::move(onAction));
    SyncOptions sync = options.sync;
    sync.notices = host->notifier_;
    // Paused before anything can go out.
    sync.activity = std::make_shared<SyncActivity>(syncPaused(locations, domain.identifier));
    if (sync.activity->paused()) hostLog(domain.identifier, "syncing is paused (fileproviderctl resume resumes it)");
    host->sync_ = DomainSync::create(domain.identifier, *host->extension_, host->replica_, host->cache_, std::move(paths), sync);
    // Once each time the account is refused: the user is asked to sign in again.
    host->sync_->connection().addListener([weak = std::weak_ptr(host->notifier_), name = domain.displayName](
                                              const ConnectionState& before, const ConnectionState& now) {
        if (before.state == Reachability::signInNeeded || now.state != Reachability::signInNeeded) return;
        if (auto notifier = weak.lock()) notifier->tell({NoticeKind::signInNeeded, name, now.reason.value_or("")});
    });
    const std::string mountpoint = locations.home + "/" + domain.displayName;
    MountOptions mountOptions = options.mount;
    if (ThumbnailProviding* thumbnails = host->extension_->thumbnails()) {
        host->thumbnails_ = FolderThumbnails::create(domain.identifier, *thumbnails, host->replica_, host->sync_->userReads(),
                                                     mountpoint, ThumbnailCache(ThumbnailCache::defaultRoot(locations.home)));
        mountOptions.folderOpened = [weak = std::weak_ptr(host->thumbnails_), activity = sync.activity](int64_t folderId) {
            if (activity->paused()) return;  // nothing is asked of the provider while paused
            if (auto thumbnails = weak.lock()) thumbnails->folderOpened(folderId);
        };
        // A file manager decides on its first look at a folder whether to picture its files
        // itself, by reading them: that look waits for the thumbnails, a little.
        mountOptions.firstLook = [weak = std::weak_ptr(host->thumbnails_)](int64_t folderId,
                                                                           const std::function<bool()>& cancelled) {
            if (auto thumbnails = weak.lock()) thumbnails->awaitFolder(folderId, kFirstLookWait, cancelled);
        };
        host->sync_->setListed([weak = std::weak_ptr(host->thumbnails_)](int64_t folderId) {
            if (auto thumbnails = weak.lock()) thumbnails->folderOpened(folderId);
        });
        host->sync_->setMaterialized([weak = std::weak_ptr(host->thumbnails_)](int64_t localId) {
            if (auto thumbnails = weak.lock()) thumbnails->contentsLocal(localId);
        });
    }
    if (options.mountLost)
        mountOptions.lost = [lost = options.mountLost, id = domain.identifier](const std::string& why) { lost(id, why); };
    // Nothing is ever hidden under the mount: what the folder holds goes into the drive.
    const std::filesystem::path found = std::filesystem::path(data) / "found";
    detachStaleMount(mountpoint);  // a crashed host's: what is beneath is looked at, not its mount
    auto setAside = setAsideFolderContents(mountpoint, found);
    if (!setAside) {
        host->sync_->stop();
        return std::move(setAside).takeError();
    }
    for (const auto& name : *setAside)
        hostLog(domain.identifier, "found " + name + " in " + mountpoint + " before mounting: it is added to the drive");
    auto mount = FuseMount::mount(mountpoint, host->sync_, std::move(mountOptions));
    if (!mount) {
        host->sync_->stop();
        return std::move(mount).takeError();
    }
    host->mount_ = std::move(*mount);
    host->sync_->setKernel(host->mount_);
    host->sync_->start();
    host->pinning_ = Pinning::start(host->sync_, std::filesystem::path(data) / "pinning.json", options.pinning);
    if (host->thumbnails_) {
        host->thumbnails_->start();
        host->sync_->setContentsReplaced([weak = std::weak_ptr(host->thumbnails_)](const std::vector<int64_t>& items) {
            if (auto thumbnails = weak.lock()) thumbnails->contentsReplaced(items);
        });
    }
    hostLog(domain.identifier, "mounted at " + host->mount_->mountpoint());
    if (std::filesystem::exists(found, ec)) {
        DomainHost* raw = host.get();
        host->takingIn_ = std::thread([raw, found, mountpoint] {
            const auto taken = takeIntoDrive(found, mountpoint, raw->stopTakingIn_);
            for (const auto& name : taken.names) {
                hostLog(raw->record_.identifier, "added " + name + ", found in the folder before mounting");
                raw->notifier_->tell({NoticeKind::foundTakenIn, name, ""});
            }
            for (const auto& failure : taken.failed)
                hostLog(raw->record_.identifier, "cannot add what was found in the folder yet (kept in " + found.string() +
                                                     ", tried again at the next mount): " + failure);
        });
    }
    return host;
}

DomainHost::~DomainHost() { stop(); }

Expected<std::string> DomainHost::handle(const HostRequest& request) {
    switch (request.op) {
        case HostOp::reimport: sync_->reimport(); break;
        case HostOp::signal: sync_->signal(); break;
        case HostOp::pin: return pinning_->pin(request.item);
        case HostOp::unpin: return pinning_->unpin(request.item);
        case HostOp::evict: return pinning_->evict(request.item);
        case HostOp::pause:
        case HostOp::resume:
            // The setting is the truth (fileproviderctl wrote it); the op says to take it up.
            sync_->setPaused(syncPaused(locations_, record_.identifier));
            if (!sync_->paused()) pinning_->wake();
            break;
    }
    return std::string();
}

Expected<void> DomainHost::setPaused(bool paused) {
    if (auto set = setSyncPaused(locations_, record_.identifier, paused); !set) return set;
    sync_->setPaused(paused);
    if (!paused) pinning_->wake();
    return {};
}

DriveFacts DomainHost::facts() {
    DriveFacts f;
    f.paused = sync_->paused();
    f.reachability = sync_->connection().state().state;
    const auto queue = replica_->queueStatus();
    f.itemsToSend = queue.pending - queue.parked;
    f.needAttention = queue.parked;
    int64_t sent = 0, fetching = 0;
    for (const auto& t : sync_->activity()->transfers()) {
        if (t.direction == SyncActivity::Direction::fetch) {
            ++f.itemsToFetch;
            fetching += t.bytesTotal - t.bytesDone;
        } else {
            sent += t.bytesDone;
        }
    }
    f.bytesLeft = std::max<int64_t>(0, queue.bytesToSend - sent) + fetching;
    return f;
}

std::vector<std::string> DomainHost::problems() {
    std::vector<std::string> lines;
    for (const auto& kept : replica_->queueStatus(200).keptBack) {
        const std::string where = kept.path ? mount_->mountpoint() + "/" + *kept.path : kept.identifier.value_or("(an item)");
        lines.push_back(where + ": " + kept.reason);
    }
    return lines;
}

void DomainHost::tellMountLost(const std::string& why) {
    if (notifier_) notifier_->tell({NoticeKind::mountLost, record_.displayName, why});
}

void DomainHost::stop() {
    if (stopped_) return;
    stopped_ = true;
    stopTakingIn_ = true;
    if (takingIn_.joinable()) takingIn_.join();
    // Waits fail first so no request stays blocked on the provider, then the mount goes, and
    // the extension only once nothing can call it any more.
    if (thumbnails_) thumbnails_->stop();
    // The pins' downloads end first: they wait on the provider through DomainSync.
    if (pinning_) pinning_->stop();
    if (sync_) sync_->stop();
    if (mount_) {
        mount_->unmount();
        if (!mount_->unmountedCleanly()) {
            // Its loop's threads may still call into the mount, the sync and the plug-in: all
            // of it stays allocated, and loaded, until the process ends.
            cleanly_ = false;
            new std::shared_ptr<FuseMount>(mount_);
            new ExtensionPtr(std::move(extension_));
            new PluginLoader(std::move(loader_));
            if (notifier_) notifier_->stop();
            return;
        }
        hostLog(record_.identifier, "unmounted " + mount_->mountpoint());
    }
    // Once nothing tells it more: what it still groups is shown (bounded by its sink).
    if (notifier_) notifier_->stop();
    if (extension_) extension_->invalidate();
    extension_.reset();
}

}  // namespace fp::host
