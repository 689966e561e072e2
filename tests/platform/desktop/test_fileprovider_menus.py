"""The file-manager extension against a stand-in of its GI modules: menus only inside a
domain's folder, actions run as argument lists, emblems from the state attribute."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fakegi"))
sys.path.insert(1, os.path.join(HERE, os.pardir, os.pardir, os.pardir, "platform", "desktop"))

import fileprovider_menus as ext  # noqa: E402
from gi.repository import GLib  # noqa: E402  (the stand-in)


class FakeLocation:
    def __init__(self, path):
        self.path = path

    def get_path(self):
        return self.path


class FakeFile:
    """A Nautilus.FileInfo as the extension sees it."""

    def __init__(self, path=None, uri=None):
        self.path = path
        self.uri = uri or "file://" + path
        self.emblems = []
        self.invalidated = 0

    def get_location(self):
        return FakeLocation(self.path)

    def get_uri(self):
        return self.uri

    def add_emblem(self, name):
        self.emblems.append(name)

    def invalidate_extension_info(self):
        self.invalidated += 1


# Records its arguments, one JSON list per line, in the file $RECORD names.
RECORDER = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["RECORD"], "a") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
"""


class ExtensionTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fp-menus-")
        self.addCleanup(shutil.rmtree, self.root)
        self.mount = os.path.join(self.root, "home", "Test Drive")
        self.other = os.path.join(self.root, "home", "Test Drive 2")  # shares a prefix, not a folder
        os.makedirs(os.path.join(self.mount, "Sub"))
        os.makedirs(self.other)
        self.menus = os.path.join(self.root, "menus")
        os.makedirs(self.menus)
        ext.MENUS_DIR = self.menus
        self.record = os.path.join(self.root, "record")
        os.environ["RECORD"] = self.record
        self.ctl = os.path.join(self.root, "fake ctl")
        with open(self.ctl, "w") as f:
            f.write(RECORDER)
        os.chmod(self.ctl, 0o755)
        self.actions = [
            {"identifier": "x.open", "title": "Open", "when": {}},
            {"identifier": "x.$(touch pwned); `id` \"q\" 'q' >out", "title": "Odd; $HOME \"name\"", "when": {}},
        ]
        self.describe("test", self.mount)

    def describe(self, domain, mount):
        with open(os.path.join(self.menus, domain + ".json"), "w") as f:
            json.dump({"domain": domain, "mount": mount, "fileproviderctl": self.ctl, "actions": self.actions}, f)
        # The extension rereads the folder when its time changes; make sure it does.
        later = time.time_ns() + 1_000_000_000
        os.utime(self.menus, ns=(later, later))

    def file(self, relative, state=None, info=None):
        path = os.path.join(self.mount, relative)
        if not os.path.exists(path):
            open(path, "w").close()
        if state is not None:
            os.setxattr(path, ext.STATE_ATTRIBUTE, state.encode())
        if info is not None:
            os.setxattr(path, ext.USER_INFO_ATTRIBUTE, info.encode())
        return FakeFile(path)

    def recorded(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def test_menu_offers_the_domains_actions_only_inside_its_folder(self):
        menus = ext.FileProviderMenus()
        inside = menus.get_file_items([self.file("a.txt"), FakeFile(os.path.join(self.mount, "Sub"))])
        self.assertEqual([i.properties["label"] for i in inside], ["Open", "Odd; $HOME \"name\""])
        # The older signature, with the window first.
        self.assertEqual(len(menus.get_file_items(None, [FakeFile(self.mount)])), 2)
        outside = [
            [FakeFile(os.path.join(self.other))],
            [FakeFile(self.root)],
            [self.file("a.txt"), FakeFile(self.other)],  # mixed
            [FakeFile(uri="sftp://host/Test Drive/a.txt")],
            [],
        ]
        for files in outside:
            self.assertEqual(menus.get_file_items(files), [], [f.uri for f in files])

    def test_actions_are_offered_only_where_every_item_meets_their_conditions(self):
        self.actions = [
            {"identifier": "x.open", "title": "Open", "when": {"userInfo.item": True}},
            {"identifier": "x.markup", "title": "Mark up", "when": {"userInfo.item": True, "userInfo.markup": True}},
            {"identifier": "x.odd", "title": "Odd", "when": {"selection.count": 1}},
        ]
        self.describe("test", self.mount)
        picture = '{"item": true, "file": true, "markup": true}'
        text = '{"item": true, "file": true, "markup": false}'
        cases = [
            ([("p.png", picture)], ["Open", "Mark up"]),
            ([("t.txt", text)], ["Open"]),
            ([("p.png", picture), ("t.txt", text)], ["Open"]),
            ([("new.txt", None)], []),  # not on the server yet: nothing to act on
            ([("bad.txt", "not json")], []),
            ([("list.txt", "[true]")], []),
        ]
        menus = ext.FileProviderMenus()
        for files, offered in cases:
            items = menus.get_file_items([self.file(name, info=info) for name, info in files])
            self.assertEqual([i.properties["label"] for i in items], offered, files)

    def test_a_symlink_into_the_folder_counts_as_inside(self):
        link = os.path.join(self.root, "link")
        os.symlink(self.mount, link)
        self.assertEqual(len(ext.FileProviderMenus().get_file_items([FakeFile(os.path.join(link, "Sub"))])), 2)

    def test_activating_runs_the_action_with_the_paths_as_arguments(self):
        names = ["a.txt", "space and 'quote'.txt", "$(touch pwned).txt"]
        files = [self.file(n) for n in names]
        items = ext.FileProviderMenus().get_file_items(files)
        for item in items:
            item.activate()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and (not os.path.exists(self.record) or len(self.recorded()) < 2):
            time.sleep(0.05)
        paths = [os.path.join(self.mount, n) for n in names]
        self.assertEqual(sorted(self.recorded()), sorted(
            [["action", "--domain", "test", a["identifier"]] + paths for a in self.actions]))
        self.assertFalse(os.path.exists(os.path.join(self.root, "pwned")))
        self.assertFalse(os.path.exists("pwned"))

    def test_emblems_follow_the_state_attribute(self):
        cases = [
            ("uptodate", "emblem-default"),
            ("ondevice", "emblem-default"),
            ("cloud", "emblem-web"),
            ("pinned", "emblem-downloads"),
            ("waiting", "emblem-synchronizing"),
            ("uploading", "emblem-synchronizing"),
            ("conflict", "emblem-important"),
            ("refused: The name is not allowed.", "emblem-unreadable"),
        ]
        menus = ext.FileProviderMenus()
        for index, (state, emblem) in enumerate(cases):
            f = self.file("f%d" % index, state)
            menus.update_file_info(f)
            self.assertEqual(f.emblems, [emblem], state)
        # No attribute, an unknown word, or outside every folder: no emblem.
        for f in [self.file("plain"), self.file("odd", "pinned-someday")]:
            menus.update_file_info(f)
            self.assertEqual(f.emblems, [])
        stray = os.path.join(self.other, "x")
        open(stray, "w").close()
        os.setxattr(stray, ext.STATE_ATTRIBUTE, b"cloud")
        f = FakeFile(stray)
        menus.update_file_info(f)
        self.assertEqual(f.emblems, [])

    def test_an_emblem_on_its_way_is_looked_at_again(self):
        GLib.scheduled.clear()
        menus = ext.FileProviderMenus()
        settled = self.file("settled.txt", "ondevice")
        menus.update_file_info(settled)
        self.assertEqual(GLib.scheduled, [])
        moving = self.file("moving.txt", "uploading")
        menus.update_file_info(moving)
        GLib.run_scheduled()
        self.assertEqual(moving.invalidated, 1)
        self.assertEqual(settled.invalidated, 0)

    def test_a_removed_domain_takes_its_menu_with_it(self):
        menus = ext.FileProviderMenus()
        self.assertEqual(len(menus.get_file_items([self.file("a.txt")])), 2)
        os.remove(os.path.join(self.menus, "test.json"))
        later = time.time_ns() + 2_000_000_000
        os.utime(self.menus, ns=(later, later))
        self.assertEqual(menus.get_file_items([self.file("a.txt")]), [])


if __name__ == "__main__":
    unittest.main()
