/*
 * Keeps the running transfers in a map keyed by rising tokens, so iteration follows the order they
 * began. The listener is called after mutex_ is released and may therefore call transfers()
 * itself. setProgress does not notify; progress is read when transfers() is called.
 */
#include "platform/host/base/SyncActivity.h"

#include <algorithm>
#include <cmath>

namespace fp::host {

bool SyncActivity::setPaused(bool paused) {
    if (paused_.exchange(paused) == paused) return false;
    changed();
    return true;
}

uint64_t SyncActivity::begin(Direction direction, std::string name, int64_t bytesTotal) {
    uint64_t token = 0;
    {
        MutexLock lock(mutex_);
        token = next_++;
        entries_[token].transfer = Transfer{direction, std::move(name), std::max<int64_t>(0, bytesTotal), 0};
    }
    changed();
    return token;
}

void SyncActivity::setProgress(uint64_t token, std::shared_ptr<Progress> progress) {
    MutexLock lock(mutex_);
    if (auto it = entries_.find(token); it != entries_.end()) it->second.progress = std::move(progress);
}

void SyncActivity::end(uint64_t token) {
    {
        MutexLock lock(mutex_);
        if (entries_.erase(token) == 0) return;
    }
    changed();
}

std::vector<SyncActivity::Transfer> SyncActivity::transfers() const {
    std::vector<Transfer> out;
    MutexLock lock(mutex_);
    for (const auto& [token, entry] : entries_) {
        Transfer t = entry.transfer;
        // Half of 1001 bytes is 500.5, rounded to 501. The clamp keeps a fraction outside 0 to 1
        // within the total, and a total of 0 gives 0.
        if (entry.progress)
            t.bytesDone = std::clamp<int64_t>(std::llround(entry.progress->fractionCompleted() * static_cast<double>(t.bytesTotal)),
                                              0, t.bytesTotal);
        out.push_back(std::move(t));
    }
    return out;
}

}  // namespace fp::host
