// SpaceReserve: a file kept on a file system so that space can be handed back when that file
// system runs full; what must work on a full disk (removing and renaming items) takes it, and
// it is made again at once with what is left of it (down to a sixteenth of its size), so the
// next removal finds room too, then whole once there is room. Thread-safe; owns its file.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/host/base/Mutex.h"

namespace fp::host {

class SpaceReserve {
public:
    SpaceReserve(std::filesystem::path path, int64_t bytes) : path_(std::move(path)), bytes_(bytes) {}
    SpaceReserve(const SpaceReserve&) = delete;
    SpaceReserve& operator=(const SpaceReserve&) = delete;

    // Makes the reserve when it is missing or smaller than asked, as large as there is room
    // for; false while there is no room even for the smallest.
    bool hold();
    // Gives its space back for the work that needs it, until restore(): hold() leaves it free
    // meanwhile, so that another thread cannot take the room back first. False when none was
    // held (nothing to restore then).
    bool release();
    // After that work: made again with what is left.
    void restore();

private:
    const std::filesystem::path path_;
    const int64_t bytes_;
    Mutex mutex_;
    int64_t held_ FP_GUARDED_BY(mutex_) = 0;  // bytes
    bool lent_ FP_GUARDED_BY(mutex_) = false;  // released, not yet restored

    bool holdLocked() FP_REQUIRES(mutex_);
};

}  // namespace fp::host
