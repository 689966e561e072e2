/*
 * Starts from the running program's real path, read from /proc/self/exe, and chooses between a
 * plug-in path fixed at build time and one relative to the program's folder. Only the relative
 * path is tested here for being a regular file.
 */
#include "agent/ProviderLocation.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace wendra {

namespace fs = std::filesystem;

namespace {

// Whether `path` is `folder` or lies below it, both taken without symbolic links.
bool liesUnder(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path f = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    // Compares whole path components: "/a/build" contains "/a/build/x" but not "/a/build2/x",
    // which a plain text prefix would accept.
    return std::mismatch(f.begin(), f.end(), p.begin(), p.end()).first == f.end();
}

}  // namespace

Result<fs::path> providerPluginPath(const fs::path& executable) {
    if (liesUnder(executable, WENDRA_BUILD_DIR)) return fs::path(WENDRA_PROVIDER_BUILD_PATH).lexically_normal();
    const fs::path installed = (executable.parent_path() / WENDRA_PROVIDER_FROM_BINDIR).lexically_normal();
    std::error_code ec;
    if (fs::is_regular_file(installed, ec)) return installed;
    // A directory at this path leaves ec clear, so ENOENT is used to give the error a code.
    return FileSystemError{ec ? ec.value() : ENOENT, "find the provider plug-in at", installed.string()};
}

Result<fs::path> providerPluginPath() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return FileSystemError{ec.value(), "find the running program at", "/proc/self/exe"};
    return providerPluginPath(self);
}

}  // namespace wendra
