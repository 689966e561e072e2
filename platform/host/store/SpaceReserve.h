// SpaceReserve: a file of fixed size kept on a file system so that space can be handed back
// when that file system runs full; what must work on a full disk (removing items) takes it,
// and it is made again once there is room. Thread-safe; owns its file.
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

    // Makes the reserve when it is missing; false while there is no room for it.
    bool hold();
    // Gives its space back; false when none was held.
    bool release();

private:
    const std::filesystem::path path_;
    const int64_t bytes_;
    Mutex mutex_;
    bool held_ FP_GUARDED_BY(mutex_) = false;
};

}  // namespace fp::host
