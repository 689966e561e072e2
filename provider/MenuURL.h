// The link a context-menu action hands to the companion app: "tavrin://drive?" with action,
// key, type, id, folder and name, always all six and in that order. Pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/WireModel.h"

namespace wendra {

// Absent when the menu key is absent or empty. Every byte of a value other than the ASCII
// letters and digits and - . _ ~ ! $ ' ( ) * , ; : @ / is written as "%" + two upper-case
// hexadecimal digits, so no character of a name can split the query.
std::optional<std::string> menuURL(std::string_view verb, const SyncItem& item, const std::optional<std::string>& key);

}  // namespace wendra
