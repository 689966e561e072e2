// DriveShared: the folder the plug-in and the agent share (configuration, small state files,
// the common log) and the process-wide caches over it. Every function may be called from any
// thread; the caches are guarded by one lock per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/Clock.h"
#include "core/DriveConfig.h"
#include "core/Result.h"

namespace wendra::DriveShared {

// Whether the environment names a usable home folder: a HOME that is set must be absolute.
// Programs check it first; the folders below ignore relative values rather than fail.
Result<void> checkEnvironment();
// The shared folder, resolved afresh on every call and created (0700) when missing.
std::filesystem::path container();

// The configuration from WN_DRIVE_CONFIG_JSON when set, else config.json; absent on any failure.
std::optional<DriveConfig> loadConfig();
// Writes config.json (0600 from its first byte) by atomic replacement.
Result<void> saveConfig(const DriveConfig& config);
// Forgets the account: config.json, areas, drive-root, seen-cursor. Never fails.
void clearConfig();
// loadConfig() at most once per 30 seconds (an absent configuration is remembered too).
std::optional<DriveConfig> recentConfig();

std::optional<int64_t> driveRootId();
void setDriveRootId(std::optional<int64_t> value);
std::optional<int64_t> seenCursor();
void setSeenCursor(std::optional<int64_t> value);

// Appends one timestamped line to drive.log, rotating at 2,000,000 bytes. The message stays one
// line whatever it carries (see LogText.h). Never fails.
void log(std::string_view message);
std::filesystem::path logPath();

// Forgets the per-process caches, as a fresh process would start (tests and tools).
void resetProcessState();
// The clock behind recentConfig and log timestamps.
void setClock(std::shared_ptr<Clock> clock);

}  // namespace wendra::DriveShared
