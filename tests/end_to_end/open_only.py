#!/usr/bin/env python3
"""What only an open judges: the verdict is the kernel's permission check,
as `test -r` asks it, and the checks that an open makes after it are not
seen, as the tool's documents say. Each row stages one of them on a file of
its own and asks the kernel both questions, by the same caller in the same
sandbox (check_and_open.c): the permission check grants, the open refuses,
and the tool, which never opens the file, describes it."""

import ctypes
import errno
import fcntl
import os
import select
import shutil
import struct
import subprocess
import threading
import unittest

from harness import *
import progress
import untouched

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.syscall.restype = ctypes.c_long

NOBODY = 65534
AS_NOBODY = [b"setpriv", b"--reuid=%d" % NOBODY, b"--regid=%d" % NOBODY, b"--clear-groups"]

# The ways the tool can be made to judge that need no mount namespace:
# the calls answered with an error in place of the kernel's, by strace.
# The file's mode lets every caller here read it, so each way that
# answers gives the permission check's verdict.
WAYS = [
    ("faccessat2", []),
    ("faccessat2 ENOSYS, through /proc", ["faccessat2"]),
    ("faccessat2 and access ENOSYS: the mode bits", ["faccessat2", "access", "faccessat"]),
]

# Landlock's system calls and constants, from its documented ABI; the calls
# have the same numbers on every machine.
LANDLOCK_CREATE_RULESET, LANDLOCK_ADD_RULE, LANDLOCK_RESTRICT_SELF = 444, 445, 446
LANDLOCK_CREATE_RULESET_VERSION = 1
LANDLOCK_ACCESS_FS_READ_FILE = 1 << 2
LANDLOCK_RULE_PATH_BENEATH = 1
PR_SET_NO_NEW_PRIVS = 38

# fscrypt's ioctls (linux/fscrypt.h): the numbers carry each argument's
# size, which the structures below have.
FS_IOC_SET_ENCRYPTION_POLICY = 0x800C6613
FS_IOC_ADD_ENCRYPTION_KEY = 0xC0506617
FS_IOC_REMOVE_ENCRYPTION_KEY = 0xC0406618
FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER = 2
FSCRYPT_POLICY_V2 = 2
FSCRYPT_MODE_AES_256_XTS, FSCRYPT_MODE_AES_256_CTS = 1, 4

FAN_CLOEXEC, FAN_NONBLOCK, FAN_CLASS_CONTENT = 0x1, 0x2, 0x4
FAN_MARK_ADD, FAN_OPEN_PERM, FAN_DENY = 0x1, 0x10000, 0x2


def verdicts(prefix, paths, sandbox=None):
    """What the caller that `prefix` makes, in `sandbox`, gets on each
    path: the permission check's and the open's answers (0 or the error),
    and the length and blocks stat gives it."""
    done = progress.run(prefix + [built("check-and-open")] + paths, cwd=WORK,
                        stdin=subprocess.DEVNULL, capture_output=True,
                        preexec_fn=sandbox)
    if (done.stderr, done.returncode) != (b"", 0):
        raise AssertionError(f"check-and-open: {done.stderr!r}, status {done.returncode}")
    return [tuple(int(word) for word in line.split()) for line in done.stdout.splitlines()]


def named(error):
    return errno.errorcode.get(error, str(error)) if error else "success"


def landlock_version():
    """Landlock's ABI version, or None where the kernel has none running."""
    version = LIBC.syscall(LANDLOCK_CREATE_RULESET, None, ctypes.c_size_t(0),
                           ctypes.c_uint32(LANDLOCK_CREATE_RULESET_VERSION))
    return version if version > 0 else None


