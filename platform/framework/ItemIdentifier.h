// Item identifiers: opaque text naming an item to the host. Two are reserved by the host.
// Plain values.
#pragma once

#include <string>

namespace fp {

using ItemIdentifier = std::string;

inline constexpr const char* kRootContainerItemIdentifier = "NSFileProviderRootContainerItemIdentifier";
// Enumerated for changes across the whole domain; never an item of its own.
inline constexpr const char* kWorkingSetContainerItemIdentifier = "NSFileProviderWorkingSetContainerItemIdentifier";

}  // namespace fp
