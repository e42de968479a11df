#!/usr/bin/env python3
"""Says which tests a ctest run skipped and why, from its JUnit file
(ctest --output-junit FILE): the unit tests GoogleTest skipped, and every test
and subtest the end-to-end suites skipped, each with its reason.

    scripts/skips.py build/Testing/results.xml
"""

import ast
import re
import sys
import xml.etree.ElementTree as ET

# unittest -v: "test_x (module.Class.test_x) [subtest] ... skipped 'why'", or a whole class.
# A subtest's line is indented; the reason is quoted as Python quotes a string.
E2E_SKIP = re.compile(r"^\s*(\S+ \([^)]*\)(?: \[.*?\]| \(.*?\))?) \.\.\. skipped ('.*'|\".*\")$", re.M)
# GoogleTest: "file:line: Skipped" and the reason on the lines after it, then "[  SKIPPED ] Name".
GTEST_SKIP = re.compile(r": Skipped\n(.*?)\n\[  SKIPPED \] (\S+)", re.S)


def _name(shown):
    """module.Class.test [subtest] from unittest's "test (module.Class.test) [subtest]"."""
    m = re.match(r"(\S+) \(([^)]*)\)(.*)", shown)
    if m.group(1) == "setUpClass":
        return m.group(2) + " (the whole class)"
    return m.group(2) + m.group(3)


def skips(path):
    found = []
    for case in ET.parse(path).getroot().iter("testcase"):
        out = (case.findtext("system-out") or "").replace("\r", "")
        for m in GTEST_SKIP.finditer(out):
            found.append((m.group(2), m.group(1).strip() or "(no reason given)"))
        for m in E2E_SKIP.finditer(out):
            found.append((_name(m.group(1)), ast.literal_eval(m.group(2))))
    return found


def main():
    found = skips(sys.argv[1])
    if not found:
        print("skipped: none")
        return
    print("skipped: %d test%s" % (len(found), "" if len(found) == 1 else "s"))
    for name, why in sorted(found):
        print("  %s\n      %s" % (name, why))


if __name__ == "__main__":
    main()
