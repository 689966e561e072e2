// CursorWatcher: the background agent's poll of the server cursor. It signals the drive when
// the cursor moves, has the system re-read everything when the access key or the top-level
// areas change, and carries out a server-requested wipe. Ticks may overlap: the fields are
// read and written under a lock that is never held across a request, so a waiting tick does
// not block the next one. The domain is borrowed and must outlive the watcher.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/DriveAPI.h"
#include "agent/DriveDomain.h"

namespace wendra {

class CursorWatcher {
public:
    // Builds the client a tick uses from the stored configuration.
    using ClientFactory = std::function<std::shared_ptr<DriveAPI>(const DriveConfig&)>;

    struct State {
        int64_t last = -1;  // -1: no tick has completed a poll yet
        std::optional<std::string> lastAccessKey;
        int64_t ticksSinceAreaCheck = 0;
        bool operator==(const State&) const = default;
    };

    // Successful polls without a cursor move before the areas are compared anyway.
    static constexpr int64_t kAreaCheckEvery = 5;

    explicit CursorWatcher(DriveDomain& domain, ClientFactory makeClient = defaultClientFactory());

    // One poll; never fails.
    void tick();
    // Removes the drive, confirms to the server and forgets the account; never fails.
    void wipe(DriveAPI& api);

    State state() const;

    // A client with the platform's default connection settings.
    static ClientFactory defaultClientFactory();

private:
    // Whether the areas differ from the stored signature; stores and logs the new one.
    bool areasChanged(DriveAPI& api);

    DriveDomain& domain_;
    const ClientFactory makeClient_;
    mutable std::mutex mutex_;  // guards state_; never held across a request
    State state_;
};

}  // namespace wendra
