#!/usr/bin/env python3
"""The volumes' clean-up, however a run of their cases ends."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import *
import zfs


@posix_only("POSIX mounts")
@unittest.skipIf(QEMU, "the volumes' cleanup is the same in every build, and checked natively")
class KilledMidway(Case):
    """A run of the volume tests ended while its volume is mounted, by
    SIGTERM or as ctest ends a test at its timeout, leaves nothing behind: no
    mount, no loop device, no folder."""

    @staticmethod
    def terminate(pid):
        os.kill(pid, signal.SIGTERM)

    @staticmethod
    def kill_as_ctest_does(pid):
        """What ctest 3.25 does at a test's timeout (strace of ctest): the
        test stopped, every process below it stopped and killed, then the
        test killed, all by SIGKILL."""
        os.kill(pid, signal.SIGSTOP)
        for below in descendants(pid):
            try:
                os.kill(below, signal.SIGSTOP)
                os.kill(below, signal.SIGKILL)
            except ProcessLookupError:
                pass
        os.kill(pid, signal.SIGKILL)

    def test_nothing_is_left(self):
        from clean_up_after import clean_up, loops_under, mounts_under
        cases = [
            ("BtrfsVolume.test_compressed_sizes", self.kill_as_ctest_does, False),
            ("BtrfsVolume.test_compressed_sizes", self.terminate, False),
            ("NtfsVolume.test_compressed_folder", self.kill_as_ctest_does, True),
            # Its daemon has left the test's tree, and is stopped too.
            ("ZfsVolume.test_committed_by_a_snapshot", self.kill_as_ctest_does, True),
        ]
        for test, end, needs_fuse in cases:
            with self.subTest(test=test, end=end.__name__):
                require_root_for("mounting a volume", needs_fuse=needs_fuse)
                if test.startswith("Zfs") and OPTIONS.address_space:
                    self.skipTest(zfs.IN_THE_UNCAPPED_RUN)
                if test.startswith("Zfs") and zfs.unavailable():
                    if os.environ.get("CI"):
                        raise AssertionError(zfs.unavailable() + ", and CI must run this case")
                    self.skipTest(zfs.unavailable())
                # The run's folder is made in one of this case's own.
                parent = tempfile.mkdtemp(prefix="killed-", dir=WORK)
                self.addCleanup(clean_up, parent)
                command = [sys.executable, RUNNER, "--tool", TOOL, "-k" + test]
                child = subprocess.Popen(command, env=dict(os.environ, TMPDIR=parent),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 60
                while (not mounts_under(parent) and child.poll() is None and
                       time.monotonic() < deadline):
                    time.sleep(0.01)
                self.assertTrue(mounts_under(parent), "the run mounted nothing")
                end(child.pid)
                child.wait(timeout=60)
                # What cleans up after it works on for a moment.
                daemon = test.startswith("Zfs")
                left = lambda: (mounts_under(parent), loops_under(parent), os.listdir(parent),
                                daemon and zfs.running())
                deadline = time.monotonic() + 30
                while left() != ([], [], [], False) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(left(), ([], [], [], False))


if __name__ == "__main__":
    main()
