// wendra-drive: one command for the companion app (one JSON object on standard output and an
// exit code), or, with no recognised option, the per-user background agent.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/BackgroundAgent.h"
#include "agent/Commands.h"
#include "core/DriveShared.h"
#include "agent/ProviderLocation.h"
#include "platform/manager/LocalDomainService.h"

namespace {

constexpr const char* kUsage =
    "usage: wendra-drive [--configure | --register | --unregister | --status | --signal | --wipe]\n"
    "\n"
    "Without an option, runs the per-user background agent of Wendra Drive (the systemd user unit\n"
    "wendra-drive-agent.service starts it). The options are the companion app's commands; each\n"
    "prints one JSON object and exits 0, 1 or 2:\n"
    "  --configure   store the account given as JSON on standard input\n"
    "  --register    register the drive with this computer's file-provider host\n"
    "  --unregister  remove the drive and forget the account\n"
    "  --status      whether an account is stored and the drive registered, its folder, the log\n"
    "  --signal      tell the host that the drive changed\n"
    "  --wipe        remove the drive and the account as a wipe from the server does\n"
    "  -h, --help    this text;  --version  the version\n"
    "People sign in with wendra-drive-signin. See wendra-drive(1).\n";

// Prints the object as one compact line and ends the process; an object that cannot be
// written as JSON prints nothing.
[[noreturn]] void finish(int code, const nlohmann::json& object) {
    std::string line;
    try {
        line = object.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        std::exit(code);
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    std::exit(code);
}

// Standard input to its end, or absent when it cannot be read or exceeds the limit.
std::optional<std::string> readStandardInput(size_t limit) {
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (data.size() + static_cast<size_t>(n) > limit) return std::nullopt;
        data.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A person asking for help or the version is answered, never given a silent background
    // agent; the companion app never passes these.
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("wendra-drive " WENDRA_VERSION "\n", stdout);
        return 0;
    }
    // A reader that went away must not end a command half-way.
    std::signal(SIGPIPE, SIG_IGN);
    // The account token is in this process's memory: no core dump or debugger of the same
    // user may read it.
    ::prctl(PR_SET_DUMPABLE, 0);
    if (auto usable = wendra::DriveShared::checkEnvironment(); !usable) {
        finish(1, {{"ok", false}, {"error", usable.error().text()}});
    }

    const auto command = argc > 1 ? wendra::parseCommand(argv[1]) : std::nullopt;
    // Without its plug-in the agent can serve no drive: every mode says why and stops.
    const auto plugin = wendra::providerPluginPath();
    if (!plugin) {
        if (command) finish(1, {{"ok", false}, {"error", plugin.error().text()}});
        const std::string line = "background agent stopped: " + plugin.error().text();
        wendra::DriveShared::log(line);
        std::fprintf(stderr, "wendra-drive: %s\n", line.c_str());
        return 1;
    }
    fp::LocalDomainService service;
    wendra::DriveDomain domain(service, plugin->string());
    if (!command) return wendra::runBackgroundAgent(domain);

    const wendra::CommandOutput out = [&] {
        using wendra::Command;
        switch (*command) {
            case Command::configure: return wendra::configure(readStandardInput(wendra::kMaxConfigInputBytes));
            case Command::registerDomain: return wendra::registerCommand(domain);
            case Command::unregister: return wendra::unregister(domain);
            case Command::status: return wendra::status(domain);
            case Command::signal: return wendra::signalCommand(domain);
            case Command::wipe: return wendra::wipeCommand(domain);
        }
        return wendra::CommandOutput{1, {{"ok", false}, {"error", "unknown command"}}};
    }();
    finish(out.code, out.object);
}
