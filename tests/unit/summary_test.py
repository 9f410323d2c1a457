#!/usr/bin/env python3
"""tools/summary.py run as tools/test-all runs it, on CTest logs written for
the purpose: its one line for each, exactly."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SUMMARY = os.path.join(HERE, "..", "..", "tools", "summary.py")
FIXTURES = os.path.join(HERE, "summary")

# Each preset's CTest log, as the preset's Testing folder holds it (None
# for a preset that failed before any test ran), and its result.
RUNS = [("default", "two_tests", "passed"), ("asan", "one_test", "FAILED"),
        ("clang", "two_tests", "passed"), ("glibc", "root_skips", "FAILED"),
        ("windows", None, "FAILED"), ("linux-i686", "with_a_user", "passed")]
SUMMARY_LINES = [
    "default: passed",
    # The test that failed, and the cases of it that did, a class whose
    # setUpClass failed among them.
    "asan: FAILED; failed: end_to_end (Refused.test_unopenable)",
    "clang: passed",
    "glibc: FAILED; failed: end_to_end (ReadAccess.setUpClass)",
    "windows: FAILED, before any test ran (see its configure or build step)",
    "linux-i686: passed",
    # The run as a user other than root runs the end-to-end script's
    # cases: one that needs root, run as root, is no skip; one that ran in
    # neither is.
    "skipped in linux-i686 (a zfs-fuse daemon as the machine's needs root): "
    "MachineDaemon.test_left_as_it_was",
    # Each reason once, with the presets that skipped a case for it. A case
    # skipped under the capped address space ran in the uncapped run, and so
    # did a class whose setUpClass skipped there and a case one of whose
    # subtests skipped there; the Windows cases and a package not made do
    # not apply: only what neither run ran is left. A case that not every
    # one of those presets skipped names the ones that did.
    "skipped in default, clang, glibc (needs root): BtrfsVolume, NtfsVolume [glibc]",
    # One run: its skips, whether the reason is quoted with ' or ", comes
    # after a docstring's line or after what the case wrote, or is a
    # subtest's; a case that ran in another script is still skipped in this
    # one.
    "skipped in asan (no /dev/full here): StandardOutput.test_full_or_closed",
    "skipped in asan (no sparse files here): Report.test_sizes",
    "skipped in asan (system calls are counted in a static build only): "
    "SystemCalls.test_on_tmpfs",
    "skipped in asan (the sanitizers' run-time fails on a 128 KiB program name): "
    "PosixPaths.test_every_report_leaves_in_one_write (path=b'', argv0=b'pppppppppppppppppppp'),"
    " PosixPaths.test_names_reach_the_file_system (path=b'', argv0=b'xxxxxxxxxxxxxxxxxxxx')",
    "skipped in asan (written back at once here): BtrfsVolume.test_before_written_back",
]


class Summary(unittest.TestCase):
    def test_the_presets_summary(self):
        """The presets' summary, exactly, from their logs: each preset's
        line in their order, then each skip reason's."""
        with tempfile.TemporaryDirectory(prefix="quindare-summary-") as folder:
            words = []
            for preset, fixture, result in RUNS:
                testing = os.path.join(folder, preset)
                temporary = os.path.join(testing, "Temporary")
                os.makedirs(temporary)
                if fixture:
                    shutil.copy(os.path.join(FIXTURES, fixture + ".log"),
                                os.path.join(temporary, "LastTest.log"))
                    failed = os.path.join(FIXTURES, fixture + ".failed")
                    if os.path.exists(failed):
                        shutil.copy(failed, os.path.join(temporary, "LastTestsFailed.log"))
                words += [preset, result, testing]
            done = subprocess.run([sys.executable, SUMMARY] + words, capture_output=True,
                                  text=True, timeout=60)
        self.assertEqual((done.stdout.splitlines(), done.stderr, done.returncode),
                         (SUMMARY_LINES, "", 0))
        # Each reason once.
        reasons = [line.split(" (", 1)[1].split("): ", 1)[0] for line in done.stdout.splitlines()
                   if line.startswith("skipped")]
        self.assertEqual(sorted(set(reasons)), sorted(reasons))

    def test_the_kernels_lane(self):
        """What tools/kernels printed, what failed said first: each
        kernel's line, joined into the lane's, from each run's output, as
        CI makes two runs; nothing printed, before any kernel booted; not
        run here, why."""
        first = ("kernels: FAILED; 5.10.0-32-amd64: 29 passed, 0 failed, 0 skipped"
                 "; 6.1.0-50-amd64: 27 passed, 1 failed, 1 skipped; failed:"
                 " Untouched.test_no_inotify_event; skipped (no fuse module"
                 " here): Untouched.test_a_daemon_hears_only_what_the_kernel_asks"
                 "; 6.12.117+deb13-amd64: FAILED, the guest was stopped after 1800 s, no"
                 " progress for 300 s, waiting for ReadAccess.test_the_verdict_is_the_opens"
                 " to end; 0.0.0-no-fuse: FAILED, it has no module fuse")
        for fixtures, result, expected in [
                (["kernels.out"], "FAILED", first),
                (["kernels.out", "kernels-second.out"], "FAILED",
                 first + "; 6.12.117+deb13-amd64: 11 passed, 1 failed, 0 skipped; failed:"
                 " ShareRows.test_rows"),
                ([os.devnull], "FAILED", "kernels: FAILED, before any kernel booted (see its "
                                         "output)"),
                (["kernels-skipped.out"], "skipped",
                 "kernels: skipped (the guests share this machine's files as root, and it is "
                 "not root)")]:
            with self.subTest(fixtures=fixtures):
                done = subprocess.run([sys.executable, SUMMARY, "--kernels", result] +
                                      [os.path.join(FIXTURES, name) for name in fixtures],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (expected + "\n", "", 0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
