#!/usr/bin/env python3
"""tools/file-systems --check, run on a small written table and rows as a
run measured them (--measured): it passes the rows as measured, and fails,
naming the row, every table that no longer says what was measured. Nothing
is mounted, so it needs no root."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKER = os.path.join(HERE, "..", "..", "tools", "file-systems")

HEADER = ("| file system | log, 2,097,222 bytes | random, 1 MiB | sparse, 64 MiB | 100 bytes "
          "| why |\n|---|---|---|---|---|---|\n")
# The written table: exact cells, cells of a compressor's output (~), a row
# of one version of a daemon beside another version's, a row of ZFS, which
# a run without zfs-fuse skips, a row of Wine, which a Linux run does not
# make, rows of OpenZFS on two kernels, which only a run through OpenZFS
# on that kernel makes, and which makes no other, and a row of kernels'
# clients, which only a guest's run makes.
WRITTEN = HEADER + """\
| ext4 | 2097222 / 0 | 1048576 / 0 | 12288 / 1 | 100 / 0 | holes |
| packed | ~528384 / 1 | 1048576 / 0 | 12288 / 1 | ~17 / 1 | compressed |
| daemon 1.0-1, on an image | 2097222 / 0 | 1048576 / 0 | 67108864 / 0 | 100 / 0 | one version |
| daemon 2.0-1, on an image | 0 / 1 | 0 / 1 | 0 / 1 | 0 / 1 | another |
| ZFS through zfs-fuse, `compression=gzip` | ~528384 / 1 | 1048576 / 0 | 12288 / 1 | 512 / 1 | pool |
| under Wine | 2097222 / 0 | 1048576 / 0 | 67108864 / 0 | 100 / 0 | Wine |
| OpenZFS 2.1.11 on Linux 6.1, `compression=lz4` | ~898560 / 1 | 1048576 / 0 | ~17920 / 1 | 100 / 0 | |
| OpenZFS 2.1.11 on Linux 6.1, `compression=lz4`, before the commit | 512 / 1 | 512 / 1 | 512 / 1 | 100 / 0 | |
| OpenZFS 2.0.3 on Linux 5.10, `compression=lz4` | ~898560 / 1 | 1048576 / 0 | ~17920 / 1 | 100 / 0 | |
| NFS 4.2, an export (kernels 5.10, 6.12) | 2097222 / 0 | 1048576 / 0 | 12288 / 1 | 100 / 0 | guests |

