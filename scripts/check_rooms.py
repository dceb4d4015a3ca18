#!/usr/bin/env python3
"""Checks that the rooms of one package include one way.

usage: check_rooms.py PACKAGE_DIR ROOM...

The rooms are the package's subfolders, bottom room first. A file in a room includes headers of
its own room and of the rooms listed before it; a file in the package folder itself may include
every room. A room named "testing" holds test fixtures: it and every *_test.cpp may include any
room, and no other file includes it. Nested folders that are not listed (a package of their own)
are not looked at. Prints each include that points the wrong way and exits 1 if there is one.
"""

import os
import re
import sys

FIXTURES = "testing"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    package_dir = os.path.normpath(argv[0])
    rooms = argv[1:]
    # The include prefix of the package: its folder below src/.
    parts = package_dir.split(os.sep)
    prefix = "/".join(parts[parts.index("src") + 1:]) if "src" in parts else parts[-1]
    ordered = [r for r in rooms if r != FIXTURES]
    rank = {room: i for i, room in enumerate(ordered)}
    rank[""] = len(ordered)  # the package folder itself comes last

    def room_of_header(path):
        rest = path[len(prefix) + 1:]
        if "/" not in rest:
            return ""
        head = rest.split("/", 1)[0]
        return head if head in rooms else None  # None: another package nested here

    faults = []
    for room in [""] + rooms:
        folder = os.path.join(package_dir, room) if room else package_dir
        if not os.path.isdir(folder):
            faults.append(f"{folder}: listed room folder is missing")
            continue
        for name in sorted(os.listdir(folder)):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            is_fixture = room == FIXTURES or name.endswith("_test.cpp")
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if not included.startswith(prefix + "/"):
                    continue
                target = room_of_header(included)
                if target is None or is_fixture:
                    continue
                if target == FIXTURES:
                    faults.append(f"{path}: includes {included}: only tests include test fixtures")
                elif rank[target] > rank[room]:
                    allowed = ", ".join(ordered[: rank[room] + 1])
                    where = f"room {room}" if room else "the package folder"
                    faults.append(f"{path}: includes {included}: {where} may include only {allowed}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) point up the rooms of {package_dir}")
        return 1
    print(f"rooms of {package_dir}: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
