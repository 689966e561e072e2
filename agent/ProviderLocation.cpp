#include "agent/ProviderLocation.h"

#include <system_error>

namespace wendra {

namespace fs = std::filesystem;

fs::path providerPluginPath(const fs::path& executable) {
    std::error_code ec;
    const fs::path installed = (executable.parent_path() / WENDRA_PROVIDER_FROM_BINDIR).lexically_normal();
    if (installed.is_absolute() && fs::is_regular_file(installed, ec)) return installed;
    return fs::path(WENDRA_PROVIDER_BUILD_PATH).lexically_normal();
}

fs::path providerPluginPath() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::path(WENDRA_PROVIDER_BUILD_PATH).lexically_normal();
    return providerPluginPath(self);
}

}  // namespace wendra
