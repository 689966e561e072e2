// Notices: what the host tells the user about a local change it could not carry out as made
// (a conflicted copy kept, a change parked, a refusal undone), or contents it could not take,
// one file at a time. The
// change queue reports them where it decides them; a DesktopNotifier groups and shows them.
// Implementations are thread-safe and return at once: tell() never waits on the desktop.
#pragma once

#include <string>

namespace fp::host {

enum class NoticeKind {
    conflictKept,     // the file changed elsewhere too: the local version is kept beside it
    notUploaded,      // the change is parked: it stays local until the file changes again
    changeRefused,    // a rename or move was refused: the item is back where the provider has it
    deletionRefused,  // a deletion was refused: the item is shown again
    keptAside,        // the item is gone from the provider: its local edits were copied aside
    mountLost,        // the drive's folder was unmounted from outside; it is mounted again
    foundTakenIn,     // found in the drive's folder before mounting: added to the drive as new
    notDownloaded,    // every byte arrived, yet the provider refused them (they failed its check)
    signInNeeded,     // the account was refused: `file` is the drive's name, `detail` why
};

struct Notice {
    NoticeKind kind = NoticeKind::notUploaded;
    std::string file;    // the item's name in the mount
    std::string detail;  // the reason, the name of the copy, or the folder of the copies
    bool operator==(const Notice&) const = default;
};

class Notices {
public:
    virtual ~Notices() = default;
    virtual void tell(Notice notice) = 0;
};

}  // namespace fp::host
