#!/usr/bin/env python3
"""Touch nothing: a run reaches none of the file's watchers. No inotify
event, no fanotify permission asked, no lease holder signalled, no FUSE
daemon's open or release, no SFTP server's open or read: what `stat` does,
and no more. Each case first sees its watcher hear a reader, so that
silence is an answer."""

import contextlib
import ctypes
import os
import select
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

from harness import *
import progress
import sshfs

LIBC = ctypes.CDLL(None, use_errno=True)


def check(result):
    if result < 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
    return result


def read_by_another(path):
    """Another process opens `path` for reading, without waiting, and
    closes it: what a watcher must hear."""
    progress.run([sys.executable, "-c",
                  "import os, sys\n"
                  "try:\n"
                  "    os.close(os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK))\n"
                  "except BlockingIOError:\n"
                  "    pass\n", path], check=True)


FAN_CLOEXEC, FAN_NONBLOCK, FAN_CLASS_CONTENT, FAN_MARK_ADD, FAN_ALLOW = 0x1, 0x2, 0x4, 0x1, 0x1
FAN_ACCESS, FAN_CLOSE_NOWRITE, FAN_OPEN, FAN_OPEN_PERM = 0x1, 0x10, 0x20, 0x10000


@contextlib.contextmanager
def scanned(path):
    """A fanotify listener marked on `path` for FAN_OPEN_PERM, the open,
    the access and the close, as an on-access scanner marks files: a
    function that runs a command, allowing every open it asks for, and
    gives the masks of the events it raised, each kind on its own, and its
    output and status."""
    LIBC.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64,
                                   ctypes.c_int, ctypes.c_char_p]
    listener = check(LIBC.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                        os.O_RDONLY))

    def heard(command):
        seen = []
        with tempfile.TemporaryFile() as out:
            child = subprocess.Popen(command, cwd=WORK, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=subprocess.STDOUT)
            step = progress.watcher("the command whose opens are answered", [child.pid])
            while True:
                ended = child.poll() is not None
                select.select([listener], [], [], 0.01)
                seen += Untouched.allow_all(listener, FAN_OPEN_PERM, FAN_ALLOW)
                if ended:
                    break
                try:
                    step()
                except progress.NoProgress:
                    progress.stop(child)
                    raise
            out.seek(0)
            return seen, out.read(), child.returncode
    try:
        check(LIBC.fanotify_mark(listener, FAN_MARK_ADD,
                                 FAN_OPEN_PERM | FAN_OPEN | FAN_ACCESS | FAN_CLOSE_NOWRITE,
                                 -100, path))
        yield heard
    finally:
        os.close(listener)


@contextlib.contextmanager
def lease_held(path, kind="write"):
    """A program of its own holding a write lease on `path`, or a read one
    where `kind` says so, as file servers hold them for oplocks and
    delegations: what it answers when asked, how many signals it has had
    and whether it holds the lease."""
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, path, kind],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        def ask():
            holder.stdin.write(b"?\n")
            holder.stdin.flush()
            return holder.stdout.readline().split()
        yield ask
    finally:
        holder.kill()
        progress.wait(holder, "the lease holder, killed")
        holder.stdin.close()
        holder.stdout.close()


