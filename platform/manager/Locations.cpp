/*
 * Builds the path set from HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR, with a fallback for each that
 * is missing.
 */
#include "platform/manager/Locations.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/manager/ManagerErrors.h"

namespace fp {

namespace {

std::string absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] != '/') return {};
    std::string s = v;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string passwordHome() {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    if (found->pw_dir == nullptr || found->pw_dir[0] != '/') return {};
    // pw_dir can point into the local buffer, so the return copies it into a string while the
    // buffer still exists.
    return found->pw_dir;
}

}  // namespace

Expected<Locations> Locations::fromEnvironment() {
    Locations l;
    // Tested first because absoluteEnv returns an empty string for a relative value just as for an
    // unset one, and the password database would then hide the mistake.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0' && home[0] != '/')
        return invalidValueError(std::string("HOME is not an absolute path: ") + home);
    l.home = absoluteEnv("HOME");
    if (l.home.empty()) l.home = passwordHome();
    if (l.home.empty()) return invalidValueError("The home folder is unknown: HOME is not an absolute path.");
    std::string state = absoluteEnv("XDG_STATE_HOME");
    if (state.empty()) state = l.home + "/.local/state";
    l.stateRoot = state + "/fileprovider";
    const std::string runtime = absoluteEnv("XDG_RUNTIME_DIR");
    // With HOME=/home/u/ and neither XDG variable set, this gives
    // /home/u/.local/state/fileprovider/fileproviderd.sock.
    l.socketPath = (runtime.empty() ? l.stateRoot : runtime) + "/fileproviderd.sock";
    return l;
}

}  // namespace fp
