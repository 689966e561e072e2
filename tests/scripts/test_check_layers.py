"""scripts/check-layers: the project's tree keeps to the host's layers, and every kind of
breach in a small tree of layers is reported with its file and line."""
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(os.environ.get("WENDRA_ROOT", pathlib.Path(__file__).resolve().parents[2]))
CHECK = ROOT / "scripts" / "check-layers"

LAYERS = """# lowest first
base
store
queue/rules
queue
mount desktop
app
"""

# A tree that keeps to its layers: every include and link goes down or stays in its folder.
CLEAN = {
    "layers.txt": LAYERS,
    "base/Clock.h": "#pragma once\n",
    "store/Replica.h": '#include "platform/host/base/Clock.h"\n',
    "store/Replica.cpp": '#include "platform/host/store/Replica.h"\n',
    "store/CMakeLists.txt": "add_library(fileprovider_host_store STATIC Replica.cpp)\n"
                            "target_link_libraries(fileprovider_host_store PUBLIC fileprovider_host_base)\n",
    "queue/rules/Policy.h": "#pragma once\n",
    "queue/Queue.h": '#include "platform/host/queue/rules/Policy.h"\n#include "platform/host/store/Replica.h"\n',
    "mount/Fuse.cpp": '#include "platform/host/queue/Queue.h"\n',
    "desktop/Menus.h": "#pragma once\n",
    "app/main.cpp": '#include "platform/host/mount/Fuse.h"\n#include "platform/host/desktop/Menus.h"\n',
    "app/CMakeLists.txt": "# fileprovider_host_nothing in a comment is not a link\n"
                          "target_link_libraries(fileprovider_host PUBLIC fileprovider_host_mount)\n",
}

# One breach each: (what, file, its text, the line the check must name).
BREACHES = [
    ("an include of a layer above", "store/Replica.h",
     '#include "platform/host/base/Clock.h"\n#include "platform/host/app/Daemon.h"\n', "store/Replica.h:2:"),
    ("an include of a folder on the same line", "mount/Fuse.cpp",
     '#include "platform/host/desktop/Menus.h"\n', "mount/Fuse.cpp:1:"),
    ("the rules reaching into the queue that holds them", "queue/rules/Policy.h",
     '#pragma once\n#include "platform/host/queue/Queue.h"\n', "queue/rules/Policy.h:2:"),
    ("an include of a header in no layer", "base/Clock.h",
     '#include "platform/host/Loose.h"\n', "base/Clock.h:1:"),
    ("a source outside every layer", "Loose.cpp", "int x;\n", "platform/host/Loose.cpp:"),
    ("a source in a folder of no layer", "misc/Loose.h", "#pragma once\n", "platform/host/misc/Loose.h:"),
    ("a link to a layer above", "store/CMakeLists.txt",
     "target_link_libraries(fileprovider_host_store PUBLIC fileprovider_host_queue)\n", "store/CMakeLists.txt:1:"),
    ("a link to a library no layer has", "store/CMakeLists.txt",
     "target_link_libraries(fileprovider_host_store PUBLIC fileprovider_host_extra)\n", "store/CMakeLists.txt:1:"),
]


def run_check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def make_tree(base, files):
    for relative, text in files.items():
        path = pathlib.Path(base) / "platform" / "host" / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class CheckLayers(unittest.TestCase):
    def test_the_project_keeps_to_its_layers(self):
        result = run_check(ROOT)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_a_tree_that_keeps_to_its_layers_passes(self):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, CLEAN)
            result = run_check(root)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stdout, "")

    def test_each_breach_fails_naming_its_place(self):
        for what, relative, text, place in BREACHES:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                make_tree(root, {**CLEAN, relative: text})
                result = run_check(root)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                lines = [l for l in result.stdout.splitlines() if "breach" not in l]
                self.assertEqual(len(lines), 1, result.stdout)
                self.assertIn(place, lines[0])


if __name__ == "__main__":
    unittest.main()