@posix_only("Linux's file watchers")
class Untouched(Case):

    def setUp(self):
        require_root_for("watching files on a volume of the case's own")

    @asks_the_kernel
    def test_no_inotify_event(self):
        """An inotify watch for every event on a regular file, a FIFO and a
        device: not one during a run."""
        IN_ALL_EVENTS, IN_NONBLOCK, IN_CLOEXEC = 0xFFF, 0o4000, 0o2000000
        folder = os.path.join(WORK.encode(), b"watched")
        os.mkdir(folder)
        regular = os.path.join(folder, b"regular")
        with open(regular, "wb") as f:
            f.write(b"watched\n")
        fifo = os.path.join(folder, b"fifo")
        os.mkfifo(fifo)
        # A device node of the case's own, of /dev/null's numbers: nobody
        # else opens this inode.
        device = os.path.join(folder, b"device")
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        for path, size in [(regular, 8), (fifo, 0), (device, 0)]:
            with self.subTest(path=os.path.basename(path)):
                watch = check(LIBC.inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
                try:
                    check(LIBC.inotify_add_watch(watch, path, IN_ALL_EVENTS))
                    self.check([path], report(path, size, size), 0)
                    self.assertEqual(self.events(watch), [])
                    read_by_another(path)
                    self.assertNotEqual(self.events(watch), [], "the watch hears nothing")
                finally:
                    os.close(watch)

    @staticmethod
    def events(watch):
        """The masks of the inotify events waiting on `watch`."""
        try:
            data = os.read(watch, 65536)
        except BlockingIOError:
            return []
        masks, at = [], 0
        while at < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            masks.append(mask)
            at += 16 + length
        return masks

    @asks_the_kernel
    def test_no_fanotify_permission_asked(self):
        """A fanotify listener marked for FAN_OPEN_PERM on a tmpfs file, as
        an on-access scanner marks files, is asked nothing during a run,
        and sees no open, access or close."""
        volume = os.path.join(WORK.encode(), mount_tmpfs(self, "tmpfs-scanned"))
        path = os.path.join(volume, b"scanned")
        with open(path, "wb") as f:
            f.write(b"scanned\n")
        with scanned(path) as heard:
            seen, out, status = heard(tool_command([path])[0])
            self.assertEqual((seen, out, status), ([], report(path, 8, 8), 0))
            seen, _, _ = heard([b"cat", path])
            self.assertIn(FAN_OPEN_PERM, seen, "the listener is asked nothing by cat")

    @staticmethod
    def allow_all(listener, permission, allow):
        """Reads every event waiting, allows each permission event, and
        gives the events' masks, each kind of event on its own."""
        masks = []
        while True:
            try:
                data = os.read(listener, 4096)
            except BlockingIOError:
                return masks
            at = 0
            while at < len(data):
                length, _, _, _, mask, fd, _ = struct.unpack_from("IBBHQii", data, at)
                masks += [bit for bit in (1 << n for n in range(32)) if mask & bit]
                if fd >= 0:
                    if mask & permission:
                        os.write(listener, struct.pack("iI", fd, allow))
                    os.close(fd)
                at += length

    @asks_the_kernel
    def test_a_write_lease_holder_is_not_signalled(self):
        """A program holding a write lease on the file, as file servers hold
        them for oplocks and delegations, is not signalled, keeps its
        lease, and the file is described like any other."""
        path = os.path.join(WORK.encode(), make_file(b"leased", b"leased file\n"))
        with lease_held(path) as ask:
            self.assertEqual(ask(), [b"0", b"leased"])
            self.check([path], report(path, 12, 12), 0)
            self.assertEqual(ask(), [b"0", b"leased"])
            read_by_another(path)
            self.assertEqual(ask()[0], b"1", "the holder is not signalled by a reader")

    def test_an_sftp_server_serves_no_open(self):
        """sshfs, whose daemon asks an SFTP server for what it serves: the
        server, which logs every request, is asked during a run for the
        file's attributes and the file system's (lstat, statvfs), and never
        to open it or read it."""
        require_sshfs()
        served = os.path.join(WORK, "served")
        os.mkdir(served)
        with open(os.path.join(served, "served.txt"), "wb") as f:
            f.write(b"a served line\n" * 1000)
        mount = os.path.join(WORK, "sshfs")
        os.mkdir(mount)
        log = os.path.join(WORK, "sftp-server.log")
        with open(log, "wb") as written:
            processes = sshfs.mount(served, mount, written)
        self.addCleanup(sshfs.unmount, mount, processes)
        hold_if_asked()
        path = os.path.join(mount, "served.txt").encode()

        def requests(run):
            """The requests the server served while `run` ran: it logs each
            as it takes it, before its answer ends the call, and then what
            it sent."""
            return [r for r in requests_served(log, run, rb"^debug\d: request \d+: (\w+)")
                    if r != b"sent"]

        told = requests(lambda: self.check([path], report(path, 14000, 14000), 0))
        self.assertIn(b"lstat", told, "the server hears nothing of the run")
        self.assertEqual([r for r in told if r not in (b"lstat", b"stat", b"statvfs")], [],
                         told)
        read = requests(lambda: progress.run(["cat", path], stdout=subprocess.DEVNULL,
                                             check=True))
        self.assertIn(b"open", read, "the server is told nothing of cat")
        self.assertIn(b"read", read, "the server is told nothing of cat")

    def test_a_fuse_daemon_serves_no_open(self):
        """fuse-zip, which decompresses a whole member when it is opened:
        the run asks the daemon only what `test -r` asks (a lookup, the
        attributes and the read check), and never to open, read or release
        the member, nor which file system it is."""
        require_root_for("mounting through FUSE", needs_fuse=True)
        archive = os.path.join(WORK, "packed.zip")
        with zipfile.ZipFile(archive, "w") as packed:
            member = zipfile.ZipInfo("member.txt", (2026, 12, 20, 0, 0, 0))
            member.external_attr = (stat.S_IFREG | 0o644) << 16
            member.compress_type = zipfile.ZIP_DEFLATED
            packed.writestr(member, b"a line of the member\n" * 100000)
        mount = os.path.join(WORK, "fuse-zip")
        os.mkdir(mount)
        # In the foreground, with every request it serves on standard error,
        # written through a descriptor of its own: one shared with the
        # reader would share its offset, and a write could land where the
        # reader had just sought back to.
        log = os.path.join(WORK, "fuse-zip.log")
        with open(log, "wb") as written:
            daemon = subprocess.Popen(["fuse-zip", "-d", "-r", archive, mount],
                                      stdin=subprocess.DEVNULL, stdout=written, stderr=written)
        self.addCleanup(progress.wait, daemon, "fuse-zip ending after its unmount")
        self.addCleanup(progress.run, ["umount", mount])
        progress.until(lambda: os.path.ismount(mount) or daemon.poll() is not None,
                       "fuse-zip mounting its archive", [daemon.pid])
        self.assertTrue(os.path.ismount(mount), "fuse-zip never mounted")
        path = os.path.join(mount, "member.txt").encode()
        os.stat(path)

        told = requests_served(log, lambda: self.check([path], report(path, 2100000, 2100000),
                                                        0))
        self.assertEqual([r for r in told if r not in (b"LOOKUP", b"GETATTR", b"ACCESS")], [],
                         told)
        self.assertLessEqual(len(told), 3, told)
        read = requests_served(log, lambda: progress.run(["cat", path], check=True,
                                                         stdout=subprocess.DEVNULL))
        self.assertIn(b"OPEN", read, "the daemon is told nothing of cat")

    @asks_the_kernel
    def test_a_daemon_hears_only_what_the_kernel_asks(self):
        """A FUSE daemon of the tests' own that asks the kernel to keep
        nothing: a run, as root and as nobody, sends it the lookup, the
        attributes and the read check, which the kernel itself asks, and
        nothing more; only a file of no blocks and a length asks which file
        system it is on, which its figure needs, and a file with no read
        bit that the check grants, which the sysfs rule needs. cat is heard
        opening."""
        log = mount_odd_fs(os.path.join(WORK, "odd-heard"), self.addCleanup)
        kernel = {b"LOOKUP", b"GETATTR", b"ACCESS"}
        for caller, steps in [("root", ()), ("nobody", (as_nobody,))]:
            for name, figure, asked in [(b"plain", 5, kernel),
                                        (b"no-blocks", 0, kernel | {b"STATFS"}),
                                        (b"write-only", 5, kernel | {b"STATFS"})]:
                with self.subTest(caller=caller, name=name):
                    path = os.path.join(WORK.encode(), b"odd-heard", name)
                    size = os.stat(path).st_size
                    command, executable = tool_command([path], tool=tool_for_nobody())

                    def ran():
                        done = progress.run(command, executable=executable, cwd=WORK,
                                            capture_output=True, stdin=subprocess.DEVNULL,
                                            preexec_fn=child_setup(*steps))
                        self.assertEqual((done.stdout, done.stderr, done.returncode),
                                         (report(path, size, figure), b"",
                                          0 if figure == size else 1))
                    told = requests_served(log, ran)
                    self.assertEqual(set(told), asked, told)
        path = os.path.join(WORK, "odd-heard", "plain")
        read = requests_served(log, lambda: progress.run(["cat", path], check=True,
                                                         stdout=subprocess.DEVNULL))
        self.assertIn(b"OPEN", read, "the daemon is told nothing of cat")


# Holds a write lease on argv[1] and answers each line on standard input
# with the SIGIO signals it has had and whether it holds the lease still.
LEASE_HOLDER = r"""
import fcntl, os, signal, sys
signals = []
signal.signal(signal.SIGIO, lambda number, frame: signals.append(number))
fd = os.open(sys.argv[1], os.O_RDONLY)
kind = fcntl.F_RDLCK if sys.argv[2:] == ["read"] else fcntl.F_WRLCK
fcntl.fcntl(fd, fcntl.F_SETLEASE, kind)
for line in sys.stdin:
    held = fcntl.fcntl(fd, fcntl.F_GETLEASE) == kind
    print(len(signals), "leased" if held else "broken", flush=True)
"""


if __name__ == "__main__":
    main()
