// How provider file names become Linux directory entries and back. A name Linux can hold is
// shown as itself, so a name typed here reaches the provider exactly as typed, and the
// provider's name comes back exactly as it went. What Linux refuses is stood in for with an
// escape mark (U+241B) before a look-alike: "/" as mark + U+FF0F, NUL as mark + U+2400, "." and
// ".." as the mark then full stops U+FF0E, the empty name as the mark alone. Stand-ins and
// shortened names do not map back: the replica keeps the provider's name beside the shown one.
// Longer names are shortened with a hash of the full name. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fp::host {

inline constexpr size_t kMaxNameBytes = 255;

// A valid Linux file name (no "/", no NUL, not "." or "..", 1..255 bytes) for a provider name.
std::string displayNameFor(std::string_view providerName);
// The provider name of a name typed here: the name itself. Where the replica holds the item, its
// stored provider name is the one to use: a stand-in or a shortened name does not map back.
std::string providerNameFor(std::string_view displayName);
// Whether a name typed here can name an item: its provider name is UTF-8 text (no overlong
// forms, surrogates or values past U+10FFFF) without control characters (U+0000-U+001F,
// U+007F). Providers refuse anything else, so it is refused before it is queued.
bool isItemName(std::string_view displayName);
// `name` with " (n)" before its extension, shortened as needed to stay within 255 bytes; used
// to keep two items of one folder with the same display name both visible.
std::string withDuplicateSuffix(std::string_view name, int n);

}  // namespace fp::host
