/*
 * Tries to keep one DomainHost running for each enabled domain in the registry. run() opens the
 * control socket and loops: restartLost() removes hosts whose mount went away, reconcile() stops
 * and starts hosts to match the registry, then the loop sleeps until the poll interval passes, a
 * mount is lost or stop() is called. Requests arrive on the socket's thread through handle().
 * mutex_ guards the maps and flags these threads share and is released while hosts start and stop;
 * where reconcileMutex_ is needed too, it is taken first.
 */
#include "platform/host/app/Daemon.h"

#include <unistd.h>

#include <set>

#include "platform/host/base/HostLog.h"
#include "platform/manager/DomainRegistry.h"
#include "platform/manager/HostSettings.h"

namespace fp::host {

Daemon::~Daemon() {
    stop();
    // Joins the socket's thread, so no handle() is using a host when the hosts are destroyed
    // below. mutex_ must not be held here, since that thread may be waiting for it.
    if (socket_) socket_->stop();
    std::map<std::string, std::unique_ptr<DomainHost>> hosts;
    {
        MutexLock lock(mutex_);
        hosts.swap(hosts_);
    }
    hosts.clear();
}

DaemonOptions Daemon::withMountWatch(DaemonOptions options) {
    // Only notes the loss and wakes run(), which stops the host on its own thread. The callback
    // captures `this`, so the Daemon must stay at its address and outlive the hosts that have it.
    options.host.mountLost = [this](const std::string& domain, const std::string& why) {
        {
            MutexLock lock(mutex_);
            lost_.emplace(domain, why);
        }
        cv_.notify_all();
    };
    return options;
}

// Only removes the hosts; the restart comes from reconcile(), which run() calls next and which
// finds the domain wanted but absent from hosts_.
void Daemon::restartLost() {
    std::map<std::string, std::string> lost;
    std::vector<std::pair<std::unique_ptr<DomainHost>, std::string>> leaving;
    {
        MutexLock lock(mutex_);
        lost.swap(lost_);
        for (const auto& [id, why] : lost) {
            auto it = hosts_.find(id);
            if (it == hosts_.end()) continue;
            leaving.emplace_back(std::move(it->second), why);
            hosts_.erase(it);
        }
    }
    for (auto& [host, why] : leaving) {
        const std::string id = host->record().identifier;
        hideEntry(id);
        host->tellMountLost(why);
        host->stop();
        if (host->stoppedCleanly()) {
            hostLog(id, "mounting again");
            continue;
        }
        // A host left without its mount would look alive and keep nothing: this process ends
        // and its service manager starts it again.
        (void)host.release();
        MutexLock lock(mutex_);
        // run() returns this error after its loop ends. The reconcile() still due in this pass
        // starts nothing, as it sees stopping_.
        fatal_ = fileWriteUnknownError("The mount of " + id + " went away and could not be ended; the host stops.");
        stopping_ = true;
        cv_.notify_all();
    }
}

void Daemon::showEntry(DomainHost& host) {
    if (!entries_) return;
    StatusEntries::Entry entry;
    entry.domain = host.record().identifier;
    entry.displayName = host.record().displayName;
    entry.folder = host.mountpoint();
    // These callbacks hold a plain reference to the host, so hideEntry() must run before the host
    // is destroyed, as restartLost(), reconcile() and run() see to.
    entry.facts = [&host] { return host.facts(); };
    entry.setPaused = [&host](bool paused) {
        if (auto set = host.setPaused(paused); !set)
            hostLog(host.record().identifier, "cannot change the pause: " + set.error().localizedDescription());
    };
    entry.problems = [&host] { return host.problems(); };
    entry.problemsFile = locations_.dataFolder(entry.domain) + "/problems.txt";
    entry.signInCommand = options_.signInCommand;
    entries_->add(std::move(entry));
}

void Daemon::hideEntry(const std::string& domain) {
    if (entries_) entries_->remove(domain);
}

Expected<void> Daemon::run() {
    {
        MutexLock lock(mutex_);
        if (stopping_) return {};
    }
    auto socket = ControlSocket::listen(locations_.socketPath, [this](const HostRequest& r) { return handle(r); });
    if (!socket) return socket.error();
    socket_ = std::move(*socket);
    hostLog("", "listening on " + locations_.socketPath);
    if (options_.host.sessionBus) entries_ = StatusEntries::start(*options_.host.sessionBus, options_.statusBusName);

    MutexLock lock(mutex_);
    while (!stopping_) {
        // Both calls take mutex_ themselves. restartLost() goes first so that a lost domain can be
        // started again in the same pass.
        lock.unlock();
        restartLost();
        reconcile();
        lock.lock();
        // The condition is tested before sleeping, so a loss or a stop() that came during
        // reconcile() is not missed. When the interval passes with neither, the loop reads the
        // registry again.
        cv_.wait_for(lock, options_.registryPollInterval, [this]() FP_REQUIRES(mutex_) { return stopping_ || !lost_.empty(); });
    }
    lock.unlock();
    // This waits for the socket's thread, which may be in handle() waiting for mutex_; holding
    // that here would deadlock.
    socket_->stop();
    MutexLock serial(reconcileMutex_);
    std::map<std::string, std::unique_ptr<DomainHost>> hosts;
    {
        MutexLock l(mutex_);
        hosts.swap(hosts_);
    }
    for (auto& [id, host] : hosts) {
        hideEntry(id);
        host->stop();
    }
    entries_.reset();
    hostLog("", "stopped");
    MutexLock l(mutex_);
    if (fatal_) return *fatal_;
    return {};
}

// Only raises the flag and returns; run() takes the hosts down on its own thread afterwards.
void Daemon::stop() {
    MutexLock lock(mutex_);
    stopping_ = true;
    cv_.notify_all();
}

// The pointer is good only while the host is in hosts_: a lost mount, a changed record or the end
// of run() removes and destroys it.
DomainHost* Daemon::host(const std::string& identifier) {
    MutexLock lock(mutex_);
    auto it = hosts_.find(identifier);
    return it == hosts_.end() ? nullptr : it->second.get();
}

void Daemon::reconcile() {
    MutexLock serial(reconcileMutex_);
    // `fileproviderctl background-readers` applies at once; a damaged file changes nothing.
    if (const auto& readers = options_.host.mount.backgroundReaders)
        if (auto settings = readHostSettings(locations_)) readers->set(settings->readers());
    auto domains = DomainRegistry(locations_).read();
    if (!domains) {
        // A damaged registry is left alone and the domains keep running; it is said once, not
        // at every look.
        const std::string problem = domains.error().localizedDescription();
        if (problem != registryProblem_)
            hostLog("", "cannot read the domain list: " + problem +
                            " The domains keep running as they are; repair the file, or remove it and register the domains again.");
        registryProblem_ = problem;
        return;
    }
    if (!registryProblem_.empty()) hostLog("", "the domain list can be read again");
    registryProblem_.clear();
    std::map<std::string, DomainRecord> wanted;
    for (const auto& d : *domains)
        if (d.userEnabled) wanted.emplace(d.identifier, d);

    // Stop what is no longer wanted as it is running.
    std::vector<std::unique_ptr<DomainHost>> leaving;
    {
        MutexLock lock(mutex_);
        for (auto it = hosts_.begin(); it != hosts_.end();) {
            auto w = wanted.find(it->first);
            // A changed record counts as unwanted too: the old host leaves here and, now absent
            // from hosts_, the domain is started with the new record further down.
            if (w == wanted.end() || !(w->second == it->second->record())) {
                leaving.push_back(std::move(it->second));
                it = hosts_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = failed_.begin(); it != failed_.end();) {
            auto w = wanted.find(it->first);
            // Dropping the failure of a domain whose record changed lets it start at once instead
            // of waiting out retryInterval.
            it = (w == wanted.end() || !(w->second == it->second.first)) ? failed_.erase(it) : std::next(it);
        }
    }
    for (auto& host : leaving) {
        hideEntry(host->record().identifier);
        host->stop();
        // The domain went (or moved): so does its folder, when nothing else was put there.
        if (host->stoppedCleanly()) ::rmdir(host->mountpoint().c_str());
    }
    // Destroys the old hosts before replacements for the same domains start.
    leaving.clear();
    if (menus_) {
        std::set<std::string> kept;
        for (const auto& [id, record] : wanted) kept.insert(id);
        menus_->removeAllBut(kept);
    }

    for (const auto& [id, record] : wanted) {
        {
            MutexLock lock(mutex_);
            if (stopping_) return;
            if (hosts_.count(id)) continue;
            auto f = failed_.find(id);
            // With a retryInterval of 30 s, a start that failed at 100 s is skipped at 129 s (29 <
            // 30) and tried again at the first look from 130 s on.
            if (f != failed_.end() && options_.host.sync.clock->steadyNow() - f->second.second < options_.retryInterval)
                continue;
        }
        auto started = DomainHost::start(record, locations_, options_.host);
        if (!started) {
            hostLog(id, "cannot start: " + started.error().localizedDescription());
            MutexLock lock(mutex_);
            failed_[id] = {record, options_.host.sync.clock->steadyNow()};
            continue;
        }
        auto& host = *started;
        // Requests made while no host listened, in the order they were made.
        auto pending = takePendingRequests(locations_, id);
        if (!pending) hostLog(id, "pending requests lost: " + pending.error().localizedDescription());
        else
            for (const auto& request : *pending)
                if (auto done = host->handle(request); !done) hostLog(id, "pending request: " + done.error().localizedDescription());
        DomainHost* running = host.get();
        showEntry(*running);
        if (menus_)
            if (auto installed = menus_->install(record, running->mountpoint()); !installed)
                hostLog(id, "cannot install its file manager menus: " + installed.error().localizedDescription());
        {
            MutexLock lock(mutex_);
            failed_.erase(id);
            hosts_.emplace(id, std::move(host));
        }
        // A request that arrived while the domain was starting was recorded as pending.
        if (auto late = takePendingRequests(locations_, id))
            for (const auto& request : *late)
                if (auto done = running->handle(request); !done) hostLog(id, "pending request: " + done.error().localizedDescription());
    }
}

Expected<std::string> Daemon::handle(const HostRequest& request) {
    {
        MutexLock lock(mutex_);
        auto it = hosts_.find(request.domain);
        // Runs with mutex_ held, so the host cannot be removed and destroyed during the request; a
        // slow request holds up the other users of mutex_.
        if (it != hosts_.end()) return it->second->handle(request);
    }
    // The pause is a setting the host reads when it starts the domain.
    if (request.op == HostOp::pause || request.op == HostOp::resume) return std::string();
    // Items are only named in a mounted domain: nothing is kept for later.
    if (isItemOp(request.op)) return noSuchItemError("Domain " + request.domain + " is not mounted.");
    // Not mounted (yet, or disabled): kept for when it starts, as with no host at all.
    if (auto recorded = recordPendingRequest(locations_, request); !recorded) return recorded.error();
    // An empty result becomes a plain ok reply, so the sender is not told that the request was
    // only recorded.
    return std::string();
}

}  // namespace fp::host
