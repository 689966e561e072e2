// How provider file names become Linux directory entries and back. A name that cannot be a
// Linux name is shown under a look-alike ("/" as U+FF0F, NUL as U+2400, "." and ".." as
// full stops U+FF0E, the empty name as U+2400); the substitution is reversible. Names longer
// than 255 bytes are shortened with a hash of the full name; the replica keeps the full name.
// Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace fp::host {

inline constexpr size_t kMaxNameBytes = 255;

// A valid Linux file name (no "/", no NUL, not "." or "..", 1..255 bytes) for a provider name.
std::string displayNameFor(std::string_view providerName);
// The provider name a locally typed name stands for (undoes the look-alike substitution).
std::string providerNameFor(std::string_view displayName);
// `name` with " (n)" before its extension, shortened as needed to stay within 255 bytes; used
// to keep two items of one folder with the same display name both visible.
std::string withDuplicateSuffix(std::string_view name, int n);

}  // namespace fp::host
