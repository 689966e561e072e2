// Whole-file replacement that readers in other processes see as either the old or the new
// content: a new file in the same folder, created with its final mode (private unless asked
// otherwise: every file here is the user's own), flushed, then renamed.
#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "core/Result.h"

namespace wendra {

Result<void> replaceFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

// Reads a whole file; a FileSystemError when it cannot be opened or read.
Result<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace wendra
