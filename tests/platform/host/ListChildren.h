// A complete listing of one folder stored as the host stores one, in a single batch: the
// items become its children, and the children it no longer lists are forgotten (with
// everything below them).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host/store/Replica.h"

namespace fp::host::test {

inline Expected<ReplicaDelta> listChildren(Replica& replica, int64_t folderId, const std::vector<ItemPtr>& items,
                                           int64_t nowSeconds) {
    const int64_t listing = replica.beginListing();
    auto delta = replica.storeListingBatch(folderId, listing, items);
    if (!delta) {
        (void)replica.dropListing(listing);
        return delta;
    }
    auto end = replica.finishListing(folderId, listing, nowSeconds);
    if (!end) {
        (void)replica.dropListing(listing);
        return end;
    }
    delta->append(std::move(*end));
    return delta;
}

}  // namespace fp::host::test
