#!/usr/bin/env python3
"""One file at one moment, and the system calls a run makes."""

import os
import subprocess
import tempfile
import unittest

from harness import *
import progress


@asks_the_kernel
@posix_only("POSIX file systems")
class OneFile(Case):
    """Both figures describe the one file that was looked at: another renamed
    over its path meanwhile changes neither."""

    def test_renamed_over_on_tmpfs(self):
        volume = os.path.join(WORK.encode(), mount_tmpfs(self, "tmpfs-renamed"))
        name = make_file(volume + b"/sparse", size=1 << 30)
        make_file(volume + b"/dense", b"d" * 8192)
        self.assertEqual(run_renamed_meanwhile(name, volume + b"/dense"),
                         (report(name, 1 << 30, 0), b"", 1))


    @unittest.skipIf(QEMU or OPTIONS.sanitized,
                     "qemu-user and the sanitizers' run-time read /proc themselves")
    def test_without_proc_one_file(self):
        """Where /proc is not mounted, the file looked at is still the one
        described, and never opened: one renamed over the path meanwhile
        changes neither figure."""
        require_root_for("a mount namespace without /proc")
        unmounted = with_proc("absent", [])
        name = os.path.join(WORK.encode(), make_file(b"without-proc", b"looked"))
        other = os.path.join(WORK.encode(), make_file(b"without-proc-other", b"other file"))
        done = progress.run(unmounted + tool_command([name])[0], cwd=WORK,
                            stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual((done.stdout, done.stderr, done.returncode), (report(name, 6, 6), b"", 0))
        # strace itself keeps /proc: it runs the namespace's command.
        self.assertEqual(run_changed_meanwhile(name, lambda: os.rename(other, name),
                                               inside=unmounted),
                         (report(name, 6, 6), b"", 0))

    def test_status_where_statx_is_refused(self):
        """A kernel before 4.11 has no statx, and an older sandbox's filter
        refuses it: the status comes from fstat, and the report is the
        same, for a file of data and for a sparse one. On a 32-bit machine
        the C library's own fstat asks statx first, for times past 2038,
        and takes another way only on ENOSYS: refused otherwise, there is
        no status, and the file cannot be opened."""
        no_other_way = elf_machine(TOOL)[0] == 32
        dense = make_file(b"status-dense", b"d" * 5000)
        sparse = make_file(b"status-sparse", b"s", size=1 << 20)
        stored = os.stat(os.path.join(WORK.encode(), sparse)).st_blocks * 512
        for error in ("ENOSYS", "EPERM"):
            for name, figures in [(dense, (5000, 5000)), (sparse, (1 << 20, stored))]:
                with self.subTest(error=error, name=name):
                    done = progress.run(with_errors(["statx"], error, tool_command([name])[0]), cwd=WORK, stdin=subprocess.DEVNULL,
                                        capture_output=True,
                                        env=TRACED_ENVIRONMENT)
                    expected = (report(name, *figures), b"",
                                0 if figures[0] == figures[1] else 1)
                    if no_other_way and error != "ENOSYS":
                        expected = (refused(name, TOOL), b"", 2)
                    self.assertEqual((done.stdout, done.stderr, done.returncode), expected)

    def test_the_size_is_the_one_taken_at_the_look(self):
        """A file that grows once the tool has taken its status, before
        either size is asked, is reported at its length then, twice."""
        name = os.path.join(WORK.encode(), make_file(b"growing", b"g" * 4096))
        # The read check comes after the status: the tool is held there, at
        # the call's entry, while the file grows. Only a call on the file
        # (-P) is held: under qemu-user a dynamic build's loader asks
        # faccessat2 of /etc/ld.so.preload first.
        command = ([strace(), b"-f", b"-qq", b"-o", b"/dev/null", b"-P", name,
                    b"-e", b"inject=faccessat2:delay_enter=1000000:when=1"] +
                   tool_command([name])[0])
        with tempfile.TemporaryFile() as out:
            tracer = subprocess.Popen(command, cwd=WORK, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.DEVNULL, env=TRACED_ENVIRONMENT)
            progress.until(lambda: tracer.poll() is not None or
                           any(in_call(pid) == (FACCESSAT2, DESCRIPTOR)
                               for pid in descendants(tracer.pid)),
                           "the tool coming to its read check, under strace", [tracer.pid])
            if tracer.poll() is None:
                with open(name, "ab") as f:
                    f.write(b"g" * 8192)
            progress.wait(tracer, "the tool, under strace, once its file grew")
            out.seek(0)
            self.assertEqual((out.read(), tracer.returncode), (report(name, 4096, 4096), 0))
        self.assertEqual(os.path.getsize(name), 12288)


# faccessat2's number, the same on every Linux machine.
FACCESSAT2 = 439
# The tool's read check names its descriptor; the loader's names a path.
DESCRIPTOR = "descriptor"
AT_FDCWD = (1 << 32) - 100


def in_call(pid):
    """The number of the system call that the process is in, and whether
    its first argument is a descriptor (DESCRIPTOR) or AT_FDCWD, or None."""
    try:
        with open(f"/proc/{pid}/syscall") as call:
            words = call.read().split()
    except OSError:
        return None
    if len(words) < 2 or not words[0].isdigit():
        return None
    # AT_FDCWD, -100, as a 32-bit or a 64-bit register holds it.
    first = int(words[1], 16) & 0xFFFFFFFF
    return int(words[0]), "AT_FDCWD" if first == AT_FDCWD else DESCRIPTOR


@asks_the_kernel
@posix_only("Linux system calls")
@unittest.skipUnless(OPTIONS.system_calls, "system calls are counted in a static build only")
class SystemCalls(Case):
    """Start-up cost is the tool's performance: after the C library's own
    start, the calls the job needs and no more."""

    # The file is looked at, through a descriptor that only names it, and its
    # read access judged on that descriptor: nothing is opened.
    JOB = ["openat", "statx", "faccessat2", "write", "exit_group"]

    def calls_on(self, volume, size=None, mode=0o644):
        """The calls of a run on a file of 8 bytes, or of `size` bytes and
        no blocks at all, of `mode`, on `volume`."""
        name = make_file(volume + b"/file.txt", b"" if size else b"counted\n", size)
        os.chmod(os.path.join(WORK.encode(), name), mode)
        figures = (8, 8) if size is None else (size, 0)
        self.check([name], report(name, *figures), 0 if size is None else 1)
        calls = traced_calls([name])
        opens = [call for call in calls if call.startswith("openat(")]
        self.assertEqual(len(opens), 1, opens)
        self.assert_looked_at(opens[0])
        return [call.split("(", 1)[0] for call in calls]

    def assert_looked_at(self, call):
        """The look: O_PATH, which opens nothing, and O_NONBLOCK, so that a
        kernel that ignores O_PATH waits for no FIFO's writer and no
        lease's break."""
        flags = call.split(", ")[2].split(")")[0].split("|")
        self.assertIn("O_PATH", flags, call)
        self.assertIn("O_NONBLOCK", flags, call)

    def mount_ext4(self, name):
        """An ext4 image of the case's own, mounted under the work folder
        as `name`."""
        require_root_for("mounting an ext4 image")
        image = os.path.join(WORK, name + ".img")
        with open(image, "wb") as f:
            f.truncate(32 << 20)
        progress.run([sbin("mkfs.ext4"), "-q", "-F", image], check=True, capture_output=True)
        os.mkdir(os.path.join(WORK, name))
        progress.run(["mount", "-o", "loop", image, os.path.join(WORK, name)], check=True)
        self.addCleanup(progress.run, ["umount", os.path.join(WORK, name)], check=True)

    def test_on_a_block_devices_file_system(self):
        self.mount_ext4("ext4")
        calls = self.calls_on(b"ext4")
        self.assertLessEqual(len(calls), 7, calls)
        self.assertEqual(calls[-5:], self.JOB)

    def test_through_overlayfs(self):
        """overlayfs, the root of most containers, is on an anonymous
        device, and statx gives the lower layer's attribute mask, which on
        ext4 says it may compress: the file may be on btrfs. So one capget
        asks for CAP_SYS_ADMIN, and for a caller that holds it, one fstatfs
        tells overlayfs from btrfs: 9 calls as root, 8 as nobody."""
        self.mount_ext4("overlay-lower")
        layers = os.path.join(WORK, "overlay-lower")
        for folder in ("lower", "upper", "work", "merged"):
            os.mkdir(os.path.join(layers, folder))
        # Nobody must reach the file.
        os.chmod(WORK, 0o755)
        os.chmod(layers, 0o755)
        merged = os.path.join(layers, "merged")
        progress.run(["mount", "-t", "overlay", "overlay", "-o",
                      f"lowerdir={layers}/lower,upperdir={layers}/upper,workdir={layers}/work",
                      merged], check=True)
        self.addCleanup(progress.run, ["umount", merged], check=True)
        with open(os.path.join(layers, "lower", "file.txt"), "wb") as f:
            f.write(b"counted\n")
        path = os.path.join(merged, "file.txt").encode()
        self.check([path], report(path, 8, 8), 0)
        asks = ["openat", "statx", "faccessat2", "capget"]
        for caller, inside, expected in [
                ("root", [], asks + ["fstatfs", "write", "exit_group"]),
                ("nobody", [b"setpriv", b"--reuid=65534", b"--regid=65534", b"--clear-groups"],
                 asks + ["write", "exit_group"])]:
            with self.subTest(caller=caller):
                calls = [call.split("(", 1)[0] for call in traced_calls([path], inside=inside)]
                self.assertLessEqual(len(calls), len(expected) + 2, calls)
                self.assertEqual(calls[-len(expected):], expected)

    def test_on_tmpfs(self):
        """No block device of its own, yet statx's attribute mask says it
        cannot compress: it is no btrfs, and no fstatfs asks. A file of no
        blocks may be on a file system that allocates nothing for any file:
        one fstatfs says which, however many checks need it."""
        volume = mount_tmpfs(self, "tmpfs-counted")
        calls = self.calls_on(volume)
        self.assertLessEqual(len(calls), 7, calls)
        self.assertEqual(calls[-5:], self.JOB)
        # As root, a file with no read bit asks too, whether it is on sysfs.
        for mode in (0o644, 0o200):
            with self.subTest(mode=oct(mode)):
                os.remove(os.path.join(WORK.encode(), volume, b"file.txt"))
                calls = self.calls_on(volume, size=4096, mode=mode)
                self.assertLessEqual(len(calls), 8, calls)
                self.assertEqual(calls[-6:], ["openat", "statx", "faccessat2", "fstatfs",
                                              "write", "exit_group"])

    def test_special_files_are_looked_at_and_never_opened(self):
        """A FIFO, a socket or a device costs no open but the look, and one
        check that the caller may read it, asked of the kernel."""
        for path in special_files(self):
            with self.subTest(path=path):
                calls = traced_calls([path], statuses=(0,))
                names = [call.split("(", 1)[0] for call in calls]
                self.assertLessEqual(len(names), 7, calls)
                self.assertEqual(names[-5:], self.JOB)
                self.assert_looked_at(calls[-5])


if __name__ == "__main__":
    main()
