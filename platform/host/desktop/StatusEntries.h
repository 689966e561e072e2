// StatusEntries: each drive's entry in the desktop, on the session bus, with its status in
// words (DriveStatus) and its menu (Open folder; Pause syncing or Resume syncing; Show problems
// when items need attention; Sign in again when the account was refused):
// - a cloud-provider account (org.freedesktop.CloudProviders, exported with libcloudproviders),
//   which GNOME Files shows in its sidebar with the drive's name, folder, status icon and text;
//   the file managers find the provider through `cloud-providers/<bus name>.ini` in a system
//   data folder (installed with the host);
// - a tray item (org.kde.StatusNotifierItem, its menu as com.canonical.dbusmenu, both through
//   GDBus on the same connection), registered with the tray's watcher when there is one.
// Every GLib object lives on the entries' own thread, which runs their main context; the
// facts of each entry are read (by the function it was given) twice a second, and what is
// shown changes only when the words do. The menu's callbacks run on that thread and must
// return soon. Thread-safe; owned by the daemon.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/desktop/DriveStatus.h"

namespace fp::host {

class StatusEntries {
public:
    struct Entry {
        std::string domain;
        std::string displayName;
        std::string folder;
        std::function<DriveFacts()> facts;
        std::function<void(bool paused)> setPaused;
        // Show problems: these lines (path and reason) are written to `problemsFile`, which is
        // opened with the desktop's program for text.
        std::function<std::vector<std::string>()> problems;
        std::string problemsFile;
        // Sign in again: run in a terminal (x-terminal-emulator -e); none: not offered.
        std::vector<std::string> signInCommand;
    };
    // Connects to the session bus at `address` and takes `busName`; null (the reason logged)
    // when there is no bus or the name is taken.
    static std::unique_ptr<StatusEntries> start(const std::string& address, const std::string& busName);
    ~StatusEntries();
    StatusEntries(const StatusEntries&) = delete;
    StatusEntries& operator=(const StatusEntries&) = delete;

    void add(Entry entry);
    void remove(const std::string& domain);
    // The status a domain's entries show now, if it has any.
    std::optional<DriveStatus> shown(const std::string& domain);

    // Where the provider's object is; the object path of a domain's account below it and of
    // its tray item.
    static constexpr const char* kObjectPath = "/org/fileprovider/Host";
    static constexpr const char* kBusName = "org.fileprovider.Host";
    static std::string accountPath(const std::string& domain);
    static std::string trayPath(const std::string& domain);

    struct Impl;

private:
    explicit StatusEntries(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace fp::host
