"""File-manager integration of the file provider host (nautilus-python).

Each mounted domain has a description beside this extension, written by its host:
<data home>/fileprovider/menus/<domain>.json with {"domain", "mount", "fileproviderctl",
"actions": [{"identifier", "title", "when"}]}. Inside a domain's folder, the context menu
offers the domain's actions whose conditions every selected item meets (`when`: each key
"userInfo.K" must equal the item's user info K, read from the extended attribute
user.fileprovider.userinfo), carried out by `fileproviderctl action` on the selected paths
(an argument list, never a shell), and every item shows its sync state, read from the
extended attribute user.fileprovider.state, as an emblem; an item whose change is still on its
way is looked at again a little later, so that its emblem follows. Outside every domain's
folder the extension adds nothing. Runs on the file manager's main thread: it only reads
attributes the host answers from memory and its own files.
"""

import json
import os
import subprocess
import threading
import urllib.parse

import gi

try:
    gi.require_version("Nautilus", "4.0")
except ValueError:
    gi.require_version("Nautilus", "3.0")
from gi.repository import GLib, GObject, Nautilus  # noqa: E402

STATE_ATTRIBUTE = "user.fileprovider.state"
USER_INFO_ATTRIBUTE = "user.fileprovider.userinfo"

# States that change by themselves, and how soon the emblem is looked at again.
PASSING_STATES = ("waiting", "uploading")
REFRESH_SECONDS = 2

# The host's sync states and the standard emblem each shows as.
EMBLEMS = {
    "uptodate": "emblem-default",
    "ondevice": "emblem-default",
    "cloud": "emblem-web",
    "pinned": "emblem-downloads",
    "waiting": "emblem-synchronizing",
    "uploading": "emblem-synchronizing",
    "conflict": "emblem-important",
    "refused": "emblem-unreadable",
}

# Where the hosts describe their domains: beside the folder this extension is installed in.
MENUS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "fileprovider", "menus")

_cache = {"key": None, "domains": []}


def load_domains():
    """The domains described in MENUS_DIR, read again only when the folder changed."""
    try:
        key = (MENUS_DIR, os.stat(MENUS_DIR).st_mtime_ns)
    except OSError:
        return []
    if _cache["key"] == key:
        return _cache["domains"]
    domains = []
    for name in sorted(os.listdir(MENUS_DIR)):
        if not name.endswith(".json"):
            continue
        try:
            with open(os.path.join(MENUS_DIR, name), encoding="utf-8") as f:
                domain = json.load(f)
            domain["realmount"] = os.path.realpath(domain["mount"])
            domains.append(domain)
        except (OSError, ValueError, KeyError, TypeError):
            continue
    _cache["key"] = key
    _cache["domains"] = domains
    return domains


def local_path(file_info):
    """The local path of a file the file manager shows, or None when it is not a local file."""
    location = getattr(file_info, "get_location", None)
    if location is not None:
        path = location().get_path()
        if path:
            return path
    uri = file_info.get_uri()
    if not uri.startswith("file://"):
        return None
    return urllib.parse.unquote(urllib.parse.urlparse(uri).path)


def domain_of(path, domains):
    """The domain whose folder holds `path`, compared by whole path components, or None."""
    real = os.path.realpath(path)
    for domain in domains:
        mount = domain["realmount"]
        if real == mount or real.startswith(mount.rstrip("/") + "/"):
            return domain
    return None


def user_info(path):
    """The item's user info as its provider gave it, or None (not on the server yet)."""
    try:
        info = json.loads(os.getxattr(path, USER_INFO_ATTRIBUTE))
    except (OSError, ValueError):
        return None
    return info if isinstance(info, dict) else None


def applies(action, infos):
    """Whether every item, by its user info, meets the action's conditions. A condition of
    another form than "userInfo.K" is not understood, and the action is not offered."""
    when = action.get("when") or {}
    if not isinstance(when, dict):
        return False
    for key, wanted in when.items():
        if not key.startswith("userInfo."):
            return False
        name = key[len("userInfo."):]
        for info in infos:
            if info is None or info.get(name) != wanted:
                return False
    return True


def item_state(path):
    """The state's word ("refused" without its reason), or None when the host gives none."""
    try:
        value = os.getxattr(path, STATE_ATTRIBUTE).decode("utf-8", "replace")
    except OSError:
        return None
    return value.split(": ", 1)[0]


def perform(domain, identifier, paths):
    """Runs the action; the file manager does not wait for it."""
    argv = [domain["fileproviderctl"], "action", "--domain", domain["domain"], identifier] + list(paths)
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
    except OSError:
        return None
    threading.Thread(target=process.wait, daemon=True).start()
    return process


class FileProviderMenus(GObject.GObject, Nautilus.MenuProvider, Nautilus.InfoProvider):
    def get_file_items(self, *args):
        # (files) on Nautilus 43 and later, (window, files) before.
        files = args[-1]
        if not files:
            return []
        domains = load_domains()
        paths = [local_path(f) for f in files]
        if any(p is None for p in paths):
            return []
        domain = domain_of(paths[0], domains)
        if domain is None or any(domain_of(p, domains) is not domain for p in paths[1:]):
            return []
        actions = domain.get("actions", [])
        # Read only when some action has conditions: most menus need no attribute at all.
        infos = [user_info(p) for p in paths] if any(a.get("when") for a in actions) else []
        items = []
        for index, action in enumerate(actions):
            if not applies(action, infos):
                continue
            item = Nautilus.MenuItem(
                name="FileProviderMenus::%s::%d" % (domain["domain"], index),
                label=action["title"],
                tip=action["title"],
            )
            item.connect("activate", self._activate, domain, action["identifier"], paths)
            items.append(item)
        return items

    def _activate(self, _item, domain, identifier, paths):
        perform(domain, identifier, paths)

    def update_file_info(self, file_info):
        path = local_path(file_info)
        if path is None or domain_of(path, load_domains()) is None:
            return None
        state = item_state(path)
        emblem = EMBLEMS.get(state)
        if emblem:
            file_info.add_emblem(emblem)
        if state in PASSING_STATES:
            GLib.timeout_add_seconds(REFRESH_SECONDS, _look_again, file_info)
        return None


def _look_again(file_info):
    # The file manager asks update_file_info again, which reads the state anew.
    file_info.invalidate_extension_info()
    return False