What follows the table is not read.
"""
# What a Linux run measured, with daemon 1.0-1 installed: each ~ figure
# within a factor of two of the written one, at its bounds.
MEASURED = HEADER + """\
| ext4 | 2097222 / 0 | 1048576 / 0 | 12288 / 1 | 100 / 0 | |
| packed | 1056768 / 1 | 1048576 / 0 | 12288 / 1 | 9 / 1 | |
| daemon 1.0-1, on an image | 2097222 / 0 | 1048576 / 0 | 67108864 / 0 | 100 / 0 | |
| ZFS through zfs-fuse, `compression=gzip` | 528384 / 1 | 1048576 / 0 | 12288 / 1 | 512 / 1 | |
"""

EXT4 = "| ext4 | 2097222 / 0 | 1048576 / 0 | 12288 / 1 | 100 / 0 |"
ZFS = "| ZFS through zfs-fuse, `compression=gzip` | 528384 / 1 | 1048576 / 0 | 12288 / 1 | 512 / 1 | |\n"
# What a run where zfs-fuse is missing says, after its table.
NO_ZFS = "zfs-fuse is not installed (Debian's zfs-fuse; tools/deps test)"
SKIPPED = "file-systems: skipped the ZFS rows: " + NO_ZFS + "\n"
PACKED = "| packed | 1056768 / 1 | 1048576 / 0 | 12288 / 1 | 9 / 1 |"


def one_cell_wrong(column):
    """The ext4 row as measured, with the cell of `column` (0 to 3) off by
    one block."""
    cells = ["2097222 / 0", "1048576 / 0", "12288 / 1", "100 / 0"]
    figure, status = cells[column].split(" / ")
    cells[column] = f"{int(figure) + 512} / {status}"
    return "| ext4 | " + " | ".join(cells) + " |"


# Each: what is changed in the written table or in the measured rows (the
# text replaced, and its replacement), and the problem reported, or None
# where the check must pass.
CASES = [
    ("as measured", "measured", "", "", None),
    # A compressor's figure at three times, or a third of, the written one.
    ("~N measured at 3N", "measured", PACKED, PACKED.replace("1056768", "1585152"),
     "'packed': the table says"),
    ("~N measured at N/3", "measured", PACKED, PACKED.replace("| 9 / 1", "| 5 / 1"),
     "'packed': the table says"),
    ("a ~ cell's status differs", "measured", PACKED, PACKED.replace("| 9 / 1", "| 17 / 0"),
     "'packed': the table says"),
    ("a measured row the table lacks", "measured", EXT4,
     EXT4 + " |\n| xfs | 2097222 / 0 | 1048576 / 0 | 12288 / 1 | 100 / 0",
     "the table has no row 'xfs'"),
    ("a row the run makes, not measured", "measured", EXT4 + " |\n", "",
     "the table's row 'ext4' was not measured"),
    ("a row given twice", "written", "| under Wine |", "| ext4 |",
     "the table has two rows 'ext4'"),
] + [(f"cell {column + 1} of 4 wrong", "measured", EXT4, one_cell_wrong(column),
      "'ext4': the table says") for column in range(4)]


def check(written, measured, environment=None):
    """The checker run on the two texts: its status, and the lines it wrote
    on standard error but the last, which times the run."""
    with tempfile.TemporaryDirectory(prefix="quindare-") as work:
        for kind, text in (("written", written), ("measured", measured)):
            with open(os.path.join(work, kind + ".md"), "w") as f:
                f.write(text)
        done = subprocess.run(
            [sys.executable, CHECKER, "--check", os.path.join(work, "written.md"),
             "--measured", os.path.join(work, "measured.md")],
            capture_output=True, text=True, timeout=60, env=environment)
    return done.returncode, [line for line in done.stderr.splitlines()
                             if not re.fullmatch(r"file-systems: \d+ rows in [\d.]+ s", line)]


class Checker(unittest.TestCase):
    def test_faults_fail_and_the_rows_as_measured_pass(self):
        for name, where, old, new, problem in CASES:
            with self.subTest(name):
                texts = {"written": WRITTEN, "measured": MEASURED}
                self.assertIn(old, texts[where])
                texts[where] = texts[where].replace(old, new, 1)
                status, problems = check(texts["written"], texts["measured"])
                if problem is None:
                    self.assertEqual((status, problems), (0, []))
                else:
                    self.assertEqual(status, 1, problems)
                    self.assertEqual(len(problems), 1, problems)
                    self.assertTrue(problems[0].startswith("file-systems: "), problems)
                    self.assertIn(problem, problems[0])

    def test_a_run_through_openzfs(self):
        """A run in a guest through OpenZFS makes the rows of its version on
        its kernel, and needs no other row of the table; each of those rows
        it did not make, or made otherwise, is named."""
        lz4 = "| OpenZFS 2.1.11 on Linux 6.1, `compression=lz4` | 449280 / 1 | 1048576 / 0 | " \
              "17920 / 1 | 100 / 0 | |\n"
        before = "| OpenZFS 2.1.11 on Linux 6.1, `compression=lz4`, before the commit | " \
                 "512 / 1 | 512 / 1 | 512 / 1 | 100 / 0 | |\n"
        # The before row as it would read after the commit, and a row left out.
        after = before.replace("512 / 1 | 512 / 1 | 512 / 1",
                               "898560 / 1 | 1048576 / 0 | 17920 / 1")
        for name, rows, problems in [
                ("both rows", lz4 + before, []),
                ("the before row taken after the commit", lz4 + after,
                 ["file-systems: 'OpenZFS 2.1.11 on Linux 6.1, `compression=lz4`, before the "
                  "commit': the table says 512 / 1 | 512 / 1 | 512 / 1 | 100 / 0, measured "
                  "898560 / 1 | 1048576 / 0 | 17920 / 1 | 100 / 0"]),
                ("a row not made", lz4,
                 ["file-systems: the table's row 'OpenZFS 2.1.11 on Linux 6.1, "
                  "`compression=lz4`, before the commit' was not measured"])]:
            with self.subTest(name):
                self.assertEqual(check(WRITTEN, HEADER + rows), (1 if problems else 0, problems))

    def test_rows_skipped_without_zfs_fuse(self):
        """A run where zfs-fuse is missing makes no ZFS row, and says why:
        the report names each of the table's ZFS rows as skipped, with that
        reason, and none as not measured. Under CI, where every row must be
        made, that fails."""
        measured = MEASURED.replace(ZFS, "") + "\n" + SKIPPED
        skipped = [SKIPPED.strip(), "file-systems: the table's row 'ZFS through zfs-fuse, "
                   "`compression=gzip`' was skipped: " + NO_ZFS]
        for ci, expected in (("", (0, skipped)),
                             ("true", (1, skipped + ["file-systems: CI must make every row"]))):
            with self.subTest(CI=ci):
                self.assertEqual(check(WRITTEN, measured, dict(os.environ, CI=ci)), expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
