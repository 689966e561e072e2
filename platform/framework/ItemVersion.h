// ItemVersion: what the host compares to tell whether an item's contents or metadata changed.
// Both parts are opaque byte strings (held in std::string). Plain value.
#pragma once

#include <string>

namespace fp {

struct ItemVersion {
    std::string contentVersion;
    std::string metadataVersion;

    friend bool operator==(const ItemVersion&, const ItemVersion&) = default;
};

}  // namespace fp
