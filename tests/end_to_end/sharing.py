#!/usr/bin/env python3
"""Runs that share the machine: the zfs-fuse daemon that serves the
machine's pools, as Debian's service starts one, and its pools are as they
were once the ZFS cases have run, each with a daemon in a namespace of its
own."""

import fcntl
import os
import re
import subprocess
import sys

from harness import *
import progress
import zfs

# Where the machine's daemon and its commands meet, and what it imports
# every pool of when it starts.
MACHINE_SOCKET = "/run/zfs/zfs_socket"
MACHINE_CACHE = "/var/lib/zfs/zpool.cache"


def cached():
    """The machine's pool cache, byte for byte, or None where it has none."""
    try:
        with open(MACHINE_CACHE, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def restore(path, content):
    if content is None:
        if os.path.exists(path):
            os.unlink(path)
        return
    with open(path, "wb") as f:
        f.write(content)


def cached_images():
    """The files of the pools that the machine's cache lists: in its packed
    list (XDR), each vdev's "path", a string (type 9) of one element, its
    length and then its bytes."""
    found = []
    data = cached() or b""
    for pair in re.finditer(rb"\0\0\0\x04path\0\0\0\x09\0\0\0\x01(.{4})", data, re.S):
        length = int.from_bytes(pair.group(1), "big")
        found.append(os.fsdecode(data[pair.end():pair.end() + length]))
    return found


def machine_state():
    """What the machine's daemon serves, as its commands tell it: each pool's
    name, id and health, each dataset's and snapshot's name and mount point,
    and its pool cache, byte for byte."""
    listed = [progress.run([zfs.command(name)] + args, capture_output=True, text=True)
              for name, args in [("zpool", ["list", "-H", "-o", "name,guid,health"]),
                                 ("zfs", ["list", "-H", "-t", "all", "-o", "name,mountpoint"])]]
    return [(done.returncode, done.stdout, done.stderr) for done in listed] + [cached()]


@posix_only("a zfs-fuse daemon of the machine's")
@natively_only
@in_the_uncapped_run
class MachineDaemon(Case):
    """The machine's daemon: the one that serves it already, or else one
    started as its service starts it, outside any namespace, with a pool
    of its own and a file in it."""

    def test_left_as_it_was(self):
        require_root_for("a zfs-fuse daemon as the machine's", needs_fuse=True)
        reason = zfs.unavailable()
        if reason:
            skip_or_fail(reason)
        # Two runs' daemons as the machine's would meet at its socket, so
        # each waits for the other's to go.
        lock = os.open(os.path.dirname(MACHINE_CACHE), os.O_RDONLY)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        data = None
        if not zfs.answers(MACHINE_SOCKET):
            data = self.start_as_the_machine()
        daemons = zfs.machine_daemons()
        before = machine_state()
        if data:
            self.assertIn("quindare-machine\t", before[0][1])
        done = progress.run([sys.executable, RUNNER, "--tool", TOOL, "ZfsVolume"],
                            stdin=subprocess.DEVNULL, capture_output=True)
        said = done.stderr.decode(errors="replace")
        self.assertEqual(done.returncode, 0, said)
        self.assertNotIn("skipped", said)
        self.assertEqual(machine_state(), before)
        self.assertEqual(zfs.machine_daemons(), daemons)
        if data:
            with open(data, "rb") as f:
                self.assertEqual(f.read(), b"the machine's own file\n")

    def start_as_the_machine(self):
        """Starts a daemon as the machine's service would, with a pool in an
        image file and a dataset mounted here holding a file: that file."""
        # Such a daemon imports every pool the cache lists, which would not
        # be this test's to touch; one whose image has gone, as a run killed
        # before it destroyed its pool leaves it, it finds unavailable.
        found = [image for image in cached_images() if os.path.exists(image)]
        if found:
            skip_or_fail(f"no daemon serves this machine, and its pool cache {MACHINE_CACHE} "
                         f"lists pools on {', '.join(found)}, which a daemon started as its "
                         "own would import")
        folder = os.path.join(WORK, "machine")
        os.mkdir(folder)
        # The cache as it was once the daemon has gone: destroying its last
        # pool removes it, and one of unavailable pools is rewritten.
        self.addCleanup(restore, MACHINE_CACHE, cached())
        self.addCleanup(zfs.stop, folder)
        started = progress.run([zfs.command("zfs-fuse"), "--pidfile",
                                os.path.join(folder, zfs.PID_FILE), "--no-kstat-mount"],
                               stdin=subprocess.DEVNULL, capture_output=True,
                               env=dict(os.environ, **{zfs.RUN: folder}))
        if started.returncode != 0:
            skip_or_fail(f"zfs-fuse, started as the machine's, ended in {started.returncode}: "
                         f"{started.stderr.decode(errors='replace').strip()}")
        progress.until(lambda: zfs.answers(MACHINE_SOCKET), "the machine's socket answering",
                       moved=lambda: progress.activity(zfs.daemons_under(folder)))
        image = os.path.join(folder, "pool.img")
        with open(image, "wb") as f:
            f.truncate(128 << 20)
        zfs.run("zpool", "create", "-m", "none", "quindare-machine", image)
        zfs.run("zfs", "create", "-o", "mountpoint=" + os.path.join(folder, "data"),
                "quindare-machine/data")
        data = os.path.join(folder, "data", "file")
        with open(data, "wb") as f:
            f.write(b"the machine's own file\n")
        zfs.run("zfs", "snapshot", "quindare-machine/data@kept")
        return data


if __name__ == "__main__":
    main()
