// DriveStatus: how a drive is doing, in the words its desktop entries show (the file manager's
// sidebar, the tray): "Up to date", "Syncing 12 items (40 MB left)", "Offline: changes wait on
// this computer", "Paused", "Sign-in needed", "3 items need attention", with an icon and what
// the menu offers. A pure function of the facts the host keeps; tested as a table.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/queue/rules/Connection.h"

namespace fp::host {

struct DriveFacts {
    bool paused = false;
    Reachability reachability = Reachability::online;
    int64_t itemsToSend = 0;   // changes not parked
    int64_t itemsToFetch = 0;  // downloads in flight
    int64_t bytesLeft = 0;     // to send and to fetch
    int64_t needAttention = 0;  // items kept back (parked, refused copies)
    bool operator==(const DriveFacts&) const = default;
};

struct DriveStatus {
    enum class Kind { upToDate, syncing, offline, paused, signInNeeded, attention };
    Kind kind = Kind::upToDate;
    std::string text;
    std::string icon;  // a themed icon name
    bool offersSignIn = false;
    bool offersProblems = false;
    bool operator==(const DriveStatus&) const = default;
};

DriveStatus describeDrive(const DriveFacts& facts);

// Bytes as people read them: "800 bytes", "12 KB", "40 MB", "1.2 GB" (powers of 1000).
std::string bytesInWords(int64_t bytes);

}  // namespace fp::host
