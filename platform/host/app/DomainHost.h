// DomainHost: one enabled domain while the host serves it: the provider plug-in loaded and
// its extension created, the replica and content cache opened under the domain's data
// folder, DomainSync and Pinning running, the mount at $HOME/<display name>, the desktop notifier
// that tells the user (under the domain's display name) of changes that did not go out as made
// and, when the provider offers thumbnails, FolderThumbnails filling the desktop's thumbnail
// cache. Move-only owner of all of them; stop() (or destruction) ends the thumbnails and the
// pins, unmounts first and releases the extension last.
// handle() is thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <optional>
#include <string>

#include "platform/framework/Expected.h"
#include "platform/framework/PluginLoader.h"
#include "platform/host/desktop/DesktopNotifier.h"
#include "platform/host/desktop/DriveStatus.h"
#include "platform/host/sync/DomainSync.h"
#include "platform/host/desktop/FolderThumbnails.h"
#include "platform/host/mount/FuseMount.h"
#include "platform/host/pinning/Pinning.h"
#include "platform/manager/DomainRecord.h"
#include "platform/manager/HostProtocol.h"
#include "platform/manager/HostSettings.h"
#include "platform/manager/Locations.h"

namespace fp::host {

using fp::kDefaultCacheLimitBytes;

struct HostOptions {
    int64_t cacheLimitBytes = kDefaultCacheLimitBytes;
    SyncOptions sync;
    PinningOptions pinning;
    MountOptions mount;
    // The session bus desktop notifications go to (its D-Bus address); absent: none are shown.
    std::optional<std::string> sessionBus;
    GroupingOptions notifications;
    // Told (from the mount's watcher thread; it must return at once) when a domain's mount went
    // away from outside, with why: the host is to be stopped and started again.
    std::function<void(const std::string& domain, const std::string& why)> mountLost;
};

class DomainHost {
public:
    static Expected<std::unique_ptr<DomainHost>> start(const DomainRecord& domain, const Locations& locations,
                                                       const HostOptions& options);
    ~DomainHost();
    DomainHost(const DomainHost&) = delete;
    DomainHost& operator=(const DomainHost&) = delete;

    // A signal, re-import, pin, unpin or eviction for this domain: what it did (compact
    // JSON, empty for none) or why not.
    Expected<std::string> handle(const HostRequest& request);
    void stop();
    // The mount went away from outside: the user is told (once, as the host stops).
    void tellMountLost(const std::string& why);
    // False when stop() could not end the mount (detached from outside and still in use):
    // what its requests may still reach was left allocated, and the process must end.
    bool stoppedCleanly() const { return cleanly_; }
    // What the desktop's status entries show of this drive, and the items kept back (a line each:
    // path in the mount or copy, and why).
    DriveFacts facts();
    std::vector<std::string> problems();
    // Pauses or resumes syncing (kept across restarts, see syncPaused), as the menu asks.
    [[nodiscard]] Expected<void> setPaused(bool paused);

    const DomainRecord& record() const { return record_; }
    const std::string& mountpoint() const { return mount_->mountpoint(); }
    DomainSync& sync() { return *sync_; }
    Pinning& pinning() { return *pinning_; }
    // Null when the provider offers no thumbnails.
    FolderThumbnails* thumbnails() { return thumbnails_.get(); }

private:
    DomainHost(DomainRecord record, Locations locations, PluginLoader loader)
        : record_(std::move(record)), locations_(std::move(locations)), loader_(std::move(loader)) {}

    const DomainRecord record_;
    const Locations locations_;
    PluginLoader loader_;
    ExtensionPtr extension_;
    std::shared_ptr<Replica> replica_;
    std::shared_ptr<ContentCache> cache_;
    std::shared_ptr<DesktopNotifier> notifier_;
    std::shared_ptr<DomainSync> sync_;
    std::shared_ptr<FolderThumbnails> thumbnails_;
    std::shared_ptr<FuseMount> mount_;
    std::shared_ptr<Pinning> pinning_;
    // What was found in the folder before mounting, taken into the drive through the mount.
    std::thread takingIn_;
    std::atomic<bool> stopTakingIn_{false};
    bool stopped_ = false;
    bool cleanly_ = true;
};

}  // namespace fp::host
