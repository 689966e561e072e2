// Where the provider plug-in that the agent registers lies. An agent that runs from the build
// tree uses the plug-in built there; an installed agent uses only the plug-in installed beside
// it, so a broken installation is reported instead of hidden. Pure functions of the file system.
#pragma once

#include <filesystem>

#include "core/Result.h"

namespace wendra {

// The plug-in for the running executable; see the overload.
Result<std::filesystem::path> providerPluginPath();

// The plug-in for an agent at `executable` (absolute): the build tree's plug-in when the
// executable lies in the build tree, else the installed one, reached from the executable's
// folder so a relocated prefix works. A missing installed plug-in is a FileSystemError (ENOENT)
// naming the path looked at. Always absolute.
Result<std::filesystem::path> providerPluginPath(const std::filesystem::path& executable);

}  // namespace wendra
