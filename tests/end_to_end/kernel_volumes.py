#!/usr/bin/env python3
"""Volumes that Debian's kernels mount and this machine's kernel may not:
f2fs compressing with lz4 and with zstd, whose saving f2fs tells only an
opener, and exFAT through the kernel's own driver. tools/kernels runs them
in Debian's kernels; a kernel without the file system skips them, saying
so."""

import fcntl
import importlib.machinery
import os
import struct
import subprocess
import unittest

from harness import *
import progress
from untouched import (FAN_CLOSE_NOWRITE, FAN_OPEN, FAN_OPEN_PERM, LIBC, Untouched, check,
                       lease_held, read_by_another, scanned)
from writeback import write_back

# The kernel's numbers, as its ABI gives them: f2fs's request for the
# blocks that compression saved a file, _IOR(0xf5, 17, __u64) in the
# encoding that x86, Arm and RISC-V share, and the flag that lsattr shows
# as c (FS_IOC_GETFLAGS and FS_IOC_SETFLAGS, FS_COMPR_FL).
F2FS_IOC_GET_COMPRESS_BLOCKS = 0x8008F511
FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_COMPR_FL = 0x80086601, 0x40086602, 0x4
IN_ALL_EVENTS, IN_NONBLOCK, IN_CLOEXEC = 0xFFF, 0o4000, 0o2000000
IN_OPEN, IN_CLOSE_NOWRITE = 0x20, 0x10

# 1,556,000 bytes of numbered lines, which lz4 and zstd both shrink.
TEXT = b"".join(b"%07d Quindare compares a file's two sizes.\n" % n
                for n in range(40000))[:1556000]


def require_file_system(name):
    """Skips a case on a kernel that does not have `name`, as this
    machine's has no f2fs and no exFAT: Debian's kernels, which
    tools/kernels boots, have both. A module not yet loaded is loaded, as a
    mount would load it. Where the kernel has none the case does not
    apply, whoever runs it: its run is the guests'."""
    def listed():
        with open("/proc/filesystems") as names:
            return name in names.read().split()
    if not listed() and os.geteuid() == 0:
        try:
            progress.run([sbin("modprobe"), "-q", name], capture_output=True)
        except FileNotFoundError:
            pass
    if not listed():
        raise unittest.SkipTest(f"{NOT_APPLICABLE}this kernel has no {name}; tools/kernels "
                                "runs the case in Debian's kernels")
    require_root_for(f"mounting {name}")


def volume_type(path):
    """The file system's type that statfs gives for `path`."""
    done = progress.run(["stat", "-f", "-c", "%t", path], check=True, capture_output=True,
                        text=True)
    return int(done.stdout, 16)


def mounted(case, name, size, make, kind, options=None):
    """A new volume of the class `case`'s own: an image of `size` bytes
    made by the command `make` (the image last), mounted as `kind`, with
    `options`, through a loop device of its own: its mount point. The
    unmount and the detach come when the class's cases are over, or from
    what cleans up after a run."""
    image, point = os.path.join(WORK, name + ".img"), os.path.join(WORK, name)
    with open(image, "wb") as f:
        f.truncate(size)
    progress.run([sbin(make[0])] + make[1:] + [image], check=True, capture_output=True)
    os.mkdir(point)
    loop = progress.run(["losetup", "--find", "--show", image], check=True,
                        capture_output=True, text=True).stdout.strip()
    case.addClassCleanup(detach_loop, loop)
    # -i: the kernel's driver, never a mount helper (exfat-fuse's).
    progress.run(["mount", "-i", "-t", kind] + (["-o", options] if options else []) +
                 [loop, point], check=True, capture_output=True)
    case.addClassCleanup(progress.run, ["umount", point], check=True)
    return point


