/*
 * Reduces a drive's facts to one state with its text and icon, taking the first condition that
 * holds, and formats byte counts for that text. Nothing is kept between calls, so the order of the
 * tests in describeDrive() alone decides what hides what.
 */
#include "platform/host/desktop/DriveStatus.h"

#include <cstdio>

namespace fp::host {

std::string bytesInWords(int64_t bytes) {
    if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1000;
    int unit = 0;
    // The limit is 999.5 because "%.0f" would round anything above it to 1000. So 999600 bytes, or
    // 999.6 KB, moves up a unit and reads "1.0 MB". The test on `unit` stops at the last entry of
    // the array, and larger amounts stay in TB.
    while (value >= 999.5 && unit < 3) {
        value /= 1000;
        ++unit;
    }
    char text[32];
    // One decimal below ten, where it tells something; whole numbers above.
    if (value < 9.95) std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    else std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    return text;
}

DriveStatus describeDrive(const DriveFacts& f) {
    using Kind = DriveStatus::Kind;
    DriveStatus s;
    // Set before the chain, so the problems stay within reach even while the drive is paused,
    // offline or syncing.
    s.offersProblems = f.needAttention > 0;
    // What the user must act on first, then what holds syncing back, then what it does.
    if (f.paused) {
        s.kind = Kind::paused;
        s.text = "Paused";
        s.icon = "media-playback-pause-symbolic";
    } else if (f.reachability == Reachability::signInNeeded) {
        s.kind = Kind::signInNeeded;
        s.text = "Sign-in needed";
        s.icon = "dialog-password-symbolic";
        s.offersSignIn = true;
    } else if (f.reachability == Reachability::offline) {
        s.kind = Kind::offline;
        s.text = "Offline: changes wait on this computer";
        s.icon = "network-offline-symbolic";
    } else if (f.itemsToSend + f.itemsToFetch > 0) {
        // Both directions are added into one number: 3 to send and 2 to fetch read "Syncing 5
        // items".
        const int64_t items = f.itemsToSend + f.itemsToFetch;
        s.kind = Kind::syncing;
        s.text = "Syncing " + std::to_string(items) + (items == 1 ? " item" : " items");
        if (f.bytesLeft > 0) s.text += " (" + bytesInWords(f.bytesLeft) + " left)";
        s.icon = "emblem-synchronizing-symbolic";
    } else if (f.needAttention > 0) {
        s.kind = Kind::attention;
        s.text = std::to_string(f.needAttention) + (f.needAttention == 1 ? " item needs attention" : " items need attention");
        s.icon = "dialog-warning-symbolic";
    } else {
        s.kind = Kind::upToDate;
        s.text = "Up to date";
        s.icon = "emblem-ok-symbolic";
    }
    return s;
}

}  // namespace fp::host
