// DesktopMenus: what the file managers show of each enabled domain, installed in the user's
// data folder while the domain is enabled and removed with it:
//  - fileprovider/menus/<domain>.json: the domain's folder, the fileproviderctl to run and the
//    actions its plug-in declares (the actions file beside it, <plug-in>.actions.json), read
//    by the extension nautilus-python/extensions/fileprovider_menus.py, written here too;
//  - kio/servicemenus/fileprovider-<domain>.desktop: a service menu whose entries run
//    `fileproviderctl action --domain ID ACTION %F` (none when the plug-in declares no action).
// Action identifiers and titles are data: quoted as the desktop entry format wants in Exec
// lines, JSON for the extension; no shell parses them. An action whose identifier or title
// holds control characters is left out.
// Thread-safety: none; the Daemon calls it from its serialised reconcile only.
#pragma once

#include <set>
#include <string>

#include "platform/framework/Expected.h"
#include "platform/manager/DomainRecord.h"

namespace fp::host {

struct DesktopMenuOptions {
    std::string dataHome;                          // $XDG_DATA_HOME, else ~/.local/share
    std::string fileproviderctl = "fileproviderctl";  // a path, or a name found on PATH
};

class DesktopMenus {
public:
    explicit DesktopMenus(DesktopMenuOptions options) : options_(std::move(options)) {}

    // Writes (or rewrites) the domain's menus and the extension that reads them.
    [[nodiscard]] Expected<void> install(const DomainRecord& domain, const std::string& mountpoint);
    // Removes the menus of every domain not in `kept`, and the extension once none is left.
    void removeAllBut(const std::set<std::string>& kept);

    std::string menuDataPath(const std::string& domain) const;
    std::string serviceMenuPath(const std::string& domain) const;
    std::string extensionPath() const;

private:
    const DesktopMenuOptions options_;
};

// One argument of an Exec line, quoted as the desktop entry format says (before the escapes of
// the file's values, which desktopValue adds).
std::string quotedExecArgument(const std::string& argument);
// A value as a desktop entry file holds it: backslashes, line ends, tabs and a leading space escaped.
std::string desktopValue(const std::string& text);
// The actions file beside the plug-in at `providerPath`.
std::string actionsFileOf(const std::string& providerPath);

}  // namespace fp::host