def saved_blocks(path):
    """The blocks that compression saved the file, as f2fs answers an open
    of it for reading."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        return struct.unpack("Q", fcntl.ioctl(descriptor, F2FS_IOC_GET_COMPRESS_BLOCKS,
                                              bytes(8)))[0]
    finally:
        os.close(descriptor)


def marked_compressed(path):
    descriptor = os.open(path, os.O_RDONLY)
    try:
        flags = struct.unpack("l", fcntl.ioctl(descriptor, FS_IOC_GETFLAGS, bytes(8)))[0]
        return bool(flags & FS_COMPR_FL)
    finally:
        os.close(descriptor)


def inotify_events(path, action):
    """The masks of the inotify events that `action` raises on `path`."""
    watch = check(LIBC.inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    try:
        check(LIBC.inotify_add_watch(watch, path, IN_ALL_EVENTS))
        action()
        return Untouched.events(watch)
    finally:
        os.close(watch)


@asks_the_kernel
@posix_only("Linux's f2fs")
class F2fsVolume(Case):
    """f2fs made with compression, mounted to compress files named *.txt,
    once with lz4 and once with zstd. f2fs counts a compressed cluster at
    its whole length in st_blocks, and tells what compression saved only
    through a descriptor opened for reading: that is the kernel's answer
    here, asked by the case itself."""

    ALGORITHMS = ["lz4", "zstd"]

    @classmethod
    def setUpClass(cls):
        require_file_system("f2fs")
        cls.volumes = {
            algorithm: mounted(cls, "f2fs-" + algorithm, 128 << 20,
                               ["mkfs.f2fs", "-q", "-f", "-O", "extra_attr,compression"], "f2fs",
                               f"compress_algorithm={algorithm},compress_extension=txt")
            for algorithm in cls.ALGORITHMS}

    def write(self, name, content, algorithm="lz4", written_back=True):
        """The file `name` on the volume of `algorithm`, holding `content`,
        written back unless told otherwise: its name under the work
        folder."""
        name = os.path.relpath(os.path.join(self.volumes[algorithm], os.fsdecode(name)),
                               WORK).encode()
        make_file(name, content, written_back=False)
        if written_back:
            write_back(os.path.join(WORK.encode(), name))
        return name

    def expected(self, name):
        """What the kernel says the file takes: its blocks less those that
        compression saved it, in the volume's blocks; and how many were
        saved."""
        path = os.path.join(WORK.encode(), name)
        status, saved = os.stat(path), saved_blocks(path)
        return status.st_blocks * 512 - saved * os.statvfs(path).f_bsize, saved

    def test_compressed_sizes(self):
        """A compressed text file prints its blocks less the saving, with
        either algorithm, for root and for a user who may read it; a file
        not named to be compressed, and one whose compression saves
        nothing, print their length."""
        noise = os.urandom(1 << 20)
        for algorithm in self.ALGORITHMS:
            with self.subTest(algorithm=algorithm):
                name = self.write(b"words.txt", TEXT, algorithm)
                path = os.path.join(WORK.encode(), name)
                self.assertTrue(marked_compressed(path))
                stored, saved = self.expected(name)
                self.assertGreater(saved, 0, "compression saved nothing")
                self.assertLess(stored, len(TEXT) // 2)
                self.check([name], report(name, len(TEXT), stored), 1)
                command, executable = tool_command([name], tool=tool_for_nobody())
                done = progress.run(command, executable=executable, cwd=WORK,
                                    capture_output=True, stdin=subprocess.DEVNULL,
                                    preexec_fn=child_setup(as_nobody))
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (report(name, len(TEXT), stored), b"", 1))
                plain = self.write(b"words.dat", TEXT, algorithm)
                self.assertFalse(marked_compressed(os.path.join(WORK.encode(), plain)))
                self.check([plain], report(plain, len(TEXT), len(TEXT)), 0)
                random = self.write(b"noise.txt", noise, algorithm)
                self.assertEqual(self.expected(random), (len(noise), 0))
                self.check([random], report(random, len(noise), len(noise)), 0)

    def test_before_written_back(self):
        """Data not yet written back is not compressed yet, and saves
        nothing: its blocks answer, as the kernel's own figures say."""
        for attempt in range(30):
            name = self.write(b"unwritten-%d.txt" % attempt, TEXT, written_back=False)
            before = self.expected(name)
            got = run([name])
            if self.expected(name) == before and before[1] == 0:
                break
        else:
            self.fail("every file was written back while it was looked at")
        self.assertEqual(got, (report(name, len(TEXT), min(before[0], len(TEXT))), b"",
                               0 if before[0] >= len(TEXT) else 1))

    def test_what_watchers_hear(self):
        """A file that is not compressed is never opened: an inotify watch
        and a fanotify listener hear nothing of a run, where a reader's
        open is heard. The compressed file is opened for reading and closed
        unread: the watch hears OPEN and CLOSE_NOWRITE, and the listener is
        asked to permit the open and hears it and the close."""
        compressed = os.path.join(WORK.encode(), self.write(b"watched.txt", TEXT))
        plain = os.path.join(WORK.encode(), self.write(b"watched.dat", TEXT))
        stored = self.expected(compressed)[0]
        self.assertEqual(inotify_events(plain, lambda: self.check(
            [plain], report(plain, len(TEXT), len(TEXT)), 0)), [])
        self.assertNotEqual(inotify_events(plain, lambda: read_by_another(plain)), [])
        with scanned(plain) as heard:
            self.assertEqual(heard(tool_command([plain])[0]),
                             ([], report(plain, len(TEXT), len(TEXT)), 0))
            self.assertIn(FAN_OPEN_PERM, heard([b"cat", plain])[0])
        self.assertEqual(inotify_events(compressed, lambda: self.check(
            [compressed], report(compressed, len(TEXT), stored), 1)), [IN_OPEN, IN_CLOSE_NOWRITE])
        # The open and the close may come as one event of both kinds.
        with scanned(compressed) as heard:
            seen, out, status = heard(tool_command([compressed])[0])
        self.assertEqual((sorted(seen), out, status),
                         ([FAN_CLOSE_NOWRITE, FAN_OPEN, FAN_OPEN_PERM],
                          report(compressed, len(TEXT), stored), 1))

    def test_a_lease_holder(self):
        """A write lease on a compressed file, as a file server holds one
        for an oplock or a delegation, would be broken by an open for
        reading, even one that does not wait, which is then refused: such
        a file, as /proc/locks lists it, is not opened, its holder is not
        signalled, and its blocks answer. A read lease is not broken by
        it, and its file is opened and asked; a file that is not
        compressed is opened under neither."""
        for name, kind, compressed in [(b"leased.dat", "write", False),
                                       (b"leased.txt", "write", False),
                                       (b"read-leased.txt", "read", True)]:
            with self.subTest(name=name):
                path = os.path.join(WORK.encode(), self.write(name, TEXT))
                stored = self.expected(path)[0] if compressed else len(TEXT)
                self.assertGreaterEqual(os.stat(path).st_blocks * 512, len(TEXT))
                with lease_held(path, kind) as ask:
                    self.assertEqual(ask(), [b"0", b"leased"])
                    self.check([path], report(path, len(TEXT), stored), int(compressed))
                    self.assertEqual(ask(), [b"0", b"leased"])
                    if not compressed:
                        read_by_another(path)
                        self.assertEqual(ask()[0], b"1", "the holder is not signalled by a reader")

    @unittest.skipUnless(OPTIONS.system_calls, "the static build run natively counts its calls")
    def test_system_calls(self):
        """A file that is not compressed costs the calls of any other; the
        compressed one, a look at its file system, the reading of
        /proc/locks, the open, its check, the request and the close."""
        plain = self.write(b"counted.dat", TEXT)
        compressed = self.write(b"counted.txt", TEXT)
        job = ["openat", "statx", "faccessat2", "write", "exit_group"]
        self.assertEqual(system_calls(plain)[-len(job):], job)
        calls = traced_calls([compressed])
        # /proc/locks is read to its end, in as many reads as it takes.
        names = [call.split("(", 1)[0] for call in calls]
        names = [name for i, name in enumerate(names) if name != "read" or names[i - 1] != "read"]
        job = ["openat", "statx", "faccessat2", "fstatfs", "openat", "read", "close", "openat",
               "fstat", "ioctl", "close", "write", "exit_group"]
        self.assertEqual(names[-len(job):], job)
        self.assertIn('"/proc/locks"', [call for call in calls if call.startswith("openat(")][1])
        # The file itself, through the look's descriptor, for reading alone.
        opened = [call for call in calls if call.startswith("openat(")][-1]
        flags = set(opened.split(", ")[2].split(")")[0].split("|"))
        self.assertEqual(flags - {"O_LARGEFILE"},
                         {"O_RDONLY", "O_NOCTTY", "O_NONBLOCK", "O_CLOEXEC"}, opened)
        self.assertIn('"/proc/self/fd/', opened)


