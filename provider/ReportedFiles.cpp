/*
 * A recency list owns the items and an id index points into it; note, forget and at use both under
 * one lock, so the two stay in step.
 */
#include "provider/ReportedFiles.h"

namespace wendra {

void ReportedFiles::note(const SyncItem& item) {
    if (item.isFolder()) return;
    // Comes before the lock is taken, since forget locks the same non-recursive mutex.
    if (item.deleted) return forget(item.id);
    std::lock_guard lock(mutex_);
    if (auto it = byId_.find(item.id); it != byId_.end()) {
        *it->second = item;
        // Relinks the node without copying it, so the iterator held in byId_ stays valid.
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    if (capacity_ == 0) return;
    order_.push_front(item);
    byId_[item.id] = order_.begin();
    if (order_.size() > capacity_) {
        byId_.erase(order_.back().id);
        order_.pop_back();
    }
}

void ReportedFiles::forget(int64_t fileId) {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(fileId);
    if (it == byId_.end()) return;
    order_.erase(it->second);
    byId_.erase(it);
}

std::optional<SyncItem> ReportedFiles::at(int64_t fileId, int64_t versionId) const {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(fileId);
    if (it == byId_.end()) return std::nullopt;
    const SyncItem& item = *it->second;
    if (item.version_id != versionId || !item.content_hash || item.content_hash->empty()) return std::nullopt;
    return item;
}

}  // namespace wendra
