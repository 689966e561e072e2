// The drive below one folder read whole, for checks that compare the server's side with a
// local copy (tests, the write soak). Reads through DriveStore's public calls, one at a time,
// so it is thread-safe but not a snapshot: a change made meanwhile may show in part.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "devserver/DriveStore.h"

namespace wendra::devserver {

struct DriveTree {
    std::map<std::string, std::string> byPath;  // path relative to the folder -> bytes; "/" for folders
    std::map<int64_t, std::string> filesById;   // file id -> bytes
};

// Every live file and folder below `folderPath` ("Studio/Soak"); empty when there is no such folder.
// A file whose bytes cannot be read shows "<unreadable>".
DriveTree readTree(DriveStore& drive, std::string_view folderPath);

}  // namespace wendra::devserver
