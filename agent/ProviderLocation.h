// Where the provider plug-in that the agent registers lies: beside the installed agent, or in
// the build tree when the agent runs from there. Pure functions of the file system.
#pragma once

#include <filesystem>

namespace wendra {

// The installed plug-in relative to the running executable when it exists there, else the
// build tree's plug-in. Always absolute.
std::filesystem::path providerPluginPath();

// The same choice for an executable at `executable`.
std::filesystem::path providerPluginPath(const std::filesystem::path& executable);

}  // namespace wendra
