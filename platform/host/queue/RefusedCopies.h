// RefusedCopies: the folder `data/refused/` where the local edits of an item the provider no
// longer has are copied, so that what the user wrote is never thrown away with the item. A
// copy's name always fits (shortened, extension kept) and is unique (the item's local id).
// Thread-safe: each copy is a file of its own, named by its item; the cache it copies from is
// shared and outlives it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/cache/ContentCache.h"
#include "platform/host/store/Replica.h"

namespace fp::host {

class RefusedCopies {
public:
    RefusedCopies(std::string domain, std::filesystem::path folder, std::shared_ptr<ContentCache> cache)
        : domain_(std::move(domain)), folder_(std::move(folder)), cache_(std::move(cache)) {}

    // Copies the cached contents of the file `node` (folders have none); false when the copy
    // could not be made.
    bool keep(const Node& node);
    const std::filesystem::path& folder() const { return folder_; }
    // The copies kept, at most `limit` of them.
    std::vector<std::filesystem::path> list(size_t limit) const;

private:
    const std::string domain_;
    const std::filesystem::path folder_;
    const std::shared_ptr<ContentCache> cache_;
};

}  // namespace fp::host
