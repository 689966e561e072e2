// fileproviderd: the per-user file-provider host. Mounts every enabled domain of the
// registry at $HOME/<display name> and serves it until SIGTERM or SIGINT, then unmounts.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/host/app/Daemon.h"
#include "platform/host/base/HostLog.h"
#include "platform/host/desktop/SessionBusNotifications.h"
#include "platform/manager/HostSettings.h"

namespace {

constexpr const char* kUsage =
    "usage: fileproviderd [--cache-limit BYTES] [--first-answer SECONDS]\n"
    "Mounts every enabled file-provider domain of this user and keeps it current.\n"
    "The content cache's limit is the one `fileproviderctl cache-limit` set (4G when none);\n"
    "--cache-limit overrides it for this run.\n"
    "An open or a first listing waits --first-answer seconds (\"firstAnswerSeconds\" in\n"
    "fileproviderd.json, 15 when none) for the server's first answer, then fails.\n"
    "Logs to fileproviderd.log in the state folder (set aside as .old past 2,000,000 bytes).\n";

}  // namespace

int main(int argc, char** argv) {
    fp::host::DaemonOptions options;
    std::optional<int64_t> cacheLimit, firstAnswer;
    const auto seconds = [](const std::string& text) -> std::optional<int64_t> {
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || value <= 0 || value > 3600) return std::nullopt;
        return value;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cache-limit" && i + 1 < argc && (cacheLimit = fp::parseByteSize(argv[i + 1]))) {
            ++i;
        } else if (arg == "--first-answer" && i + 1 < argc && (firstAnswer = seconds(argv[i + 1]))) {
            ++i;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "fileproviderd " WENDRA_VERSION "\n";
            return 0;
        } else {
            std::cerr << "fileproviderd: bad argument " << arg << "\n" << kUsage;
            return 2;
        }
    }

    // The plug-ins hold account secrets in this process's memory: no core dump or debugger of
    // the same user may read them.
    ::prctl(PR_SET_DUMPABLE, 0);
    auto locations = fp::Locations::fromEnvironment();
    if (!locations) {
        std::cerr << "fileproviderd: " << locations.error().localizedDescription() << "\n";
        return 1;
    }
    fp::host::logToFile(locations->stateRoot + "/fileproviderd.log");
    // The daemon takes up later changes of the list as it runs.
    options.host.mount.backgroundReaders = std::make_shared<fp::host::BackgroundReaders>(fp::defaultBackgroundReaders());
    if (auto settings = fp::readHostSettings(*locations)) {
        options.host.mount.backgroundReaders->set(settings->readers());
        options.host.cacheLimitBytes = settings->cacheLimit();
        if (settings->firstAnswerSeconds)
            options.host.sync.firstAnswerTimeout = std::chrono::seconds(*settings->firstAnswerSeconds);
    } else {
        // A damaged settings file does not keep the drives from mounting.
        fp::host::hostLog("", "settings not read, the defaults apply: " + settings.error().localizedDescription());
    }
    if (cacheLimit) options.host.cacheLimitBytes = *cacheLimit;
    if (firstAnswer) options.host.sync.firstAnswerTimeout = std::chrono::seconds(*firstAnswer);

    // Only sigwait below receives the stop signals; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The file managers' menus go to the user's data folder; their entries run the
    // fileproviderctl installed beside this program, else the one on PATH.
    fp::host::DesktopMenuOptions menus;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    menus.dataHome = dataHome && dataHome[0] == '/' ? dataHome : locations->home + "/.local/share";
    std::error_code ec;
    const auto beside = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "fileproviderctl";
    if (!ec && ::access(beside.c_str(), X_OK) == 0) menus.fileproviderctl = beside.string();
    options.menus = menus;

    // The one clock every domain's host goes by.
    options.host.sync.clock = fp::host::HostClock::system();
    options.host.sessionBus = fp::host::SessionBusNotifications::addressFromEnvironment();
    // The program the drives' "Sign in again" runs, as the service that starts the host names it.
    if (const char* signIn = std::getenv("FILEPROVIDERD_SIGNIN_COMMAND"); signIn && signIn[0] == '/')
        options.signInCommand = {signIn};
    fp::host::Daemon daemon(*locations, options);
    std::optional<fp::Error> failure;
    std::thread runner([&] {
        if (auto ran = daemon.run(); !ran) {
            failure = ran.error();
            // Wake the signal wait when run() ends on its own (e.g. another host is running).
            kill(getpid(), SIGTERM);
        }
    });
    int received = 0;
    sigwait(&stopSignals, &received);
    daemon.stop();
    runner.join();
    if (failure) {
        std::cerr << "fileproviderd: " << failure->localizedDescription() << "\n";
        return 1;
    }
    return 0;
}
