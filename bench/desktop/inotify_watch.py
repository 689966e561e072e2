#!/usr/bin/env python3
"""Prints the inotify events one folder raises, with the milliseconds since the start, until
killed or SECONDS pass: what a file manager's window on that folder is told of changes.

Usage: inotify_watch.py FOLDER [SECONDS]"""
import ctypes
import os
import select
import struct
import sys
import time

NAMES = {0x1: "ACCESS", 0x2: "MODIFY", 0x4: "ATTRIB", 0x8: "CLOSE_WRITE", 0x10: "CLOSE_NOWRITE", 0x20: "OPEN",
         0x40: "MOVED_FROM", 0x80: "MOVED_TO", 0x100: "CREATE", 0x200: "DELETE", 0x400: "DELETE_SELF",
         0x800: "MOVE_SELF", 0x2000: "UNMOUNT", 0x8000: "IGNORED"}


def main():
    folder = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK)
    # Everything but open, access and close, which every look raises.
    mask = 0x2 | 0x4 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x800
    if libc.inotify_add_watch(fd, folder.encode(), mask) < 0:
        print("inotify: cannot watch", folder, file=sys.stderr)
        return 1
    start = time.monotonic()
    print("watching", folder, flush=True)
    while time.monotonic() - start < seconds:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        data = os.read(fd, 65536)
        at = 0
        while at + 16 <= len(data):
            _, event_mask, _, size = struct.unpack_from("iIII", data, at)
            name = data[at + 16:at + 16 + size].rstrip(b"\0").decode(errors="replace")
            at += 16 + size
            kinds = "|".join(v for k, v in NAMES.items() if event_mask & k)
            print(f"{(time.monotonic() - start) * 1000:8.0f} ms  {kinds} {name}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
