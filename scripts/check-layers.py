#!/usr/bin/env python3
"""Fails when an include in src/ climbs from a lower wing to a higher one.

The wings, lowest first: the ground floor (src/*.hpp, src/util/), geo, db,
store, upstream, server, tool. A file may include its own wing and any wing
below it; the two programs' entry files (src/main.cpp, src/cache_main.cpp)
may include anything. Prints each climbing include and exits 1."""
import pathlib
import re
import sys

ORDER = ["", "util", "geo", "db", "store", "upstream", "server", "tool"]
RANK = {name: (0 if name in ("", "util") else i) for i, name in enumerate(ORDER)}
ENTRIES = {"main.cpp", "cache_main.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def wing(relative):
    parts = pathlib.PurePosixPath(relative).parts
    return parts[0] if len(parts) > 1 else ""


def main():
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".in") or path.name in ENTRIES:
            continue
        own = wing(path.relative_to(src).as_posix())
        if own not in RANK:
            faults.append(f"{path}: in no known wing ({own}/)")
            continue
        for target in INCLUDE.findall(path.read_text()):
            other = wing(target)
            if other not in RANK:
                faults.append(f"{path}: includes {target}, in no known wing")
            elif RANK[other] > RANK[own]:
                faults.append(f"{path}: includes {target}, which is above {own or 'the ground floor'}/")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
