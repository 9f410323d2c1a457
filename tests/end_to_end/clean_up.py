#!/usr/bin/env python3
"""The volumes' clean-up, however a run of their cases ends, checked from
outside its own code."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from harness import *
import sshfs
import zfs


def mounts_seen(folder):
    """The mount points at or under `folder`, as findmnt lists them: a look
    from outside the clean-up's own code."""
    listed = subprocess.run(["findmnt", "--noheadings", "--raw", "--output", "TARGET"],
                            check=True, capture_output=True, text=True, timeout=60).stdout
    # The raw list writes a space, or any byte it would not print, as \xHH.
    points = [re.sub(r"\\x([0-9a-f]{2})", lambda byte: chr(int(byte.group(1), 16)), line)
              for line in listed.splitlines()]
    return [point for point in points if point == folder or point.startswith(folder + "/")]


def loops_seen(folder):
    """The loop devices whose files lie under `folder`, as losetup lists
    them, a file removed since with " (deleted)" after its name."""
    listed = subprocess.run([sbin("losetup"), "--noheadings", "--raw", "--output",
                             "NAME,BACK-FILE"], check=True, capture_output=True, text=True,
                            timeout=60).stdout
    return [line.split(" ", 1)[0] for line in listed.splitlines()
            if " " in line and line.split(" ", 1)[1].startswith(folder + "/")]


def images_under(folder):
    """The volumes' image files under `folder`."""
    return [os.path.join(where, name) for where, _, names in os.walk(folder)
            for name in names if name.endswith(".img")]


def command_lines():
    """Each process's pid and the words of its command line."""
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                yield int(pid), f.read().split(b"\0")
        except (OSError, ValueError):
            continue


def processes_naming(folder):
    """The processes whose command line names a path under `folder`: the
    sshfs daemon and the sftp-server of a run's mount there."""
    return [pid for pid, words in command_lines()
            if any(os.fsencode(folder) + b"/" in word for word in words)]


def watchers_of(folder):
    """The processes that clean up after a run whose folder is under
    `folder`."""
    return [pid for pid, words in command_lines()
            if os.fsencode(CLEAN_UP_AFTER) in words and
            any(word.startswith(os.fsencode(folder) + b"/") for word in words)]


@posix_only("POSIX mounts")
@unittest.skipIf(QEMU, "the volumes' cleanup is the same in every build, and checked natively")
class KilledMidway(Case):
    """A run of the volume tests ended while its volume is mounted, or
    between the loop device's losetup and its mount, by SIGTERM, by SIGKILL
    to its whole process group, as ctest ends a test at its timeout, or with
    its clean-up sent SIGTERM too, leaves nothing behind: no mount, no loop
    device, no folder, as findmnt and losetup -j see it."""

    @staticmethod
    def terminate(pid, folder):
        os.kill(pid, signal.SIGTERM)

    @staticmethod
    def kill_the_group(pid, folder):
        os.killpg(pid, signal.SIGKILL)

    @staticmethod
    def terminate_with_its_clean_up(pid, folder):
        """SIGTERM to every process of the run, and to the one that cleans up
        after it, as at a shutdown."""
        watchers = watchers_of(folder)
        if not watchers:
            raise AssertionError("no process cleans up after the run")
        for watcher in watchers:
            os.kill(watcher, signal.SIGTERM)
        os.killpg(pid, signal.SIGTERM)

    @staticmethod
    def kill_as_ctest_does(pid, folder):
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
        from clean_up_after import clean_up
        btrfs, ntfs = "BtrfsVolume.test_compressed_sizes", "NtfsVolume.test_compressed_folder"
        zfs_case = "ZfsVolume.test_committed_by_a_snapshot"
        sftp = "Untouched.test_an_sftp_server_serves_no_open"

        def mounted(parent):
            return mounts_seen(parent)

        def attached(parent):
            # The loop device attached, its volume not yet mounted.
            return loops_seen(parent) and not mounts_seen(parent)

        cases = [
            (btrfs, mounted, self.kill_as_ctest_does, False),
            (btrfs, mounted, self.terminate, False),
            (btrfs, mounted, self.kill_the_group, False),
            (btrfs, mounted, self.terminate_with_its_clean_up, False),
            (btrfs, attached, self.kill_as_ctest_does, False),
            (ntfs, mounted, self.kill_as_ctest_does, True),
            # Its daemon has left the test's tree, and is stopped too.
            (zfs_case, mounted, self.kill_as_ctest_does, True),
            # Its daemon and its server are the run's: SIGTERM leaves them
            # running, until the mount goes.
            (sftp, mounted, self.terminate, True),
            (sftp, mounted, self.kill_as_ctest_does, True),
        ]
        for test, stage, end, needs_fuse in cases:
            with self.subTest(test=test, stage=stage.__name__, end=end.__name__):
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
                environment = dict(os.environ, TMPDIR=parent)
                if stage is attached:
                    environment[HOLD_BEFORE_MOUNT] = "1"
                if test == sftp:
                    environment[sshfs.HOLD_MOUNTED] = "1"
                command = [sys.executable, RUNNER, "--tool", TOOL, "-k" + test]
                child = subprocess.Popen(command, env=environment, start_new_session=True,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 60
                while not stage(parent) and child.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertTrue(stage(parent), f"the run never came to {stage.__name__}")
                # Each image linked from a folder of this case's own, so that
                # losetup -j still finds a device on it once it is removed.
                links = tempfile.mkdtemp(prefix="images-", dir=WORK)
                self.addCleanup(shutil.rmtree, links)
                for number, image in enumerate(images_under(parent)):
                    os.link(image, os.path.join(links, f"{number}.img"))
                if test != sftp:
                    self.assertNotEqual(os.listdir(links), [])
                end(child.pid, parent)
                child.wait(timeout=60)

                daemon = test.startswith("Zfs")

                def left():
                    devices = [subprocess.run([sbin("losetup"), "-j", os.path.join(links, name)],
                                              check=True, capture_output=True, text=True,
                                              timeout=60).stdout
                               for name in sorted(os.listdir(links))]
                    return (mounts_seen(parent), [d for d in devices if d], os.listdir(parent),
                            daemon and zfs.running(), processes_naming(parent))
                # What cleans up after it works on for a moment.
                deadline = time.monotonic() + 30
                while left() != ([], [], [], False, []) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(left(), ([], [], [], False, []))


if __name__ == "__main__":
    main()
