#!/usr/bin/env python3
"""Fails when an include runs the wrong way: the tools -> app -> console -> board,
the tools -> grading -> board (the grade decision knows no terminal, and
console and app know nothing of it), and no tool includes another; when
modules (a header with its source) include each other, directly or round a
longer loop; and when a text of the shared libraries names a tool (the tool
gives such words). Prints each offending line and each loop."""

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
TOOLS = ("tierrun", "tiertab", "cugtab")
SHARED = ("board", "grading", "console", "app")
# A string literal that names a tool, on a line with its comment cut off.
TOOL_TEXT = re.compile(r'"(?:[^"\\]|\\.)*\b(?:%s)\b(?:[^"\\]|\\.)*"' % "|".join(TOOLS))
MODULE = re.compile(r'^\s*#\s*include\s+"([a-z]+/[A-Za-z0-9_]+)\.h"')


def sources():
    """Every header and source of the programs (no unit test), as (folder, path)."""
    for folder in ALLOWED:
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            if name.endswith((".cc", ".h")) and not name.endswith("_test.cc"):
                yield folder, os.path.join(folder, name)


def module_loops():
    """The loops of modules that include each other, each as its modules in include order."""
    uses = {}
    for _, path in sources():
        module = os.path.splitext(path)[0]
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for line in f:
                m = MODULE.match(line)
                if m and m.group(1) != module:
                    uses.setdefault(module, set()).add(m.group(1))
    loops, done = [], set()

    def walk(module, trail):
        # A module met again on the trail closes a loop; one walked whole before
        # leads back to no module on the trail (it would have been walked then).
        if module in trail:
            loop = trail[trail.index(module):]
            if min(loop) == loop[0]:  # each loop once, from its first module by name
                loops.append(loop + [module])
            return
        if module in done:
            return
        for used in sorted(uses.get(module, ())):
            walk(used, trail + [module])
        done.add(module)

    for module in sorted(uses):
        walk(module, [])
    return loops


def tool_texts():
    """The lines of the shared libraries whose texts name a tool."""
    found = []
    for folder, path in sources():
        if folder not in SHARED:
            continue
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                code = line.split("//", 1)[0]
                if TOOL_TEXT.search(code):
                    found.append("%s:%d: names a tool: %s" % (path, number, line.strip()))
    return found


def main():
    bad = []
    for folder, path in sources():
        allowed = ALLOWED[folder]
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m and m.group(1) != folder and m.group(1) in ALLOWED and m.group(1) not in allowed:
                    bad.append("%s:%d: %s includes %s" % (path, number, folder, line.strip()))
    for line in bad:
        print(line)
    loops = module_loops()
    for loop in loops:
        print("modules include each other: " + " -> ".join(loop))
    named = tool_texts()
    for line in named:
        print(line)
    print("includes: %d running the wrong way, %d loops of modules, %d texts of the shared libraries naming a tool"
          % (len(bad), len(loops), len(named)))
    return 1 if bad or loops or named else 0


if __name__ == "__main__":
    sys.exit(main())
