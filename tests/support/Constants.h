// Values several test folders share: how long a test waits for something another thread
// does, the drive's domain as the agent registers it, and where the drive API lives on a
// server. Constants only.
#pragma once

#include <chrono>

namespace wendra::test {

// A wait that runs out means a hang, not a slow machine: sanitizer builds are slow.
inline constexpr std::chrono::seconds kPatience{30};
// The same for what a child process does: it starts under the sanitizers too.
inline constexpr std::chrono::seconds kProcessPatience{60};

inline constexpr const char* kDomainIdentifier = "wendra";
inline constexpr const char* kDomainDisplayName = "Wendra Drive";

// Every drive API path starts with it.
inline constexpr const char* kAPIPrefix = "/api/v1/files";

}  // namespace wendra::test
