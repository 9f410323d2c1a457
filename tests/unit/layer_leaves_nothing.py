#!/usr/bin/env python3
"""layer_test leaves no folder behind, however it ends: run to its end, or
ended midway as ctest ends a test at its timeout, or its whole process group
killed or sent SIGTERM.

    layer_leaves_nothing.py LAYER_TEST"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

LAYER_TEST = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None


def wait_until(condition, seconds):
    """The first true answer of `condition`, or its last after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        answer = condition()
        if answer or time.monotonic() >= deadline:
            return answer
        time.sleep(0.01)


def tests_folders(temporary):
    """The folders of the tests under the run's folder in `temporary`."""
    try:
        return [name for run in os.listdir(temporary)
                for name in os.listdir(os.path.join(temporary, run))]
    except FileNotFoundError:
        return []


def descendants(pid):
    """Every process below `pid`, as the kernel's parent links say."""
    parents = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                # The name, in parentheses, may hold spaces.
                parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
        except (ValueError, OSError):
            continue
    below, found = [pid], []
    while below:
        parent = below.pop()
        children = [child for child, of in parents.items() if of == parent]
        found += children
        below += children
    return found


def kill_as_ctest_does(test):
    """What ctest does at a test's timeout: the test stopped, every process
    below it stopped and killed, then the test killed, all by SIGKILL."""
    os.kill(test.pid, signal.SIGSTOP)
    for below in descendants(test.pid):
        try:
            os.kill(below, signal.SIGSTOP)
            os.kill(below, signal.SIGKILL)
        except ProcessLookupError:
            pass
    os.kill(test.pid, signal.SIGKILL)


def kill_the_group(test):
    os.killpg(test.pid, signal.SIGKILL)


def terminate_the_group(test):
    os.killpg(test.pid, signal.SIGTERM)


class LeavesNothing(unittest.TestCase):
    def test_however_it_ends(self):
        def to_its_end(test):
            self.assertEqual(test.wait(timeout=120), 0)
        cases = [
            ([], to_its_end),
            # Repeated without end, so that it is still running when ended,
            # once a test's folder shows that it is under way.
            (["--gtest_repeat=-1"], kill_as_ctest_does),
            (["--gtest_repeat=-1"], kill_the_group),
            (["--gtest_repeat=-1"], terminate_the_group),
        ]
        for arguments, end in cases:
            under_way = end is not to_its_end
            with self.subTest(end=end.__name__), \
                    tempfile.TemporaryDirectory(prefix="quindare-layer-") as temporary:
                test = subprocess.Popen([LAYER_TEST, "--gtest_filter=Files.*"] + arguments,
                                        env=dict(os.environ, TMPDIR=temporary),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        start_new_session=True)
                try:
                    # A test's folder is made in the run's once what removes
                    # the run's has started.
                    self.assertTrue(not under_way or
                                    wait_until(lambda: tests_folders(temporary), 60),
                                    "no test's folder made under TMPDIR")
                    end(test)
                except BaseException:
                    os.killpg(test.pid, signal.SIGKILL)
                    raise
                finally:
                    test.wait(timeout=60)
                # The folder goes a moment after the test.
                wait_until(lambda: not os.listdir(temporary), 10)
                self.assertEqual(os.listdir(temporary), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
