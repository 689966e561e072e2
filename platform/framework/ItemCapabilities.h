// ItemCapabilities: what the host lets the user do with an item. For a folder, reading also
// allows listing it and writing allows adding children. Plain value.
#pragma once

#include "platform/framework/OptionSet.h"

namespace fp {

class ItemCapabilities : public OptionSet<ItemCapabilities> {
public:
    using OptionSet::OptionSet;

    static const ItemCapabilities reading;
    static const ItemCapabilities writing;
    static const ItemCapabilities reparenting;
    static const ItemCapabilities renaming;
    static const ItemCapabilities trashing;
    static const ItemCapabilities deleting;
};

inline constexpr ItemCapabilities ItemCapabilities::reading{1};
inline constexpr ItemCapabilities ItemCapabilities::writing{2};
inline constexpr ItemCapabilities ItemCapabilities::reparenting{4};
inline constexpr ItemCapabilities ItemCapabilities::renaming{8};
inline constexpr ItemCapabilities ItemCapabilities::trashing{16};
inline constexpr ItemCapabilities ItemCapabilities::deleting{32};

}  // namespace fp
