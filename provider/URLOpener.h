// Opening a link with the desktop's handler for its scheme: `xdg-open` found on PATH, started
// without a shell with the link as its one argument. Thread-safe: requests are carried out one
// at a time, as the desktop's single opener would take them.
#pragma once

#include <chrono>
#include <string>

namespace wendra {

// An opener that hangs must not hold every later menu action behind it.
inline constexpr std::chrono::seconds kURLOpenTimeout{30};

// True when xdg-open ran and exited 0; false when it is missing, failed, or did not finish
// within kURLOpenTimeout (it is then killed). Blocks until then.
bool openURL(const std::string& url);

}  // namespace wendra
