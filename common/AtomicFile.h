// Whole-file replacement that readers in other processes see as either the old or the new
// contents: a new file beside the old one (mode 0600 unless asked otherwise: the files are the
// user's own), written whole, then renamed over it. Free function; any thread.
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/Result.h"

namespace common {

// What stopped a replacement: the step ("create", "write", "set permissions of", "flush",
// "close", "replace"), the file it was done to and its errno. The callers say it in their own
// error type.
struct FileFailure {
    std::string operation;
    std::string path;
    int error = 0;
};

// Whether a replaced file must survive a power loss, or only be seen whole by readers.
enum class Durability { flushed, forReadersOnly };

// `flushed` syncs the new file before the rename and its folder after it.
Result<void, FileFailure> replaceFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0600,
                                                Durability durability = Durability::flushed);

}  // namespace common