@asks_the_kernel
@posix_only("Linux's exFAT driver")
class ExfatVolume(Case):
    """exFAT through the kernel's own driver, which keeps no holes."""

    def test_a_sparse_file_takes_its_length(self):
        require_file_system("exfat")
        point = mounted(type(self), "exfat", 32 << 20, ["mkfs.exfat"], "exfat")
        self.assertEqual(volume_type(point), 0x2011BAB0)
        name = os.path.relpath(os.path.join(point, "sparse"), WORK).encode()
        make_file(name, b"four", size=10 << 20)
        blocks = os.stat(os.path.join(WORK.encode(), name)).st_blocks * 512
        self.assertGreaterEqual(blocks, 10 << 20)
        self.check([name], report(name, 10 << 20, 10 << 20), 0)


def file_systems_tool():
    """tools/file-systems, whose four files and cells the table's rows in
    Debian's kernels share with the machine's."""
    path = os.path.join(HERE, "..", "..", "tools", "file-systems")
    return importlib.machinery.SourceFileLoader("file_systems", path).load_module()


# The table of the rows measured in Debian's kernels, in doc/file-systems.md.
KERNEL_TABLE = ("| file system, in Debian's kernel | log, 2,097,222 bytes | random, 1 MiB "
                "| sparse, 64 MiB | 100 bytes | why |")