def landlocked(readable):
    """A step for a child before it starts a program: a Landlock domain that
    handles reading files and lets only those beneath `readable` be read.
    It holds for every program the child becomes."""
    def restrict():
        handled = struct.pack("Q", LANDLOCK_ACCESS_FS_READ_FILE)
        ruleset = LIBC.syscall(LANDLOCK_CREATE_RULESET, handled, ctypes.c_size_t(len(handled)),
                               ctypes.c_uint32(0))
        if ruleset < 0:
            os._exit(125)
        for path in readable:
            parent = os.open(path, os.O_PATH | os.O_CLOEXEC)
            rule = struct.pack("=Qi", LANDLOCK_ACCESS_FS_READ_FILE, parent)
            if LIBC.syscall(LANDLOCK_ADD_RULE, ctypes.c_int(ruleset),
                            ctypes.c_int(LANDLOCK_RULE_PATH_BENEATH), rule,
                            ctypes.c_uint32(0)) != 0:
                os._exit(125)
            os.close(parent)
        if (LIBC.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or
                LIBC.syscall(LANDLOCK_RESTRICT_SELF, ctypes.c_int(ruleset),
                             ctypes.c_uint32(0)) != 0):
            os._exit(125)
        os.close(ruleset)
    return restrict


def in_private_mounts(steps, command):
    """`command` run in a mount namespace of its own, after the shell words
    `steps`. Only /sys is made private there, where the steps mount: all of
    / cannot be where it is no mount point of its own (a chroot), and a
    mount on a shared /sys would reach the machine's."""
    return [b"unshare", b"-m", b"--propagation", b"unchanged", b"sh", b"-c",
            b"mount --make-rprivate /sys && " + steps + b' && exec "$@"', b"sh"] + command


SECURITYFS = b"mount -t securityfs securityfs /sys/kernel/security"
DEBUGFS = b"mount -t debugfs debugfs /sys/kernel/debug"


