/*
 * Reads an entry's name from a JSON file, searches the XDG data folders for it and hands the path
 * found to `gio launch`. signInEntryOf checks the name; findDesktopEntry and launchDesktopEntry
 * take it as given, so a name belongs through the first before it reaches the others. The search
 * is repeated at each launch, so an entry installed meanwhile is found.
 */
#include "platform/host/desktop/SignInLauncher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/host/base/HostLog.h"
#include "platform/manager/FileOps.h"

extern char** environ;

namespace fp::host {

std::optional<std::string> signInEntryOf(const std::string& actionsFile) {
    auto text = detail::readSmallFile(actionsFile, 1 << 20);
    if (!text || !*text) return std::nullopt;
    // With exceptions off, text that is not JSON gives a discarded value, which fails is_object()
    // below.
    const auto declared = nlohmann::json::parse(**text, nullptr, false);
    if (!declared.is_object() || !declared.contains("signIn") || !declared["signIn"].is_string()) return std::nullopt;
    const std::string name = declared["signIn"].get<std::string>();
    const std::string suffix = ".desktop";
    // Something must stand before the suffix: ".desktop" alone (8 characters) is refused,
    // "a.desktop" (9) passes. A slash would let the name leave the folder it is joined to.
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        name.find('/') != std::string::npos || name[0] == '.')
        return std::nullopt;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    return name;
}

std::optional<std::string> findDesktopEntry(const std::string& name) {
    std::vector<std::string> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME counts as unset, and HOME is used instead. The user's folder goes
    // first because the first readable file wins.
    if (dataHome && *dataHome == '/') folders.push_back(dataHome);
    else if (home && *home == '/') folders.push_back(std::string(home) + "/.local/share");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream dirs(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && dir[0] == '/') folders.push_back(dir);
    for (const auto& folder : folders) {
        const std::string path = folder + "/applications/" + name;
        if (::access(path.c_str(), R_OK) == 0) return path;
    }
    return std::nullopt;
}

bool launchDesktopEntry(const std::string& domain, const std::string& name) {
    const auto path = findDesktopEntry(name);
    if (!path) {
        hostLog(domain, "cannot start the sign-in: no desktop entry " + name + " is installed");
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // raw points into these strings, so argv must not change before the spawn call returns.
    std::vector<std::string> argv{"gio", "launch", *path};
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "gio", &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (spawned != 0) {
        hostLog(domain, std::string("cannot start the sign-in: gio: ") + std::strerror(spawned));
        return false;
    }
    hostLog(domain, "sign-in started (" + *path + ")");
    // Reaped when it ends; `gio launch` returns once the program is started.
    std::thread([pid, domain] {
        // pid and domain are copies because this thread outlives the call. The result true means
        // only that gio was started; its failure is seen here, later.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            hostLog(domain, "the sign-in could not be started: gio launch failed");
    }).detach();
    return true;
}

}  // namespace fp::host
