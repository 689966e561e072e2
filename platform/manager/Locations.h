// Where the platform keeps its per-user state and where the host listens. Plain value,
// read from the environment once; every path is absolute.
#pragma once

#include <string>

#include "platform/framework/Expected.h"

namespace fp {

struct Locations {
    std::string stateRoot;   // ${XDG_STATE_HOME:-$HOME/.local/state}/fileprovider
    std::string socketPath;  // ${XDG_RUNTIME_DIR}/fileproviderd.sock, else <stateRoot>/fileproviderd.sock
    std::string home;        // user-visible domain roots appear here

    // From HOME (or the password database), XDG_STATE_HOME and XDG_RUNTIME_DIR; relative
    // XDG values are ignored as the base-directory convention requires. A relative HOME is an
    // error: every path would depend on the working folder.
    static Expected<Locations> fromEnvironment();

    std::string registryPath() const { return stateRoot + "/domains.json"; }
    std::string lockPath() const { return stateRoot + "/domains.lock"; }
    // The domain's own folder; everything below it is the domain's local data.
    std::string domainFolder(const std::string& identifier) const { return stateRoot + "/domains/" + identifier; }
    std::string pendingPath(const std::string& identifier) const { return domainFolder(identifier) + "/pending.json"; }
    std::string temporaryFolder(const std::string& identifier) const { return domainFolder(identifier) + "/tmp"; }
    // Where the host keeps the domain's replicated files; this is what preserve mode keeps.
    std::string dataFolder(const std::string& identifier) const { return domainFolder(identifier) + "/data"; }
    std::string preservedRoot() const { return stateRoot + "/preserved"; }
};

}  // namespace fp
