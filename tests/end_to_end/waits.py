#!/usr/bin/env python3
"""The harness's waits, which end on no progress and not on a clock: a
step that works goes on however long it takes, one that does nothing is
stopped, and its message says what was awaited."""

import os
import signal
import sys
import time

from clean_up_after import command_lines
from harness import *
import progress
import zfs

# Long enough that a look sees a busy child move, short enough for a case.
QUIET = 0.25
# Well past QUIET, in CPU time or output, which the busy steps fill.
BUSY = 3 * QUIET
SPIN = f"import time\nend = time.monotonic() + {BUSY}\nwhile time.monotonic() < end: pass"
TALK = (f"import sys, time\nend = time.monotonic() + {BUSY}\n"
        "while time.monotonic() < end:\n    sys.stdout.write('.'); sys.stdout.flush(); "
        "time.sleep(0.001)")
# A sleep's length that names its processes, this run's alone.
LONG = "61.%d" % os.getpid()
# Busy in a child of its own, the step itself waiting for it.
BELOW = f"import subprocess, sys\nsubprocess.run([sys.executable, '-c', {SPIN!r}])"


@posix_only("the harness's waits")
@natively_only
@in_the_uncapped_run
class Waits(Case):

    def test_a_step_that_moves_goes_on(self):
        """Busy on the processor, in a child, or writing output all along,
        past QUIET: each ends as it would."""
        for name, source, captured in [("computing", SPIN, False), ("in a child", BELOW, False),
                                       ("talking", TALK, True)]:
            with self.subTest(name):
                started = time.monotonic()
                done = progress.run([sys.executable, "-c", source], what=name,
                                    capture_output=captured, quiet=QUIET)
                self.assertEqual(done.returncode, 0)
                self.assertGreater(time.monotonic() - started, BUSY)

    def test_a_step_that_does_nothing_is_stopped_and_said(self):
        """A sleep, a child that sleeps, and a silent one whose output is
        gathered: each stopped once nothing has moved for QUIET s, with
        what was awaited, and gone."""
        for name, command, captured in [
                ("a sleep", ["sleep", LONG], False),
                ("a sleeping child", ["sh", "-c", f"sleep {LONG}; :"], False),
                ("a silent one", ["sleep", LONG], True)]:
            with self.subTest(name):
                started = time.monotonic()
                with self.assertRaises(progress.NoProgress) as raised:
                    progress.run(command, what=name, capture_output=captured, quiet=QUIET)
                self.assertLess(time.monotonic() - started, 30)
                self.assertRegex(str(raised.exception),
                                 f"^{name}: nothing moved for {QUIET} s, after [0-9]+ s of "
                                 "waiting in all$")
                self.assertEqual([pid for pid, words in command_lines() if LONG.encode() in words],
                                 [])

    def test_a_fuse_daemon_that_never_ends_is_stopped_and_said(self):
        """The tests' FUSE daemon, stopped before its teardown: the unmount,
        which waits for its answer, and the daemon are stopped once they
        have done nothing for the quiet time, the mount is detached, and
        the failure says so."""
        held = []
        folder = os.path.join(WORK, "hung-odd-fs")
        mount_odd_fs(folder, lambda step, *arguments: held.append(arguments))
        daemon = held[0][0]
        os.kill(daemon.pid, signal.SIGSTOP)
        with self.assertRaises(AssertionError) as raised:
            end_odd_fs(daemon, folder, quiet=QUIET)
        # The unmount waits for the daemon's answer to a look at its root.
        self.assertRegex(str(raised.exception),
                         f"^the tests' FUSE daemon ending after the unmount of {folder}: nothing "
                         f"moved for {QUIET} s, after [0-9]+ s of waiting in all; the unmount got "
                         f"no answer \\(the command umount {folder}: nothing moved for {QUIET} "
                         f"s, after [0-9]+ s of waiting in all\\); {folder} was still mounted, "
                         "and is detached$")
        self.assertEqual((daemon.poll() is not None, folder in zfs.mount_points()),
                         (True, False))


if __name__ == "__main__":
    main()
