#!/usr/bin/env python3
"""Leaves nothing of FOLDER behind once the process that started it has
ended, however it ended: waits until its standard input, a pipe whose other
end only that process holds, reaches its end, then unmounts whatever is
mounted under FOLDER, detaches the loop devices on its files, and removes it.
Every zfs-fuse daemon that a test under FOLDER started, however deep its
pid file lies, is stopped first, and with it its namespace.

The end-to-end tests mount volumes in image files under a folder of their
own. ctest ends a test at its timeout by stopping the test's process,
killing every process below it, then killing it, all with SIGKILL, and no
cleanup in those processes survives that. So this one leaves the tree it
was started in: it forks, and the first process ends at once, once the
second runs; that one, no longer below the test, runs in a session of its
own and ignores the signals that a terminal or a kill of the group sends,
so that it is still there when it is needed.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

import progress
import zfs


def mount_table():
    """Each mount's point and file system type, as /proc/self/mountinfo
    has them."""
    found = []
    with open("/proc/self/mountinfo", errors="surrogateescape") as table:
        for line in table:
            # The table escapes a space, a tab, a newline or a backslash in a
            # path as three octal digits.
            point = re.sub(r"\\([0-7]{3})", lambda digits: chr(int(digits.group(1), 8)),
                           line.split()[4])
            found.append((point, line.split(" - ", 1)[1].split()[0]))
    return found


def mounts_under(folder, kind=None):
    """The mount points at or under `folder`, deepest first; only those of
    file system type `kind`, when given."""
    found = [point for point, its_kind in mount_table()
             if (point == folder or point.startswith(folder + "/")) and kind in (None, its_kind)]
    return sorted(found, key=len, reverse=True)


def remove_own_cgroups(folder):
    """Removes the cgroup named after `folder` on each cgroup2 mount under
    it, which a test makes there: the hierarchy outlives the mount."""
    for point in mounts_under(folder, "cgroup2"):
        try:
            os.rmdir(os.path.join(point, os.path.basename(folder)))
        except OSError:
            pass


def loops_under(folder):
    """The loop devices whose backing files are under `folder`."""
    found = []
    try:
        names = os.listdir("/sys/block")
    except OSError:
        return found
    for name in names:
        try:
            with open(f"/sys/block/{name}/loop/backing_file", errors="surrogateescape") as f:
                backing = f.read().rstrip("\n")
        except OSError:
            continue
        if backing.startswith(folder + "/"):
            found.append("/dev/" + name)
    return found


def unmount(point):
    """Unmounts `point`; a program still at work in it (the tool, compsize, a
    writer the test started) is given a few seconds, then it is detached
    lazily, to go once the last of them has let go. That limit stays on
    the clock: it fails nothing, since the lazy detach loses nothing and
    the folder is removed only once no mount is left under it."""
    for _ in range(50):
        if progress.run(["umount", point], capture_output=True).returncode == 0:
            return
        if point not in mounts_under(point):
            return
        time.sleep(0.1)
    progress.run(["umount", "--lazy", point], capture_output=True)


def command_lines():
    """Each process's pid and the words of its command line."""
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                yield int(pid), f.read().split(b"\0")
        except (OSError, ValueError):
            continue


def stopped(pid):
    """Whether the process is stopped, as a signal or a tracer stops it."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rpartition(b")")[2].split()[0] in (b"T", b"t")
    except (OSError, IndexError):
        return False


def resume_stopped(folder):
    """Lets go every stopped process whose command line names a path under
    `folder`: a case holds its sshfs server (started in the run's folder)
    stopped for a moment, and a run ended then would leave the server
    stopped for good once its mount is gone."""
    for pid, words in command_lines():
        if any(os.fsencode(folder) + b"/" in word for word in words) and stopped(pid):
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass


def clean_up(folder):
    """Unmounts, detaches and removes everything of `folder`: True when
    nothing is left. A mount that a command of the ended test was still
    making can appear after a first look, so it looks until a look finds
    nothing, a few times: a bound on looks, not on time, each after the
    unmounts and detaches it asked for have ended."""
    folder = os.path.abspath(folder)
    zfs.stop(folder)
    resume_stopped(folder)
    remove_own_cgroups(folder)
    for _ in range(20):
        points, loops = mounts_under(folder), loops_under(folder)
        if not points and not loops:
            break
        for point in points:
            unmount(point)
        for loop in loops_under(folder):
            progress.run(["losetup", "--detach", loop], capture_output=True)
        time.sleep(0.2)
    if mounts_under(folder):
        # Removing the folder now would remove what the volume holds.
        print(f"clean_up_after: {folder} is still mounted, left as it is", file=sys.stderr)
        return False
    shutil.rmtree(folder, ignore_errors=True)
    return not os.path.exists(folder) and not loops_under(folder)


def watch(folder):
    """Starts the process that leaves nothing of `folder` behind once the
    caller has ended, even by SIGKILL, which ctest sends at a test's timeout
    to it and to every process below it, and which no cleanup there
    survives. That process leaves the tree before the caller goes on, and
    waits for the end of a pipe whose other end only the caller holds, kept
    open until it ends: the one returned."""
    read_end, write_end = os.pipe()
    progress.run([sys.executable, os.path.abspath(__file__), folder], stdin=read_end,
                 stdout=subprocess.DEVNULL, check=True)
    os.close(read_end)
    return write_end


def main():
    for name in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGPIPE):
        signal.signal(name, signal.SIG_IGN)
    folder = sys.argv[1]
    # A session of its own before the first process ends, which is when the
    # test goes on.
    os.setsid()
    if os.fork() != 0:
        os._exit(0)
    while os.read(0, 4096):
        pass
    sys.exit(0 if clean_up(folder) else 1)


if __name__ == "__main__":
    main()
