/*
 * Merges notices into one open group per kind and turns each group into a single text when its
 * time is up. add opens or extends a group, nextDue tells the caller when to come back, and
 * takeDue then removes the groups whose time has passed; takeAll empties the rest regardless of
 * time. Both build their texts from just a group's first notice and its count, so later notices
 * leave no trace but the count and a later closing time.
 */
#include "platform/host/desktop/NoticeGroups.h"

#include <algorithm>

namespace fp::host {

namespace {

// A reason as the start of a body: a sentence of its own.
std::string sentence(std::string text) {
    // An empty reason adds nothing, not even a space, so the body starts with its fixed sentence.
    // "Disk full" becomes "Disk full. ", while "Disk full!" only gains the space.
    if (text.empty()) return text;
    const char end = text.back();
    if (end != '.' && end != '!' && end != '?') text += '.';
    return text + " ";
}

}  // namespace

void NoticeGroups::add(Notice notice, HostClock::SteadyTime now) {
    // The kind is copied as the key here, before the notice is moved from below. For a kind
    // already open this changes nothing, so the first notice and the opening time stay.
    auto [it, opened] = open_.try_emplace(notice.kind);
    Group& group = it->second;
    if (opened) {
        group.first = std::move(notice);
        group.opened = now;
    }
    ++group.count;
    // A time earlier than one already seen cannot bring the closing forward.
    group.last = std::max(group.last, now);
}

HostClock::SteadyTime NoticeGroups::dueOf(const Group& group) const {
    // With the default options, notices at 0, 1.5 and 3 s close at 5 s. If they keep coming every
    // 1.5 s, the one at 9 s would allow 11 s, but the longest wait closes the group at 10 s.
    return std::min(group.last + options_.quiet, group.opened + options_.longest);
}

std::optional<HostClock::SteadyTime> NoticeGroups::nextDue() const {
    std::optional<HostClock::SteadyTime> next;
    for (const auto& [kind, group] : open_)
        if (!next || dueOf(group) < *next) next = dueOf(group);
    return next;
}

std::vector<Notification> NoticeGroups::takeDue(HostClock::SteadyTime now) {
    std::vector<Notification> due;
    for (auto it = open_.begin(); it != open_.end();) {
        // A group due exactly at `now` is taken, so a caller that wakes at nextDue() gets at least
        // that one. The next notice of its kind opens a new group that counts from 1.
        if (dueOf(it->second) > now) {
            ++it;
            continue;
        }
        due.push_back(textOf(it->second.first, it->second.count));
        // erase returns the following element, so the iterator is not advanced again.
        it = open_.erase(it);
    }
    return due;
}

std::vector<Notification> NoticeGroups::takeAll() {
    std::vector<Notification> all;
    for (const auto& [kind, group] : open_) all.push_back(textOf(group.first, group.count));
    open_.clear();
    return all;
}

// A count of 1 names the file and, for most kinds, gives the reason; a higher count gives the
// number instead. Two kinds, mountLost and signInNeeded, read the same whatever the count.
Notification NoticeGroups::textOf(const Notice& first, int64_t count) {
    const std::string& f = first.file;
    const std::string n = std::to_string(count);
    const bool one = count == 1;
    switch (first.kind) {
    case NoticeKind::conflictKept:
        if (one) {
            std::string body = "It was changed elsewhere too. Your version is kept beside it";
            body += first.detail.empty() ? std::string(".") : " as " + first.detail + ".";
            return {f + " was kept as a conflicted copy", std::move(body)};
        }
        return {n + " files were kept as conflicted copies",
                "They were changed elsewhere too. Your versions are kept beside them."};
    case NoticeKind::notUploaded:
        if (one)
            return {f + " could not be uploaded",
                    sentence(first.detail) + "The change stays on this device until you change the file again."};
        return {n + " files could not be uploaded",
                "The changes stay on this device until you change the files again. "
                "fileproviderctl status lists them."};
    case NoticeKind::changeRefused:
        if (one)
            return {"Renaming or moving " + f + " was refused",
                    sentence(first.detail) + "It is back under the name and in the folder the server has."};
        return {"Renaming or moving " + n + " files was refused",
                "They are back under the names and in the folders the server has."};
    case NoticeKind::deletionRefused:
        if (one) return {f + " could not be deleted", sentence(first.detail) + "It is shown again."};
        return {n + " files could not be deleted", "They are shown again."};
    case NoticeKind::mountLost:
        return {f + " was disconnected",
                sentence(first.detail) + "It is being connected again; nothing saved in it is lost. "
                "To stop the drive, pause it or sign out instead."};
    case NoticeKind::foundTakenIn:
        if (one) return {f + " was added to the drive", "It was found in the drive's folder while the drive was not connected."};
        return {n + " items were added to the drive", "They were found in the drive's folder while the drive was not connected."};
    case NoticeKind::notDownloaded:
        if (one) return {f + " could not be downloaded",
                         "What arrived did not match the file on the server, so it was not kept. Opening it again downloads it anew."};
        return {n + " files could not be downloaded",
                "What arrived did not match the files on the server, so it was not kept. Opening them again downloads them anew."};
    case NoticeKind::signInNeeded:
        // Told once each time the account is refused, whatever the count.
        return {f + " needs you to sign in again",
                sentence(first.detail) + "Your changes wait on this computer and go out once you sign in.",
                kSignInAction, "Sign in again"};
    case NoticeKind::keptAside:
        if (one) return {f + " no longer exists on the server", "Your edits were kept in " + first.detail + "."};
        return {n + " files no longer exist on the server", "Your edits were kept in " + first.detail + "."};
    }
    // A kind without a case above gives a notification with an empty summary and body.
    return {};
}

}  // namespace fp::host
