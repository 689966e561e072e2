#include "platform/host/mount/MountFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/host/base/NameMapping.h"

namespace fp::host {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kMountable = 0700;
constexpr mode_t kRefusing = 0500;

// Moves `from` to `to`: renamed within one file system, else copied whole and removed.
bool moveEntry(const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::rename(from, to, ec);
    if (!ec) return true;
    if (ec != std::errc::cross_device_link) return false;
    ec.clear();
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        return false;
    }
    fs::remove_all(from, ec);
    return !ec;
}

}  // namespace

Expected<std::vector<std::string>> setAsideFolderContents(const std::string& mountpoint, const fs::path& setAside) {
    if (::mkdir(mountpoint.c_str(), kRefusing) != 0 && errno != EEXIST)
        return fileWriteUnknownError("Cannot create " + mountpoint + ": " + std::strerror(errno));
    std::vector<std::string> moved;
    std::error_code ec;
    fs::directory_iterator it(mountpoint, ec), end;
    if (ec) return fileWriteUnknownError("Cannot look into " + mountpoint + ": " + ec.message());
    std::vector<fs::path> found;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        found.push_back(it->path());
    }
    if (found.empty()) return moved;
    // The folder may be refusing writes already; removing what is in it needs them.
    ::chmod(mountpoint.c_str(), kMountable);
    // Each mount's finds in a folder of their own, so that two never mix.
    fs::create_directories(setAside, ec);
    ::chmod(setAside.c_str(), 0700);
    for (const auto& from : found) {
        const std::string name = from.filename().string();
        fs::path to = setAside / name;
        for (int n = 2; fs::exists(fs::symlink_status(to, ec)) && n < 1000; ++n) to = setAside / withDuplicateSuffix(name, n);
        if (!moveEntry(from, to, ec))
            return fileWriteUnknownError("Cannot set aside " + from.string() + " before mounting: " + ec.message());
        moved.push_back(name);
    }
    return moved;
}

MountFolderMode::MountFolderMode(const std::string& mountpoint) {
    fd_ = ::open(mountpoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ >= 0) ::fchmod(fd_, kMountable);
}

MountFolderMode::~MountFolderMode() { refuseWrites(); }

void MountFolderMode::refuseWrites() {
    if (fd_ < 0) return;
    ::fchmod(fd_, kRefusing);
    ::close(fd_);
    fd_ = -1;
}

namespace {

// Takes the entries of `from` into the drive's folder `to`: a folder the drive has under the
// same name is gone into (what was saved into the drive's folders while it was away lands
// where it was saved), anything else is copied under its name or a free one beside it.
void takeInto(const fs::path& from, const fs::path& to, const std::string& shownAs, TakenIn& taken,
              const std::atomic<bool>& stop) {
    std::error_code ec;
    std::vector<fs::path> entries;
    fs::directory_iterator it(from, ec), end;
    for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& entry : entries) {
        if (stop) return;
        const std::string name = entry.filename().string();
        fs::path target = to / name;
        const auto found = fs::symlink_status(entry, ec);
        if (fs::is_directory(found) && fs::is_directory(fs::symlink_status(target, ec))) {
            takeInto(entry, target, shownAs + name + "/", taken, stop);
            fs::remove(entry, ec);  // only when all of it was taken in
            continue;
        }
        std::string shown = name;
        for (int n = 2; fs::exists(fs::symlink_status(target, ec)) && n < 1000; ++n) {
            shown = withDuplicateSuffix(name, n);
            target = to / shown;
        }
        fs::copy(entry, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        if (ec) {
            taken.failed.push_back(shownAs + name + ": " + ec.message());
            std::error_code ignored;
            fs::remove_all(target, ignored);
            continue;
        }
        fs::remove_all(entry, ec);
        taken.names.push_back(shownAs + shown);
    }
}

}  // namespace

TakenIn takeIntoDrive(const fs::path& setAside, const std::string& mountpoint, const std::atomic<bool>& stop) {
    TakenIn taken;
    takeInto(setAside, mountpoint, "", taken, stop);
    std::error_code ec;
    fs::remove(setAside, ec);  // only when emptied
    return taken;
}

}  // namespace fp::host
