// MountFolder: the folder a drive is mounted on, while the drive is not on it. It refuses
// writes then (mode 0500: a program saving there would think it saved into the drive, and
// what it saved would be hidden once the drive is mounted over it); only the mount makes it
// writable. Whatever is found in it before mounting (written while it was writable, or by
// root, whom no mode stops) is set aside in a folder of the host's, never hidden under the
// mount, and then taken into the drive through the mount as new items.
// Free functions over paths; each call is used by one thread at a time per folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/framework/Expected.h"

namespace fp::host {

// Makes `mountpoint` (0500 when made) and moves whatever it holds into `setAside` (made when
// needed, within its own file system when it can, else copied and removed). The names set
// aside, top level only.
Expected<std::vector<std::string>> setAsideFolderContents(const std::string& mountpoint, const std::filesystem::path& setAside);

// The folder's own mode (beneath any mount): 0700 to mount on, 0500 otherwise. Changed
// through a descriptor opened before mounting, since the path leads into the mount after.
class MountFolderMode {
public:
    // Opens `mountpoint` (not yet mounted over) and makes it writable for the mount.
    explicit MountFolderMode(const std::string& mountpoint);
    ~MountFolderMode();
    MountFolderMode(const MountFolderMode&) = delete;
    MountFolderMode& operator=(const MountFolderMode&) = delete;
    // Once mounted over (or when mounting failed): writes are refused again beneath.
    void refuseWrites();

private:
    int fd_ = -1;
};

// Copies every entry of `setAside` into `mountpoint` (the live drive): into the drive's folder
// of the same name when there is one, else under its name or a free one beside it
// ("name (2).ext"); removes what was copied. Stops between entries when `stop` is set. The
// paths (in the mount) of what was taken in, and what could not be (with why: left where it
// is, tried again at the next mount).
struct TakenIn {
    std::vector<std::string> names;
    std::vector<std::string> failed;
};
TakenIn takeIntoDrive(const std::filesystem::path& setAside, const std::string& mountpoint, const std::atomic<bool>& stop);

}  // namespace fp::host