def lockdown():
    """The kernel's lockdown mode, as securityfs names it, or None where it
    has none, read in a mount namespace of the test's own."""
    if not os.path.ismount("/sys"):
        raise unittest.SkipTest("/sys is no mount of its own here, to make private")
    done = progress.run(in_private_mounts(SECURITYFS,
                                          [b"cat", b"/sys/kernel/security/lockdown"]),
                        stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        return None
    chosen = [word[1:-1] for word in done.stdout.decode().split() if word.startswith("[")]
    return chosen[0] if chosen and chosen[0] != "none" else None


def fscrypt_missing():
    """Why the kernel cannot encrypt an ext4 folder, or None. Where it can,
    the tools to make the volume are needed, and CI must have them."""
    if not os.path.exists("/sys/fs/ext4/features/encryption"):
        return "the kernel's ext4 has no encryption (CONFIG_FS_ENCRYPTION)"
    if not shutil.which(sbin("mkfs.ext4")):
        reason = "mkfs.ext4 is missing (Debian's e2fsprogs)"
        if os.environ.get("CI"):
            raise AssertionError(reason + ", and CI must run this case")
        return reason
    return None


@asks_the_kernel
@posix_only("Linux's permission checks")
class OnlyAnOpenJudges(Case):
    """Each row: a file that the permission check lets the caller read and
    the caller's open refuses. The tool describes it, as the check says;
    the failure message names what the open said."""

    def setUp(self):
        require_root_for("staging what only an open judges")
        self.tool = tool_for_nobody()

    def expect_the_check(self, paths, callers, sandbox=None, inside=lambda c: c):
        """For each caller (its name, and setpriv's words that make it, none
        for root), each path and each way: the open does refuse, and the
        tool's output is the permission check's verdict. `sandbox` is a
        step for the child that starts either program, `inside` wraps each
        command."""
        # The cap comes last, on the tool alone: strace and a shell cannot
        # start under a few MiB.
        capped = ([b"prlimit", b"--as=%d" % OPTIONS.address_space]
                  if OPTIONS.address_space else [])
        for caller, words in callers:
            found = verdicts(inside(words), paths, sandbox)
            for path, (check, opened, size, blocks) in zip(paths, found):
                self.assertNotEqual(opened, 0, f"{caller}: the open of {path!r} succeeds, so "
                                               "this row stages nothing")
                # Blocks for the whole length: the two figures are equal.
                self.assertGreaterEqual(blocks * 512, size)
                expected = (report(path, size, size) + b"status 0\n" if check == 0 else
                            refused(path, self.tool) + b"status 2\n")
                for way, calls in WAYS:
                    with self.subTest(caller=caller, path=path, way=way):
                        command = words + capped + tool_command([path], tool=self.tool)[0]
                        if calls:
                            command = with_errors(calls, "ENOSYS", command)
                        got = self.run_tool(inside(command), sandbox)
                        self.assertEqual(
                            got, (expected, b""),
                            f"the permission check: {named(check)}; the open: {named(opened)}")

    @staticmethod
    def run_tool(command, sandbox):
        """The tool's output and its status, then its standard error."""
        command = [b"sh", b"-c", b'"$@"; echo "status $?"', b"sh"] + command
        done = progress.run(command, cwd=WORK, stdin=subprocess.DEVNULL, capture_output=True,
                            preexec_fn=sandbox,
                            env=TRACED_ENVIRONMENT or os.environ)
        return done.stdout, done.stderr

    def a_file(self, folder, name=b"file"):
        """A readable file of five bytes in a folder that everyone may search."""
        folder = os.path.join(WORK.encode(), folder)
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(b"x" * 5)
        os.chmod(path, 0o644)
        return path

    CALLERS = [("root", []), ("nobody", AS_NOBODY)]

    def test_landlock(self):
        """Landlock handles reading files, and the file is outside every
        rule: the open is refused, root's included; the check, which
        Landlock does not hook, grants."""
        version = landlock_version()
        if version is None:
            self.skipTest("the kernel runs no Landlock")
        path = self.a_file(b"landlocked")
        # What the programs themselves must read to start: the system's
        # files, the tool and the helper, and no more.
        readable = [p for p in ["/usr", "/lib", "/lib64", "/etc", "/proc", "/dev"]
                    if os.path.exists(p)]
        readable += [self.tool, built("check-and-open")] + [w for w in QEMU if b"/" in w]
        self.expect_the_check([path], self.CALLERS, sandbox=landlocked(readable))

    def test_fuse_daemon_refusing_only_open(self):
        """The tests' own FUSE daemon grants the kernel's ACCESS and
        refuses the OPEN, as sshfs's server refuses a file its own user may
        not read."""
        mount_odd_fs(os.path.join(WORK, "odd-open"), self.addCleanup)
        path = os.path.join(WORK.encode(), b"odd-open", b"open-eacces")
        self.expect_the_check([path], self.CALLERS)

    def test_fscrypt_without_its_key(self):
        """An encrypted folder on ext4 whose key was added, a file written
        in it, and the key removed: the file's status is there, its
        contents are not, and the open fails (ENOKEY)."""
        reason = fscrypt_missing()
        if reason:
            self.skipTest(reason)
        volume = mount_ext4(self.addCleanup, "encrypted", 32 << 20, ["encrypt"])
        os.chmod(volume, 0o755)
        root = os.open(volume, os.O_RDONLY | os.O_DIRECTORY)
        try:
            identifier = self.add_key(root)
            folder = os.path.join(volume, "secret")
            os.mkdir(folder, 0o755)
            policy = struct.pack("4B4x16s", FSCRYPT_POLICY_V2, FSCRYPT_MODE_AES_256_XTS,
                                 FSCRYPT_MODE_AES_256_CTS, 0, identifier)
            descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                fcntl.ioctl(descriptor, FS_IOC_SET_ENCRYPTION_POLICY, policy)
            finally:
                os.close(descriptor)
            with open(os.path.join(folder, "file"), "wb") as f:
                f.write(b"x" * 5)
                os.fsync(f.fileno())
            removal = bytearray(struct.pack("II16s16x", FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER, 0,
                                            identifier) + bytes(24))
            fcntl.ioctl(root, FS_IOC_REMOVE_ENCRYPTION_KEY, removal)
        finally:
            os.close(root)
        # Without the key the name is shown encrypted too.
        names = os.listdir(folder)
        self.assertEqual(len(names), 1)
        self.assertNotEqual(names, ["file"], "the key is still there")
        self.expect_the_check([os.path.join(folder, names[0]).encode()], self.CALLERS)

    @staticmethod
    def add_key(root):
        """Adds a key of 64 bytes to the volume of `root`: its identifier."""
        raw = bytes(range(64))
        argument = bytearray(struct.pack("II32sII32x", FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER, 0, b"",
                                         len(raw), 0) + raw)
        fcntl.ioctl(root, FS_IOC_ADD_ENCRYPTION_KEY, argument)
        return bytes(argument[8:24])

    def test_procfs_ptrace_checked(self):
        """A process's memory map, readable by everyone's mode bits, whose
        open asks for the right to trace that process: nobody may not trace
        this test, root's."""
        paths = [b"/proc/%d/%s" % (os.getpid(), name) for name in (b"maps", b"smaps")]
        self.expect_the_check(paths, [("nobody", AS_NOBODY)])

    def test_a_capability_the_open_checks(self):
        """/proc/kmsg, root's and of mode 0400, whose open asks for
        CAP_SYSLOG, which the permission check never asks: root without it
        passes the check by its owner's bit and is refused the open
        (EPERM). Debian 11's and 12's kernels take CAP_SYS_ADMIN in its
        place, so both are dropped from the bounding set, and the programs
        root starts are never given them."""
        if not os.path.exists("/proc/kmsg"):
            self.skipTest("the kernel has no /proc/kmsg (CONFIG_PRINTK off)")
        without = [b"setpriv", b"--inh-caps=-syslog,-sys_admin",
                   b"--bounding-set=-syslog,-sys_admin"]
        self.expect_the_check([b"/proc/kmsg"], [("root without CAP_SYSLOG", without)])

    def test_debugfs_under_lockdown(self):
        """debugfs, mounted in a mount namespace of the test's own, where
        the kernel is locked down: a file that may be written, root's,
        opens for no one, not even for reading; only root may reach it."""
        mode = lockdown()
        if mode is None:
            self.skipTest("the kernel is not locked down (no lockdown, or [none])")
        if not os.path.isdir("/sys/kernel/debug"):
            self.skipTest("the kernel has no debugfs")
        listed = progress.run(in_private_mounts(DEBUGFS, [
            b"find", b"/sys/kernel/debug", b"-maxdepth", b"1", b"-type", b"f", b"-perm", b"644"]),
            stdin=subprocess.DEVNULL, capture_output=True, check=True)
        writable = sorted(listed.stdout.splitlines())
        self.assertNotEqual(writable, [], "debugfs has no file of mode 0644 at its top")
        self.expect_the_check(writable[:1], [("root", [])],
                              inside=lambda command: in_private_mounts(DEBUGFS, command))

    def test_fanotify_listener_denying(self):
        """A listener marked for FAN_OPEN_PERM on the test's own file, as an
        on-access scanner marks it, that denies every open: the check asks
        it nothing, and neither does the tool."""
        LIBC.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64,
                                       ctypes.c_int, ctypes.c_char_p]
        listener = LIBC.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                                       os.O_RDONLY)
        if listener < 0:
            self.skipTest("the kernel has no fanotify permission events: " +
                          os.strerror(ctypes.get_errno()))
        self.addCleanup(os.close, listener)
        path = self.a_file(b"scanned")
        if LIBC.fanotify_mark(listener, FAN_MARK_ADD, FAN_OPEN_PERM, -100, path) != 0:
            raise OSError(ctypes.get_errno(), "fanotify_mark")
        stop_reader, stop_writer = os.pipe()
        denier = threading.Thread(target=self.deny_all, args=(listener, stop_reader))
        denier.start()
        try:
            self.expect_the_check([path], self.CALLERS)
        finally:
            os.write(stop_writer, b".")
            denier.join(timeout=60)
            os.close(stop_reader)
            os.close(stop_writer)

    @staticmethod
    def deny_all(listener, stop):
        """Answers every permission event on `listener` with FAN_DENY, until
        `stop` can be read."""
        while stop not in select.select([listener, stop], [], [])[0]:
            untouched.Untouched.allow_all(listener, FAN_OPEN_PERM, FAN_DENY)

if __name__ == "__main__":
    main()
