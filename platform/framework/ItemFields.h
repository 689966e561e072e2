// ItemFields: which properties of an item a create or modify call carries, or which the
// provider still has to apply. Plain value.
#pragma once

#include "platform/framework/OptionSet.h"

namespace fp {

// Each field is one bit, so sets combine by plain arithmetic: contents | filename is 3, and taking
// contents away with - leaves 2, the fields still to apply.
class ItemFields : public OptionSet<ItemFields> {
public:
    using OptionSet::OptionSet;

    // Only declared here, because the class is still incomplete inside its own body; the constexpr
    // definitions follow it.
    static const ItemFields contents;
    static const ItemFields filename;
    static const ItemFields parentItemIdentifier;
    static const ItemFields lastUsedDate;
    static const ItemFields tagData;
    static const ItemFields favoriteRank;
    static const ItemFields creationDate;
    static const ItemFields contentModificationDate;
    static const ItemFields fileSystemFlags;
    static const ItemFields extendedAttributes;
    static const ItemFields typeAndCreator;
};

inline constexpr ItemFields ItemFields::contents{1};
inline constexpr ItemFields ItemFields::filename{2};
inline constexpr ItemFields ItemFields::parentItemIdentifier{4};
inline constexpr ItemFields ItemFields::lastUsedDate{8};
inline constexpr ItemFields ItemFields::tagData{16};
inline constexpr ItemFields ItemFields::favoriteRank{32};
inline constexpr ItemFields ItemFields::creationDate{64};
inline constexpr ItemFields ItemFields::contentModificationDate{128};
inline constexpr ItemFields ItemFields::fileSystemFlags{256};
inline constexpr ItemFields ItemFields::extendedAttributes{512};
// Values must stay distinct powers of two, or contains() would confuse fields; the next free bit
// is 2048.
inline constexpr ItemFields ItemFields::typeAndCreator{1024};

}  // namespace fp
