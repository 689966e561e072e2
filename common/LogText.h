// Text made safe for one log line: whatever a message carries (a server's item name, an error
// text) cannot start a new line, forge one, or drive a terminal. Pure function, any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `text` with backslash as "\\", newline, carriage return and tab as "\n", "\r", "\t", other
// control characters and bytes that are not UTF-8 as "\xNN", and the code points that break or
// reorder lines (C1 controls, line and paragraph separators, bidirectional controls) as "\uNNNN".
std::string logLineText(std::string_view text);

}  // namespace common
