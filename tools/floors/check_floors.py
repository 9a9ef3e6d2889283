#!/usr/bin/env python3
"""Checks that every source file includes only from its own floor or below.

The floors, from the ground up: core/; platform/; codec/; capture/, service/ and dictation/ (one
floor of three engines, none of which includes another's headers: app/ is the one place that joins
them); app/. tests/, bench/ and tools/ stand beside the program and may include anything.
Prints each upward or sideways include as "file:line: includes <path> (<a> reaches <b>)" and exits
1 when there is one.
"""
import pathlib
import re
import sys

FLOORS = {"core": 0, "platform": 1, "codec": 2, "capture": 3, "service": 3, "dictation": 3, "app": 4}
ENGINES = ("capture", "service", "dictation")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def upward_includes(root: pathlib.Path):
    for top, floor in FLOORS.items():
        for path in sorted((root / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".c") or not path.is_file():
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target_top = m.group(1).split("/", 1)[0]
                target_floor = FLOORS.get(target_top)
                sideways = top in ENGINES and target_top in ENGINES and target_top != top
                if target_floor is not None and (target_floor > floor or sideways):
                    yield f"{path.relative_to(root)}:{number}: includes {m.group(1)} ({top} reaches {target_top})"


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    bad = list(upward_includes(root))
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
