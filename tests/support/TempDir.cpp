/*
 * Creates a uniquely named folder and deletes it on destruction; the home variant also saves five
 * environment variables, repoints or unsets them, and restores them before its folder member is
 * deleted, so overlapping homes must end in reverse order.
 */
#include "tests/support/TempDir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace wendra::test {

TempDir::TempDir(const std::string& prefix) {
    std::error_code ec;
    std::string pattern = (std::filesystem::temp_directory_path(ec) / (prefix + "-XXXXXX")).string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
        // No test can run without its folder, and none may write beside it instead.
        std::fprintf(stderr, "cannot make a temporary folder %s: %s\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    // mkdtemp has replaced the X's in place, so pattern now holds the real name.
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "WN_DRIVE_CONFIG_JSON"}) {
        const char* v = std::getenv(name);
        // nullopt keeps an unset variable distinct from an empty one.
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    setenv("HOME", path().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("WN_DRIVE_CONFIG_JSON");
    // Unlike the data and state folders, XDG defines no default under HOME for the runtime folder.
    std::filesystem::create_directories(path() + "/run");
    setenv("XDG_RUNTIME_DIR", (path() + "/run").c_str(), 1);
}

TempHome::~TempHome() {
    for (const auto& [name, value] : saved_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
}

}  // namespace wendra::test
