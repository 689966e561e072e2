// Daemon: the per-user host. Listens on the control socket, watches the domain registry and
// keeps one DomainHost running for every enabled domain: mounted when a domain is added or
// enabled, unmounted when it is disabled or removed, restarted when its provider or display
// name changes. Requests recorded while no host listened are carried out when the domain
// starts. Thread-safe; run() blocks until stop().
// Lock order: reconcileMutex_ before mutex_ (a reconcile is the one place that takes both);
// mutex_ is released before a DomainHost is started or stopped.
// The host's whole lock order: platform/host/README.md, "Threads and locks".
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/app/ControlSocket.h"
#include "platform/host/base/Mutex.h"
#include "platform/host/desktop/DesktopMenus.h"
#include "platform/host/app/DomainHost.h"
#include "platform/host/desktop/StatusEntries.h"
#include "platform/manager/Locations.h"

namespace fp::host {

struct DaemonOptions {
    HostOptions host;
    std::chrono::milliseconds registryPollInterval{1000};
    std::chrono::seconds retryInterval{30};  // a domain that failed to start is tried again after this
    // Where the file managers' menus of each enabled domain go; absent: none are installed.
    std::optional<DesktopMenuOptions> menus;
    // The drives' entries in the desktop (sidebar, tray) go on host.sessionBus under this name.
    std::string statusBusName = StatusEntries::kBusName;
    // What "Sign in again" runs in a terminal; empty: the entry is not offered.
    std::vector<std::string> signInCommand;
};

class Daemon {
public:
    Daemon(Locations locations, DaemonOptions options)
        : locations_(std::move(locations)), options_(withMountWatch(std::move(options))) {
        if (options_.menus) menus_.emplace(*options_.menus);
    }
    ~Daemon();

    // Opens the socket (failing when another host runs), then serves until stop().
    [[nodiscard]] Expected<void> run();
    // Ends run(): every domain is unmounted. Safe from any thread, also before run().
    void stop();

    // Checks the registry at once (also done periodically). Returns after mounts changed.
    void reconcile();
    // The running host of a domain, for tests and status; null when not mounted.
    DomainHost* host(const std::string& identifier);
    // The drives' desktop entries; null without a session bus.
    StatusEntries* statusEntries() { return entries_.get(); }

private:
    Expected<std::string> handle(const HostRequest& request);
    // The options, with the domains' mounts telling this daemon when they went away.
    DaemonOptions withMountWatch(DaemonOptions options);
    // Stops the hosts whose mounts went away, so that they are started again.
    void restartLost();

    const Locations locations_;
    const DaemonOptions options_;
    std::unique_ptr<ControlSocket> socket_;
    // Made in run() before the first reconcile, gone after the last host stopped.
    std::unique_ptr<StatusEntries> entries_;
    // Shows `host` in the desktop's entries; hides it there before it stops.
    void showEntry(DomainHost& host);
    void hideEntry(const std::string& domain);

    Mutex reconcileMutex_ FP_ACQUIRED_BEFORE(mutex_);  // one reconcile at a time; held while mounting
    std::string registryProblem_ FP_GUARDED_BY(reconcileMutex_);  // the registry's damage last logged
    std::optional<DesktopMenus> menus_ FP_GUARDED_BY(reconcileMutex_);
    Mutex mutex_;           // guards cv_'s condition and the fields below
    std::condition_variable_any cv_;
    std::map<std::string, std::unique_ptr<DomainHost>> hosts_ FP_GUARDED_BY(mutex_);
    std::map<std::string, std::pair<DomainRecord, HostClock::SteadyTime>> failed_ FP_GUARDED_BY(mutex_);  // domains that failed to start, and when
    std::map<std::string, std::string> lost_ FP_GUARDED_BY(mutex_);  // domains whose mounts went away, and why
    std::optional<Error> fatal_ FP_GUARDED_BY(mutex_);  // why run() must fail: a mount that could not be ended
    bool stopping_ FP_GUARDED_BY(mutex_) = false;
};

}  // namespace fp::host
