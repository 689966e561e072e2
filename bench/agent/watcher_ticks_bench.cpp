// Ten minutes' worth of watcher ticks (one per interval) run back to back with the real
// client against the server named by the stored configuration; prints CPU seconds, peak
// resident memory and wall time. Run through run_agent_bench.sh, which sets up a private
// home and the reference server.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "agent/BackgroundAgent.h"
#include "agent/CursorWatcher.h"
#include "core/DriveShared.h"
#include "agent/ProviderLocation.h"
#include "platform/manager/LocalDomainService.h"

namespace {

double cpuSeconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
    using namespace wendra;
    if (!DriveShared::loadConfig()) {
        std::fprintf(stderr, "bench_watcher_ticks: no configuration (run it through run_agent_bench.sh)\n");
        return 2;
    }
    const auto plugin = providerPluginPath();
    if (!plugin) {
        std::fprintf(stderr, "bench_watcher_ticks: %s\n", plugin.error().text().c_str());
        return 1;
    }
    fp::LocalDomainService service;
    DriveDomain domain(service, plugin->string());
    if (auto registered = domain.registerDomain(); !registered) {
        std::fprintf(stderr, "bench_watcher_ticks: %s\n", registered.error().text().c_str());
        return 1;
    }
    CursorWatcher watcher(domain);
    constexpr int kTicks = static_cast<int>(std::chrono::minutes(10) / kTickInterval);

    rusage before {};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTicks; ++i) watcher.tick();
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    rusage after {};
    getrusage(RUSAGE_SELF, &after);

    const auto state = watcher.state();
    std::printf("watcher: %d ticks (10 min at %llds), cursor %lld\n", kTicks,
                static_cast<long long>(kTickInterval.count()), static_cast<long long>(state.last));
    std::printf("watcher: cpu %.3f s, wall %.3f s, peak rss %.1f MiB\n", cpuSeconds(after) - cpuSeconds(before),
                wall.count(), static_cast<double>(after.ru_maxrss) / 1024.0);
    return 0;
}
