#!/usr/bin/env python3
"""Real volumes: NTFS through ntfs-3g, btrfs on a loop device, and ZFS
through zfs-fuse."""

import fcntl
import os
import re
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest

from harness import *
import sshfs
import progress
import zfs
from writeback import *


@posix_only("an NTFS volume mounted here")
class NtfsVolume(Case):
    """A real NTFS volume in an image file, mounted through FUSE with
    compression on, and a folder marked compressed, as Windows marks it."""

    COMPRESSED = 0x800  # FILE_ATTRIBUTE_COMPRESSED

    def mount(self):
        require_root_for("mounting through FUSE", needs_fuse=True)
        image = os.path.join(WORK, "ntfs.img")
        mount = os.path.join(WORK, "ntfs")
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        progress.run([sbin("mkntfs"), "--force", "--fast", "--quiet", image],
                     check=True, capture_output=True)
        os.mkdir(mount)
        progress.run(["ntfs-3g", "-o", "compression", image, mount],
                     check=True, capture_output=True)
        self.addCleanup(progress.run, ["umount", mount], check=True)
        hold_if_asked()
        return "ntfs"

    def test_compressed_folder(self):
        volume = self.mount()
        packed = os.path.join(WORK, volume, "packed")
        os.mkdir(packed)
        attributes = int.from_bytes(os.getxattr(packed, "system.ntfs_attrib_be"), "big")
        os.setxattr(packed, "system.ntfs_attrib_be",
                    (attributes | self.COMPRESSED).to_bytes(4, "big"))
        text = b"Quindare compares a file's two sizes. " * 8000
        compressed = make_file(volume.encode() + b"/packed/words.txt", text)
        plain = make_file(volume.encode() + b"/words.txt", text)
        stored = os.stat(os.path.join(WORK.encode(), compressed)).st_blocks * 512
        self.assertLess(stored, len(text) // 2)
        self.check([compressed], report(compressed, len(text), stored), 1)
        self.check([plain], report(plain, len(text), len(text)), 0)


# Measured: qemu-user answers BTRFS_IOC_TREE_SEARCH with ENOSYS, so a build
# run under it always falls back on the blocks rule there.
SEARCH_UNDER_QEMU = "qemu-user does not carry the btrfs tree search (ENOSYS)"


@asks_the_kernel
@posix_only("a btrfs volume mounted here")
class BtrfsVolume(Case):
    """A real btrfs volume on a loop device, compressing with zstd unless a
    file asks for another algorithm. btrfs-compsize tells the bytes that a
    file's compressed extents take on disk."""

    @classmethod
    def setUpClass(cls):
        require_root_for("mounting a btrfs image")
        cls.image = os.path.join(WORK, "btrfs.img")
        cls.mount = os.path.join(WORK, "btrfs")
        with open(cls.image, "wb") as f:
            f.truncate(1 << 30)
        progress.run([sbin("mkfs.btrfs"), "-q", "-f", cls.image], check=True,
                     capture_output=True)
        os.mkdir(cls.mount)
        cls.loop = mount_on_loop(cls.image, cls.mount, "compress=zstd")

    @classmethod
    def tearDownClass(cls):
        progress.run(["umount", cls.mount], check=True)
        detach_loop(cls.loop)

    def path(self, name):
        return os.path.join(self.mount, name)

    def write(self, name, content, algorithm=None, sync=True):
        path = self.path(name)
        open(path, "wb").close()
        if algorithm:
            progress.run([sbin("btrfs"), "property", "set", path, "compression", algorithm],
                         check=True, capture_output=True)
        with open(path, "r+b") as f:
            for offset, data in content:
                f.seek(offset)
                f.write(data)
        if sync:
            write_back(self.mount)
        return path

    def compsize(self, path):
        """What btrfs-compsize says of the file's data: for TOTAL and each
        kind (none, zstd, ...), its disk usage, uncompressed and referenced
        bytes; and the references to extents, one for each extent item but
        inline ones."""
        out = progress.run([sbin("compsize"), "-b", path], check=True, capture_output=True,
                           text=True).stdout
        rows = {words[0]: tuple(int(word) for word in words[2:5])
                for words in (line.split() for line in out.splitlines())
                if len(words) == 5 and words[1].endswith("%")}
        return rows, int(re.search(r"regular extents \((\d+) refs\)", out).group(1))

    def on_disk(self, path):
        return self.compsize(path)[0]["TOTAL"][0]

    def runs(self, path, logical, stored):
        name = os.path.relpath(path, WORK).encode()
        self.check([name], report(name, logical, stored), 0 if logical == stored else 1)

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_compressed_sizes(self):
        log = b"".join(b"line %d of a log that compresses well\n" % i for i in range(30000))
        noise = os.urandom(1 << 20)
        files = [
            ("zstd", [(0, log)], "zstd"),
            ("zlib", [(0, log)], "zlib"),
            ("lzo", [(0, log)], "lzo"),
            ("tiny-inline", [(0, b"a" * 100)], None),
            ("with-holes", [(0, log), (8 << 20, log), ((16 << 20) - 1, b"\0")], None),
        ]
        for name, content, algorithm in files:
            with self.subTest(name=name):
                path = self.write(name, content, algorithm)
                stored = self.on_disk(path)
                self.assertLess(stored, os.path.getsize(path) // 4)
                self.runs(path, os.path.getsize(path), stored)
        with self.subTest(name="incompressible"):
            path = self.write("noise", [(0, noise)])
            self.runs(path, len(noise), len(noise))
        with self.subTest(name="empty"):
            self.runs(self.write("empty", []), 0, 0)
        with self.subTest(name="sparse over 4 GiB"):
            path = self.write("sparse", [(GIB4 + 4, b"x")])
            self.runs(path, GIB4 + 5, os.stat(path).st_blocks * 512)
        with self.subTest(name="hole punched into an uncompressed extent"):
            # du shows the hole; the extent stays on disk, and the figure is
            # capped at the length.
            path = self.write("punched", [(0, noise)])
            progress.run(["fallocate", "--punch-hole", "--offset", str(256 << 10),
                          "--length", str(256 << 10), path], check=True)
            write_back(self.mount)
            self.assertEqual(os.stat(path).st_blocks * 512, 768 << 10)
            self.runs(path, len(noise), min(self.on_disk(path), len(noise)))

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_where_statx_is_refused(self):
        """A kernel before 4.11 has no statx, so nothing says whether the
        file system can compress: btrfs is asked, and searched, all the
        same."""
        log = b"".join(b"line %d of a log that statx never saw\n" % i for i in range(30000))
        path = self.write("statx-refused", [(0, log)])
        stored = self.on_disk(path)
        self.assertLess(stored, len(log) // 4)
        name = os.path.relpath(path, WORK).encode()
        done = progress.run(with_errors(["statx"], "ENOSYS", tool_command([name])[0]),
                            cwd=WORK, stdin=subprocess.DEVNULL, capture_output=True,
                            env=TRACED_ENVIRONMENT)
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (report(name, len(log), stored), b"", 1))

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_what_stays_on_disk(self):
        """btrfs frees an extent only once nothing refers to any of it: a hole
        punched in one, or a part of it overwritten, leaves it on disk whole,
        compressed or not, and an extent the file refers to twice takes its
        room once. On compressed text followed by random data, each figure is
        compsize's disk usage of the file."""
        # Whole blocks, and so whole blocks punched or cloned: a part of a
        # block is written anew, zeroed or kept, and takes a block of its own.
        log = b"".join(b"line %d of text before the noise\n" % i for i in range(20000))
        log = log[:len(log) // 4096 * 4096]
        noise = os.urandom(1 << 20)
        inside = len(log) + 25 * 4096  # well inside the noise

        def punch(path):
            progress.run(["fallocate", "--punch-hole", "--offset", str(inside),
                          "--length", str(122 * 4096), path], check=True)

        def overwrite(path):
            with open(path, "r+b") as f:
                f.seek(inside)
                f.write(os.urandom(500000))

        def clone(path):
            # The first 128 KiB, one compressed extent, once more at the end.
            ficlonerange = 0x4020940D
            descriptor = os.open(path, os.O_RDWR)
            try:
                fcntl.ioctl(descriptor, ficlonerange, struct.pack(
                    "qQQQ", descriptor, 0, 128 << 10, os.fstat(descriptor).st_size))
            finally:
                os.close(descriptor)

        # Whether the change left what the case is about, by compsize's rows:
        # uncompressed extents on disk beyond what the file still refers to,
        # or compressed ones referred to beyond their own length. Under load,
        # writeback may cut the noise into several extents, of which the
        # hole or the overwrite can free some whole, but never all of those
        # that reach across its edges.
        kept_unreferenced = lambda rows: rows["none"][0] > rows["none"][2]
        referred_twice = lambda rows: rows["zstd"][2] > rows["zstd"][1]
        cases = [
            ("hole punched in uncompressed data", punch, kept_unreferenced),
            ("uncompressed data partly overwritten", overwrite, kept_unreferenced),
            ("compressed data referred to twice", clone, referred_twice),
        ]
        for name, change, shows in cases:
            with self.subTest(name=name):
                path = self.write(name.replace(" ", "-"), [(0, log), (len(log), noise)])
                change(path)
                write_back(self.mount)
                rows = self.compsize(path)[0]
                self.assertTrue(shows(rows), rows)
                length = os.path.getsize(path)
                self.runs(path, length, min(rows["TOTAL"][0], length))

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_standard_input_closed(self):
        """Started with standard input closed, the tool's file gets descriptor
        0, and its tree is searched through that descriptor all the same."""
        log = b"".join(b"line %d read through descriptor 0\n" % i for i in range(30000))
        path = self.write("descriptor-0", [(0, log)])
        name = os.path.relpath(path, WORK).encode()
        command, executable = tool_command([name])
        done = progress.run(command, executable=executable, cwd=WORK, capture_output=True,
                            stdin=subprocess.DEVNULL,
                            preexec_fn=child_setup(lambda: os.close(0)))
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (report(name, len(log), self.on_disk(path)), b"", 1))
        if OPTIONS.system_calls:
            # strace writes to standard error, and opens nothing of its own.
            traced = progress.run([strace(), b"-qq", b"-e", b"trace=openat", TOOL, name],
                                  cwd=WORK, stdin=subprocess.DEVNULL, capture_output=True,
                                  preexec_fn=lambda: os.close(0))
            self.assertRegex(traced.stderr, rb'openat\(AT_FDCWD, "' + re.escape(name) +
                             rb'", [^)]*\) = 0\n')

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_shared_extents(self):
        log = b"".join(b"shared line %d, compressed once\n" % i for i in range(30000))
        original = self.write("original", [(0, log)])
        stored = self.on_disk(original)
        copy = self.path("reflinked")
        progress.run(["cp", "--reflink=always", original, copy], check=True)
        volume = self.path("volume")
        progress.run([sbin("btrfs"), "subvolume", "create", volume], check=True,
                     capture_output=True)
        # Written on its own, under load it may take a block more or less.
        inner = self.write("volume/inner", [(0, log)])
        stored_inner = self.on_disk(inner)
        snapshot = self.path("snapshot")
        progress.run([sbin("btrfs"), "subvolume", "snapshot", "-r", volume, snapshot],
                     check=True, capture_output=True)
        for path, shared in [(original, stored), (copy, stored), (inner, stored_inner),
                             (os.path.join(snapshot, "inner"), stored_inner)]:
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(self.on_disk(path), shared)
                self.runs(path, len(log), shared)

    def test_before_written_back(self):
        """Data not yet written back has no extents in the tree: the blocks
        rule gives the length, status 0. After the volume's sync, the
        extents' figure. A run counts as before writeback only when its
        file waited for writeback throughout (writeback.before_writeback):
        should a sync elsewhere on the machine come between, a new file is
        tried.

        A sync can come at any moment, and the tool's start alone, under
        qemu-user, takes longer than the 10 ms between the syncs of a
        machine that syncs often: so the file is written only once the
        tool has started and waits, in the lookup of a folder of an sshfs
        mount whose server is stopped, on the path to it, and the server
        goes on once it is written. The path to the file runs through that
        folder and back out of it (sshfs/hold-N/../..): from its data to
        the tool's end, only the rest of the lookup and the tool's look."""
        require_sshfs()
        served, point = os.path.join(WORK, "holding"), os.path.join(WORK, "holding-sshfs")
        for folder in (served, point):
            os.mkdir(folder)
        server, client = sshfs.mount(served, point, subprocess.DEVNULL)
        self.addCleanup(sshfs.unmount, point, (server, client))
        # Before the unmount, which the server must answer.
        self.addCleanup(os.kill, server.pid, signal.SIGCONT)
        log = b"".join(b"waiting line %d, not yet on disk\n" % i for i in range(30000))
        held = {}

        def write(attempt):
            os.mkdir(os.path.join(served, f"hold-{attempt}"))
            name = os.path.relpath(point, WORK).encode() + b"/hold-%d/../../" % attempt + \
                os.path.relpath(self.path(f"waiting-{attempt}"), WORK).encode()
            os.kill(server.pid, signal.SIGSTOP)
            command, executable = tool_command([name])
            held.update(name=name, out=tempfile.TemporaryFile(), err=tempfile.TemporaryFile())
            held["tool"] = subprocess.Popen(command, executable=executable, cwd=WORK,
                                            stdin=subprocess.DEVNULL, stdout=held["out"],
                                            stderr=held["err"], preexec_fn=child_setup())
            # The server goes on only where the wait failed: a second look
            # at the tool's wait channel, once the first saw it held, may
            # catch it between two reads of it, and the server let go then
            # would let the tool look before the file is written.
            try:
                progress.until(lambda: waiting_for(held["tool"].pid) == "request_wait_answer" or
                               held["tool"].poll() is not None,
                               "the tool coming to wait for the stopped sshfs server",
                               [held["tool"].pid])
            except BaseException:
                os.kill(server.pid, signal.SIGCONT)
                raise
            if held["tool"].poll() is not None:
                os.kill(server.pid, signal.SIGCONT)
                raise AssertionError("the tool never waited for the stopped sshfs server")
            hold_if_asked(HOLD_SERVER_STOPPED)
            return self.write(f"waiting-{attempt}", [(0, log)], sync=False)

        def look(path):
            os.kill(server.pid, signal.SIGCONT)
            status = progress.wait(held["tool"], "the tool, its sshfs server let go")
            with held["out"] as out, held["err"] as err:
                out.seek(0)
                err.seek(0)
                return held["name"], out.read(), err.read(), status

        name, out, err, status = before_writeback(write, look)[0]
        path = os.path.join(WORK.encode(), name)
        self.assertEqual((out, err, status), (report(name, len(log), len(log)), b"", 0))
        write_back(self.mount)
        self.assertTrue(none_delayed(path))
        # Under qemu-user the search is refused, and the blocks rule holds.
        self.runs(os.fsdecode(path), len(log), len(log) if QEMU else self.on_disk(path))

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_many_extents(self):
        """100,000 extent items, more than one search returns: a compressed
        extent cloned 50,000 times between 50,000 clones of an uncompressed
        block, each extent counted once."""
        chunk = 128 << 10
        packed = self.write("packed", [(0, (b"compressible " * (chunk // 13 + 1))[:chunk])])
        plain = self.write("plain", [(0, os.urandom(4096))])
        many = self.path("many")
        ficlonerange = 0x4020940D
        source = {0: os.open(packed, os.O_RDONLY), 1: os.open(plain, os.O_RDONLY)}
        target = os.open(many, os.O_WRONLY | os.O_CREAT)
        try:
            for i in range(100000):
                length = chunk if i % 2 == 0 else 4096
                fcntl.ioctl(target, ficlonerange,
                            struct.pack("qQQQ", source[i % 2], 0, length, i * chunk))
        finally:
            for fd in [target, *source.values()]:
                os.close(fd)
        write_back(self.mount)
        expected = self.on_disk(packed) + self.on_disk(plain)
        self.assertEqual(self.on_disk(many), expected)
        self.runs(many, 99999 * chunk + 4096, expected)
        if OPTIONS.system_calls:
            # Each item a 32-byte header and 53 bytes, as many as fill 64 KiB
            # to a search, and one more search that finds nothing. Under
            # load, writeback may cut `packed` in two, and each clone then
            # takes two items: 150,000 in all, the 196 searches seen then.
            items = self.compsize(many)[1]
            self.assertGreaterEqual(items, 100000)
            most = items * 85 // (65536 - 85) + 2
            searches = system_calls(os.path.relpath(many, WORK).encode()).count("ioctl")
            self.assertLessEqual(searches, most)

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_one_file_one_descriptor(self):
        """The file is looked at once and never opened: its tree is searched
        through its folder, the one open of the run, by its inode number.
        Another file renamed over the path meanwhile, or the folder moved
        away and another put in its place, changes neither figure."""
        log = b"".join(b"line %d of the file that was looked at\n" % i for i in range(30000))
        os.mkdir(self.path("folder"))
        looked = self.write("folder/looked", [(0, log)])
        stored = self.on_disk(looked)
        name = os.path.relpath(looked, WORK).encode()
        if OPTIONS.system_calls:
            calls = traced_calls([name])
            names = [call.split("(", 1)[0] for call in calls]
            searches = names.count("ioctl")
            self.assertGreaterEqual(searches, 1)
            # The look, the read check, whether the search may run and which
            # file system; then the folder opened, and the searches.
            self.assertEqual(names[-(10 + searches):],
                             ["openat", "statx", "faccessat2", "capget", "fstatfs", "openat",
                              "fstat"] + ["ioctl"] * searches +
                             ["close", "write", "exit_group"])
            opens = [call for call in calls if call.startswith("openat(")]
            self.assertEqual(len(opens), 2, opens)
            self.assertIn("O_PATH", opens[0])
            self.assertRegex(opens[1], r'^openat\(AT_FDCWD, "[^"]*/folder", O_RDONLY\|.*'
                                       r'O_DIRECTORY')

        # Each change on a folder and file of its own, written alike.
        def renamed_over(folder, path):
            os.rename(self.write(folder + "-other", [(0, os.urandom(1 << 20))]), path)

        def folder_replaced(folder, path):
            os.rename(self.path(folder), self.path(folder + "-moved"))
            os.mkdir(self.path(folder))
            self.write(folder + "/looked", [(0, os.urandom(1 << 20))])
        for change in [renamed_over, folder_replaced]:
            with self.subTest(change=change.__name__):
                folder = change.__name__
                os.mkdir(self.path(folder))
                path = self.write(folder + "/looked", [(0, log)])
                # Written on its own, under load it may take a block more or less.
                here = self.on_disk(path)
                self.assertEqual(run_changed_meanwhile(path.encode(),
                                                       lambda: change(folder, path)),
                                 (report(path.encode(), len(log), here), b"", 1))

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_a_file_of_no_blocks_asks_its_file_system_once(self):
        """A fully sparse file needs its file system's type twice, to tell a
        pseudo file and to tell btrfs: one fstatfs answers both. It has no
        extents, and reports 0."""
        path = self.write("fully-sparse", [])
        os.truncate(path, 1 << 20)
        name = os.path.relpath(path, WORK).encode()
        self.check([name], report(name, 1 << 20, 0), 1)
        if OPTIONS.system_calls:
            self.assertEqual(system_calls(name).count("fstatfs"), 1)

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_reached_from_another_file_system(self):
        """Through a symbolic link whose folder is elsewhere, no folder of
        the file's subvolume is at hand: the file itself is opened for the
        search, through /proc, as the very file looked at."""
        log = b"".join(b"line %d reached through a link\n" % i for i in range(30000))
        target = self.write("linked", [(0, log)])
        link = os.path.join(WORK.encode(), b"link-to-btrfs")
        os.symlink(target.encode(), link)
        self.check([link], report(link, len(log), self.on_disk(target)), 1)
        if OPTIONS.system_calls:
            opens = [call for call in traced_calls([link]) if call.startswith("openat(")]
            self.assertEqual(len(opens), 3, opens)
            self.assertRegex(opens[2], r'^openat\(AT_FDCWD, "/proc/self/fd/3", O_RDONLY\|')

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_the_privilege_however_held(self):
        """CAP_SYS_ADMIN opens the search to a caller that is not root: from
        a file capability, which a set-id start's aux vector shows, or as an
        ambient capability, which it does not show."""
        log = b"".join(b"line %d for a capable caller\n" % i for i in range(30000))
        path = self.write("for-the-capable", [(0, log)])
        stored = self.on_disk(path)
        self.assertLess(stored, len(log) // 4)
        capable = os.path.join(WORK.encode(), b"Quindare-sys-admin")
        shutil.copy(TOOL, capable)
        progress.run([sbin("setcap"), "cap_sys_admin+ep", capable], check=True)
        nobody = [b"setpriv", b"--reuid=65534", b"--regid=65534", b"--clear-groups"]
        for holder, command in [
                ("a file capability", nobody + [capable]),
                ("an ambient capability", nobody + [b"--inh-caps=+sys_admin",
                                                    b"--ambient-caps=+sys_admin",
                                                    tool_for_nobody()])]:
            with self.subTest(holder=holder):
                done = progress.run(command + [path.encode()], cwd=WORK, capture_output=True,
                                    stdin=subprocess.DEVNULL)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (report(path.encode(), len(log), stored), b"", 1))

    @unittest.skipIf(QEMU or OPTIONS.sanitized,
                     "qemu-user and the sanitizers' run-time read /proc themselves")
    def test_a_search_through_proc_checks_its_file(self):
        """Reached through a link from another file system, the file is
        opened through /proc for the search. A /proc that names another
        file there, of the same inode number in another subvolume, is not
        searched: the blocks rule answers."""
        log = b"".join(b"line %d reached through a link\n" % i for i in range(30000))
        for volume in ("looked-volume", "other-volume"):
            progress.run([sbin("btrfs"), "subvolume", "create", self.path(volume)],
                         check=True, capture_output=True)
        looked = self.write("looked-volume/file", [(0, log)])
        # Twice as long and as compressible, so that its extents, taken for
        # the looked-at file's, would pass for written back and show less
        # than its length.
        other = self.write("other-volume/file", [(0, log.replace(b"reached", b"another") * 2)])
        self.assertEqual(os.stat(looked).st_ino, os.stat(other).st_ino)
        self.assertLess(self.on_disk(other), len(log) // 4)
        link = os.path.join(WORK.encode(), b"link-to-looked")
        os.symlink(looked.encode(), link)
        done = progress.run(with_proc("naming another file", tool_command([link])[0]),
                            cwd=WORK, capture_output=True, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, PROC_TARGET=other))
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (report(link, len(log), len(log)), b"", 0))

    def test_without_the_privilege_the_blocks_rule(self):
        """The search needs CAP_SYS_ADMIN in the initial user namespace, and
        without it nothing is opened nor asked for it: as nobody, only the
        look and the read check. Root in a user namespace of its own, as in
        a container, holds the capability there, and the kernel refuses the
        search all the same. Either way a compressed file shows status 0."""
        log = b"".join(b"line %d for nobody\n" % i for i in range(30000))
        path = self.write("for-nobody", [(0, log)])
        self.assertLess(self.on_disk(path), len(log) // 4)
        command, executable = tool_command([path.encode()], tool=tool_for_nobody())
        done = progress.run(command, executable=executable, cwd=WORK, capture_output=True,
                            stdin=subprocess.DEVNULL,
                            preexec_fn=child_setup(as_nobody))
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (report(path.encode(), len(log), len(log)), b"", 0))
        with self.subTest(caller="root in a user namespace"):
            reason = user_namespace_refused()
            if reason:
                if os.environ.get("CI"):
                    raise AssertionError(reason + ", and CI must run this case")
                self.skipTest(reason)
            in_namespace = progress.run([b"unshare", b"-Ur"] + tool_command([path.encode()])[0],
                                        cwd=WORK, capture_output=True,
                                        stdin=subprocess.DEVNULL)
            self.assertEqual((in_namespace.stdout, in_namespace.stderr, in_namespace.returncode),
                             (report(path.encode(), len(log), len(log)), b"", 0))
        if not OPTIONS.system_calls:
            return
        # As nobody, and as root without the capability: the look, the read
        # check and whether it may search, which asks nothing of the file
        # system.
        job = ["openat", "statx", "faccessat2", "capget", "write", "exit_group"]
        for ids in [[b"--reuid=65534", b"--regid=65534", b"--clear-groups"],
                    [b"--inh-caps=-sys_admin", b"--bounding-set=-sys_admin"]]:
            with self.subTest(ids=ids), tempfile.NamedTemporaryFile() as log_file:
                done = progress.run([strace(), b"-f", b"-qq", b"-o", log_file.name.encode(),
                                     b"setpriv"] + ids + [tool_for_nobody(), path.encode()],
                                    cwd=WORK, stdin=subprocess.DEVNULL, capture_output=True)
                self.assertEqual((done.stdout, done.returncode),
                                 (report(path.encode(), len(log), len(log)), 0))
                with open(log_file.name) as lines:
                    calls = [line.split(None, 1)[1].split("(", 1)[0] for line in lines
                             if "(" in line]
                tool_calls = calls[max(i for i, call in enumerate(calls)
                                       if call == "execve") + 1:]
                self.assertEqual(tool_calls[-len(job):], job)
                self.assertLessEqual(len(tool_calls), len(job) + 2, tool_calls)


def where():
    """The folder this process is in, by name and by status, and the status
    of its root: what a move into a mount namespace and back could change."""
    identity = lambda status: (status.st_dev, status.st_ino)
    return os.getcwd(), identity(os.stat(".")), identity(os.stat("/"))


@posix_only("ext4's delayed allocation, mounted here")
@natively_only
@in_the_uncapped_run
class BeforeWriteback(Case):
    """writeback.before_writeback, whose look writeback came into: the
    look is not taken, and is tried again on a fresh file."""

    def test_a_look_written_back_is_tried_again(self):
        require_root_for("mounting an ext4 volume")
        point = mount_ext4(self.addCleanup, "writeback-tries")
        looked = []

        def write(attempt):
            path = os.path.join(point, f"file-{attempt}")
            with open(path, "wb") as f:
                f.write(b"x" * 65536)
            return path

        def look(path):
            # The first look brings writeback in, as a sync beside it would.
            looked.append(path)
            if len(looked) == 1:
                write_back(path)
            return len(looked)
        first, second = os.path.join(point, "file-0"), os.path.join(point, "file-1")
        self.assertEqual((before_writeback(write, look), looked),
                         ((2, second, 1), [first, second]))


@posix_only("a ZFS pool through zfs-fuse")
class ZfsVolume(Case):
    """A ZFS pool in an image file, through a zfs-fuse daemon of the test's
    own (zfs-fuse 0.7, pool version 23), in a mount namespace of its own
    where the test looks at it, with a dataset that compresses with lzjb,
    one with gzip and one that does not. Until the pool commits, a new
    file's st_blocks is 1; sync does not commit, a snapshot does. The daemon
    keeps no attributes in the kernel's cache, so a stat after the commit
    sees the committed figure."""

    @classmethod
    def setUpClass(cls):
        require_zfs()
        # The namespace's own pool: any name would do.
        cls.pool = "quindare"
        cls.before = where()
        cls.daemon = zfs.start(WORK)
        try:
            cls.entered = zfs.enter(cls.daemon)
        except BaseException:
            zfs.stop(WORK)
            raise
        try:
            image = os.path.join(WORK, "zfs.img")
            with open(image, "wb") as f:
                f.truncate(128 << 20)
            zfs.run("zpool", "create", "-m", "none", cls.pool, image)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        # Out of the namespace first: a daemon in a namespace of its own is
        # killed at once, its pools with it.
        zfs.leave(cls.entered)
        zfs.stop(WORK)

    def test_left_and_entered_again(self):
        """leave() brings the test back to the root and the folder it
        entered from, in a chroot as well (tools/fresh-debian's Debian,
        and ZfsInAChroot), where the namespace's root is not the test's;
        enter() again brings it to the same root and folder."""
        inside = where()
        zfs.leave(self.entered)
        try:
            left = where()
        finally:
            type(self).entered = zfs.enter(self.daemon)
        self.assertEqual((left, where()), (self.before, inside))

    def test_committed_by_a_snapshot(self):
        log = b"".join(b"line %d of a log on ZFS\n" % i for i in range(60000))
        noise = os.urandom(1 << 20)
        # zfs-fuse commits by itself too once new data passes a share of its
        # cache, which grows with what it has written: about 1 MiB on a new
        # pool, measured. So the dataset looked at before the commit is the
        # last, after both others' files.
        for compression in ("lzjb", "gzip", "off"):
            with self.subTest(compression=compression):
                folder = f"zfs-{compression}"
                zfs.run("zfs", "create", "-o", "mountpoint=" + os.path.join(WORK, folder), "-o",
                        "compression=" + compression, f"{self.pool}/{compression}")
                names = [make_file(folder.encode() + b"/log", log, written_back=False),
                         make_file(folder.encode() + b"/noise", noise, written_back=False)]
                hold_if_asked()
                if compression == "off":
                    # The snapshot before has just committed; these are not
                    # yet, and a sync of the dataset does not commit them.
                    write_back(os.path.join(WORK, folder))
                    for name, content in zip(names, (log, noise)):
                        self.check([name], report(name, len(content), 512), 1)
                zfs.run("zfs", "snapshot", f"{self.pool}/{compression}@committed")
                # Committed, random data takes its length or more, and so
                # does the log where nothing compresses.
                self.check([names[1]], report(names[1], len(noise), len(noise)), 0)
                if compression == "off":
                    self.check([names[0]], report(names[0], len(log), len(log)), 0)
                    continue
                stored = os.stat(os.path.join(WORK.encode(), names[0])).st_blocks * 512
                self.assertLess(stored, len(log) // 2)
                self.check([names[0]], report(names[0], len(log), stored), 1)


if __name__ == "__main__":
    main()
