#!/usr/bin/env python3
"""One line for a preset's run, for tools/test-all: whether it passed, the
tests that failed, and every case skipped, with its reason, as CTest's log of
the run shows them.

    summary.py PRESET passed|FAILED TESTING_FOLDER"""

import collections
import os
import re
import sys

# unittest, run verbosely: "test_name (module.Class.test_name) ... skipped 'why'",
# or "setUpClass (module.Class) ... skipped 'why'" for a whole class.
SKIPPED = re.compile(r"^\w+ \(([\w.]+)\) \.\.\. skipped '(.*)'$")


def main():
    preset, result, testing = sys.argv[1:]
    temporary = os.path.join(testing, "Temporary")
    try:
        with open(os.path.join(temporary, "LastTest.log"), errors="replace") as f:
            log = f.read().splitlines()
    except FileNotFoundError:
        print(f"{preset}: {result}, before any test ran (see its configure or build step)")
        return
    failed = []
    try:
        with open(os.path.join(temporary, "LastTestsFailed.log")) as f:
            failed = [line.strip().split(":", 1)[-1] for line in f if line.strip()]
    except FileNotFoundError:
        pass
    skips = collections.defaultdict(set)
    for line in log:
        match = SKIPPED.match(line)
        if match:
            skips[match.group(2)].add(match.group(1).split(".", 1)[-1])
    parts = [f"{preset}: {result}"]
    if failed:
        parts.append("failed: " + ", ".join(failed))
    for reason, cases in sorted(skips.items()):
        parts.append(f"skipped ({reason}): " + ", ".join(sorted(cases)))
    print("; ".join(parts))


if __name__ == "__main__":
    main()
