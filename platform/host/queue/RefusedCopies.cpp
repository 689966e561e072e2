/*
 * Copies the cached contents of files into one folder and reads that folder afresh for each
 * listing, so no list is held in memory.
 */
#include "platform/host/queue/RefusedCopies.h"

#include "platform/host/base/HostLog.h"
#include "platform/host/base/NameMapping.h"

namespace fp::host {

bool RefusedCopies::keep(const Node& node) {
    if (node.isFolder) return true;
    std::error_code ec;
    // The error is left unread: without the folder the copy below fails, and that failure is
    // logged and returned.
    std::filesystem::create_directories(folder_, ec);
    const auto target = folder_ / withDuplicateSuffix(node.displayName, static_cast<int>(node.localId));
    if (auto failure = ContentCache::copyFile(cache_->pathOf(node.localId), target)) {
        hostLog(domain_, "could not keep the local edits of " + node.filename + ": " + *failure);
        return false;
    }
    hostLog(domain_, "kept the local edits of " + node.filename + " in " + target.string());
    return true;
}

std::vector<std::filesystem::path> RefusedCopies::list(size_t limit) const {
    std::vector<std::filesystem::path> copies;
    std::error_code ec;
    // A missing folder sets `ec` and gives an empty list; an error midway keeps the paths found so
    // far, in no particular order.
    for (std::filesystem::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        if (copies.size() >= limit) break;
        copies.push_back(it->path());
    }
    return copies;
}

}  // namespace fp::host
