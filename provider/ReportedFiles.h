// ReportedFiles: the files the provider last reported to the host (listings, change pages,
// answers), so that a fetch of the version the host holds goes straight to the download: a
// version id names one content, so the hash reported with it still holds, and looking the
// item up first cost a round trip per open. At most `capacity` files are kept, the least
// recently reported forgotten first; a file not kept is simply looked up.
// Thread-safe: one internal lock, a leaf, never held across a call out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/WireModel.h"

namespace wendra {

class ReportedFiles {
public:
    explicit ReportedFiles(size_t capacity = 4096) : capacity_(capacity) {}
    ReportedFiles(const ReportedFiles&) = delete;
    ReportedFiles& operator=(const ReportedFiles&) = delete;

    // Keeps a file as reported now (folders are ignored; a deleted file is forgotten).
    void note(const SyncItem& item);
    void forget(int64_t fileId);
    // The file as last reported, when that report named `versionId` and a content hash.
    std::optional<SyncItem> at(int64_t fileId, int64_t versionId) const;

private:
    const size_t capacity_;
    mutable std::mutex mutex_;
    std::list<SyncItem> order_;  // most recently reported first
    std::unordered_map<int64_t, std::list<SyncItem>::iterator> byId_;
};

}  // namespace wendra
