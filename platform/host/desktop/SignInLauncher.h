// SignInLauncher: starts the sign-in of a domain's account when the user asks for it (the
// action of the "needs you to sign in again" notification). The plug-in names the program in
// its actions file as a desktop entry ("signIn": "NAME.desktop"); the entry is looked up where
// the desktop looks (${XDG_DATA_HOME:-~/.local/share}/applications, then each of
// ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}/applications) and started with `gio launch`,
// which opens a terminal for an entry that asks for one. No shell parses anything.
// Free functions, any thread; a started launcher is waited for on a thread of its own.
#pragma once

#include <optional>
#include <string>

namespace fp::host {

// The desktop entry the actions file at `actionsFile` names for signing in, when it names
// one that is a plain file name ending in ".desktop".
std::optional<std::string> signInEntryOf(const std::string& actionsFile);
// Where the desktop finds that entry now, or absent.
std::optional<std::string> findDesktopEntry(const std::string& name);
// Starts the entry; logs what happened (for `domain`). False when it could not be started.
bool launchDesktopEntry(const std::string& domain, const std::string& name);

}  // namespace fp::host