@asks_the_kernel
@posix_only("Linux's f2fs and exFAT")
class KernelTable(Case):
    """The rows of doc/file-systems.md's table that only Debian's kernels
    make, measured in the kernel that runs the case, with the table's own
    four files and cells: f2fs compressing every file of a folder marked
    compressed, with lz4 and with zstd, written back, and exFAT through
    the kernel's driver. Each row is named by the kernel's version, and
    every row of this kernel's version must be made."""

    def test_rows(self):
        require_file_system("f2fs")
        require_file_system("exfat")
        table = file_systems_tool()
        kernel = "Linux " + ".".join(os.uname().release.split(".")[:2])
        tool = [TOOL.decode()]
        rows = {}
        for algorithm in ["lz4", "zstd"]:
            point = mounted(type(self), "table-f2fs-" + algorithm, 256 << 20,
                            ["mkfs.f2fs", "-q", "-f", "-O", "extra_attr,compression"], "f2fs",
                            "compress_algorithm=" + algorithm)
            folder = os.path.join(point, "packed")
            os.mkdir(folder)
            descriptor = os.open(folder, os.O_RDONLY)
            try:
                flags = struct.unpack("l", fcntl.ioctl(descriptor, FS_IOC_GETFLAGS, bytes(8)))[0]
                fcntl.ioctl(descriptor, FS_IOC_SETFLAGS, struct.pack("l", flags | FS_COMPR_FL))
            finally:
                os.close(descriptor)
            table.make_files(folder)
            write_back(folder)
            rows[f"f2fs `compress_algorithm={algorithm}`, {kernel}"] = table.measure(tool, folder)
        point = mounted(type(self), "table-exfat", 96 << 20, ["mkfs.exfat"], "exfat")
        rows[f"exFAT through the kernel's driver, {kernel}"] = table.measure(
            tool, table.make_files(point))
        written = {name: cells for name, cells in table.written_table(
            os.path.join(HERE, "..", "..", "doc", "file-systems.md"), KERNEL_TABLE).items()
            if name.endswith(", " + kernel)}
        shown = "\n".join(f"| {name} | " + " | ".join(cells) + " |" for name, cells in rows.items())
        self.assertEqual(sorted(written), sorted(rows), "measured:\n" + shown)
        for name, cells in rows.items():
            self.assertTrue(all(table.agrees(w, c) for w, c in zip(written[name], cells)),
                            f"{name}: the table says {written[name][:4]}, measured {cells}")


if __name__ == "__main__":
    main()
