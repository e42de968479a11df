#!/usr/bin/env python3
"""Fails when an include runs the wrong way: the tools -> app -> console -> board,
the tools -> grading -> board (the grade decision knows no terminal, and
console and app know nothing of it), and no tool includes another. Prints
each offending line."""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What each folder may include of ours, besides itself.
ALLOWED = {
    "board": set(),
    "grading": {"board"},
    "console": {"board"},
    "app": {"board", "console"},
    "tierrun": {"board", "grading", "console", "app"},
    "tiertab": {"board", "grading", "console", "app"},
    "cugtab": {"board", "grading", "console", "app"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z]+)/[^"]+"')


def main():
    bad = []
    for folder, allowed in ALLOWED.items():
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            if not name.endswith((".cc", ".h")) or name.endswith("_test.cc"):
                continue
            path = os.path.join(folder, name)
            with open(os.path.join(ROOT, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) != folder and m.group(1) in ALLOWED and m.group(1) not in allowed:
                        bad.append("%s:%d: %s includes %s" % (path, number, folder, line.strip()))
    for line in bad:
        print(line)
    print("includes: %d running the wrong way" % len(bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
