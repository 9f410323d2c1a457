#!/usr/bin/env python3
"""Who may have a file described: "cannot be opened" means what the
caller's own open for reading refuses, in every way the tool can be made to
judge, and the file is never opened to tell. The kernel is the oracle: each
verdict expected is what a small program's open (opens.c) gets, run by the
same caller with the same ids and capabilities, measured here."""

import concurrent.futures
import os
import shlex
import shutil
import struct
import subprocess
import unittest

from harness import *

# Users of the test's own, by number: none needs a name.
OWNER = 65533
NOBODY = 65534
GROUP = 4242  # a further group of the member's

# Each file in the work folder: its name, its kind and mode, its owner and
# group. "closed/" is a folder of the owner's that may not be searched.
FILES = [
    ("readable", "file", 0o644, OWNER, OWNER),
    ("mode-000", "file", 0o000, OWNER, OWNER),
    ("owners-0600", "file", 0o600, OWNER, OWNER),
    # Shown as 65534, as a file of an id that the caller's user namespace
    # does not map is shown.
    ("nobodys-0600", "file", 0o600, NOBODY, NOBODY),
    ("roots-0600", "file", 0o600, 0, 0),
    ("roots-0644", "file", 0o644, 0, 0),
    ("fifo-0600", "fifo", 0o600, OWNER, OWNER),
    ("fifo-0604", "fifo", 0o604, OWNER, OWNER),
    ("group-0040", "file", 0o040, OWNER, NOBODY),
    ("group-0404", "file", 0o404, OWNER, NOBODY),
    ("further-group-0040", "file", 0o040, OWNER, GROUP),
    ("closed/inside", "file", 0o644, OWNER, OWNER),
    # Its mode lets everyone read; its ACL refuses nobody.
    ("acl-refuses-nobody", "file", 0o644, 0, 0),
]

# The tests' own FUSE file system's files, under odd/: the daemon answers
# the read check and the open of two with EPERM and EINVAL, whoever asks,
# and gives three block counts that no disk has.
ODD_FILES = ["plain", "access-eperm", "access-einval", "blocks-2^55", "blocks-2^55+1",
             "blocks--1"]

# Where the mode bits are the last resort, a refusal from beyond them is not
# seen, as the tool's documents say: an ACL's, and a FUSE daemon's own. Such
# a file is judged there as its twin is, a file of the same mode, owner and
# group that nothing else judges.
TWINS = {"acl-refuses-nobody": "roots-0644", **{"odd/" + name: "roots-0644"
                                               for name in ["access-eperm", "access-einval"]}}

# The two capabilities that override a file's mode bits, dropped, as
# setpriv takes them.
DROP_OVERRIDES = [b"--inh-caps=-dac_override,-dac_read_search",
                  b"--bounding-set=-dac_override,-dac_read_search"]


def ids(user, groups=()):
    return [b"--reuid=%d" % user, b"--regid=%d" % user,
            b"--groups=" + b",".join(b"%d" % g for g in groups) if groups else b"--clear-groups"]


# Who runs the tool: setpriv's words for the ids, setpriv's words for the
# capabilities, which copy runs (the plain one, the set-uid one owned by
# OWNER, or one given both overriding capabilities as permitted, not
# effective, file capabilities), and whether in a user namespace of its own.
CALLERS = {
    "root": ([], [], "plain", False),
    "owner": (ids(OWNER), [], "plain", False),
    "nobody": (ids(NOBODY), [], "plain", False),
    "member": (ids(NOBODY, [GROUP]), [], "plain", False),
    "set-uid": (ids(NOBODY), [], "set-uid", False),
    "nobody, CAP_DAC_READ_SEARCH ambient": (
        ids(NOBODY), [b"--inh-caps=+dac_read_search", b"--ambient-caps=+dac_read_search"],
        "plain", False),
    "root, both capabilities permitted, none effective (SECBIT_NOROOT)": (
        [], [b"--securebits=+noroot"], "file-capabilities", False),
    "root without either capability": ([], DROP_OVERRIDES, "plain", False),
    "root in a user namespace": ([], [], "plain", True),
    # More groups than the tool keeps room for on its stack, 32, and fewer:
    # the file's group comes last.
    "nobody in 20 groups": (ids(NOBODY, list(range(5000, 5019)) + [GROUP]), [], "plain", False),
    "nobody in 40 groups": (ids(NOBODY, list(range(5000, 5039)) + [GROUP]), [], "plain", False),
}
# Callers that the run as another user than root can be.
UNPRIVILEGED = ["owner"]
# Set-id and file-capability starts: qemu-user runs a program as data, and
# takes no set-id bit or file capability; the sanitizers' run-time cannot
# check a set-id process, and fails its exit.
SET_ID = {"set-uid", "root, both capabilities permitted, none effective (SECBIT_NOROOT)"}


def without_overrides(caller):
    """The same caller without either overriding capability in its
    effective set: what the mode bits and ACLs alone let it read."""
    user, capabilities, copy, namespace = CALLERS[caller]
    if capabilities and capabilities[0].startswith(b"--inh-caps=+"):
        return user, [], copy, namespace
    if not user:
        return user, DROP_OVERRIDES, copy, namespace
    return CALLERS[caller]


# Each way the tool can be made to judge: the calls that answer an error
# instead of the kernel (None: as the kernel does), and what /proc is. The
# access refused too, or /proc not there to tell, leave the mode bits.
WAYS = [
    ("faccessat2", None, [], None),
    ("faccessat2 ENOSYS, through /proc", "ENOSYS", ["faccessat2"], None),
    ("faccessat2 EPERM, through /proc", "EPERM", ["faccessat2"], None),
    # What qemu-user answers on a host kernel without faccessat2.
    ("faccessat2 EINVAL, through /proc", "EINVAL", ["faccessat2"], None),
    ("faccessat2 ENOSYS, no /proc: the mode bits", "ENOSYS", ["faccessat2"], "absent"),
    ("faccessat2 EPERM, no /proc: the mode bits", "EPERM", ["faccessat2"], "absent"),
    ("faccessat2 ENOSYS, /proc not a folder", "ENOSYS", ["faccessat2"], "not a folder"),
    ("faccessat2 EPERM, /proc refused", "EPERM", ["faccessat2"], "refused"),
    ("faccessat2 ENOSYS, /proc naming another file", "ENOSYS", ["faccessat2"],
     "naming another file"),
    # access() is faccessat() on machines without the older call.
    ("faccessat2 and access ENOSYS: the mode bits", "ENOSYS",
     ["faccessat2", "access", "faccessat"], None),
    ("faccessat2 and access EPERM: the mode bits", "EPERM",
     ["faccessat2", "access", "faccessat"], None),
]
# The callers whose capabilities or ids access() takes otherwise than their
# open does, so that /proc cannot be asked for them either.
ACCESS_JUDGES_OTHERWISE = {"set-uid", "nobody, CAP_DAC_READ_SEARCH ambient",
                           "root, both capabilities permitted, none effective (SECBIT_NOROOT)"}


# qemu-user makes a guest's faccessat() with the host C library's
# faccessat(), which asks faccessat2 and takes another way only on ENOSYS:
# on a machine whose access() is faccessat(), which has no access() system
# call of its own (64-bit Arm and RISC-V, ELF machines 183 and 243), a
# faccessat2 refused otherwise on the host refuses the guest's access() too.
ACCESS_GOES_THROUGH_FACCESSAT2 = bool(QEMU) and elf_machine(TOOL)[1] in (183, 243)


def by_the_mode_bits(way, caller):
    _, error, calls, proc = way
    access_refused = "access" in calls or (ACCESS_GOES_THROUGH_FACCESSAT2 and
                                           error in ("EPERM", "EINVAL"))
    return error is not None and (proc is not None or access_refused or
                                  caller in ACCESS_JUDGES_OTHERWISE)


def refuse_by_acl(path, user):
    """Gives `path` an ACL that refuses `user` and keeps its mode's classes:
    system.posix_acl_access as the kernel takes it (version 2, then each
    entry's tag, permissions and id)."""
    user_obj, named_user, group_obj, mask, other = 0x01, 0x02, 0x04, 0x10, 0x20
    undefined = 0xFFFFFFFF
    entries = [(user_obj, 6, undefined), (named_user, 0, user), (group_obj, 4, undefined),
               (mask, 4, undefined), (other, 4, undefined)]
    os.setxattr(path, "system.posix_acl_access",
                struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))


@posix_only("POSIX permissions")
class ReadAccess(Case):
    """Each file for each caller, in each way: described when the caller's
    own open for reading succeeds, else "cannot be opened" (status 2). As
    root every caller and way runs; as another user, that user is the
    owner, of the files it can make, in the ways that need no root."""

    @classmethod
    def setUpClass(cls):
        cls.rooted = os.geteuid() == 0
        if not cls.rooted and os.environ.get("CI"):
            raise AssertionError("the callers need root, and CI must run them all")
        cls.folder = os.path.join(WORK, "access")
        cls.names = cls.make(cls.folder, cls.rooted)
        if cls.rooted:
            mount_odd_fs(os.path.join(cls.folder, "odd"), cls.addClassCleanup)
            cls.names += [os.path.join(b"access/odd", name.encode()) for name in ODD_FILES]
            cls.names.append(cls.write_only_sysfs_attribute())
        cls.target = os.path.join(WORK, "access-readable")
        with open(cls.target, "wb") as f:
            f.write(b"readable")
        cls.copies = cls.copy_tools(cls.rooted)

    @staticmethod
    def make(folder, rooted):
        os.makedirs(os.path.join(folder, "closed"))
        names = []
        for name, kind, mode, owner, group in FILES:
            if not rooted and (owner, group) != (OWNER, OWNER):
                continue
            path = os.path.join(folder, name)
            if kind == "fifo":
                os.mkfifo(path)
            else:
                with open(path, "wb") as f:
                    f.write(b"x" * 5)
            if rooted:
                os.chown(path, owner, group)
            os.chmod(path, mode)
            if name == "acl-refuses-nobody":
                refuse_by_acl(path, NOBODY)
            names.append(os.path.join(b"access", name.encode()))
        if rooted:
            os.chown(os.path.join(folder, "closed"), OWNER, OWNER)
        os.chmod(os.path.join(folder, "closed"), 0o600)
        return names

    @staticmethod
    def write_only_sysfs_attribute():
        """A sysfs attribute with no read bit, which every bus has."""
        for bus in sorted(os.listdir("/sys/bus")):
            path = os.path.join(b"/sys/bus", bus.encode(), b"uevent")
            if os.path.exists(path) and os.stat(path).st_mode & 0o444 == 0:
                return path
        raise AssertionError("no write-only uevent attribute under /sys/bus")

    @staticmethod
    def copy_tools(rooted):
        """The copies of the tool and of the oracle that each caller runs."""
        copies = {"plain": (tool_for_nobody(), built("opens"))}
        if not rooted:
            return copies
        for kind, mode in [("set-uid", 0o4755), ("file-capabilities", 0o755)]:
            pair = []
            for source in (TOOL, built("opens")):
                copy = os.path.join(WORK.encode(), os.path.basename(source) + b"-" +
                                    kind.encode())
                shutil.copy(source, copy)
                if kind == "set-uid":
                    os.chown(copy, OWNER, OWNER)
                os.chmod(copy, mode)
                if kind == "file-capabilities":
                    subprocess.run([sbin("setcap"), "cap_dac_override,cap_dac_read_search+p",
                                    copy], check=True, timeout=60)
                pair.append(copy)
            copies[kind] = tuple(pair)
        return copies

    def callers(self):
        """The callers this run can be, and those it cannot, each with why."""
        if not self.rooted:
            return UNPRIVILEGED, {}
        found, left_out = list(CALLERS), {}
        if os.statvfs(WORK).f_flag & os.ST_NOSUID:
            if os.environ.get("CI"):
                raise AssertionError("the work folder's file system takes no set-uid bit, "
                                     "and CI must run the set-id callers")
            left_out.update((c, "the work folder's file system takes no set-uid bit")
                            for c in SET_ID)
        if QEMU or OPTIONS.sanitized:
            left_out.update((c, NOT_APPLICABLE + "qemu-user takes no set-id bit, and the "
                                "sanitizers' run-time fails a set-id start") for c in SET_ID)
        reason = user_namespace_refused()
        if reason:
            if os.environ.get("CI"):
                raise AssertionError(reason + ", and CI must run root in a user namespace")
            left_out.update((c, reason) for c in CALLERS if CALLERS[c][3])
        return [c for c in found if c not in left_out], left_out

    def ways(self):
        if not self.rooted or QEMU or OPTIONS.sanitized:
            # A mount namespace needs root; qemu-user and the sanitizers'
            # run-time read /proc themselves.
            return [way for way in WAYS if way[3] is None]
        return WAYS

    def as_caller(self, caller, command, proc=None):
        """`command` run as `caller`, with /proc as PROC_SETUPS[proc] says."""
        user, capabilities, _, namespace = caller
        if self.rooted and (user or capabilities):
            command = [b"setpriv"] + user + capabilities + command
        if proc:
            command = with_proc(proc, command, namespace)
        elif namespace:
            command = [b"unshare", b"-Ur"] + command
        return command

    def oracle(self, caller):
        """What the caller's own open of each file gets: 0 or the error."""
        copy = self.copies[caller[2]][1]
        done = subprocess.run(self.as_caller(caller, [copy] + self.names), cwd=WORK,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((done.stderr, done.returncode), (b"", 0))
        return [int(line) for line in done.stdout.split()]

    def tool_run(self, way, caller):
        """The tool on each file in turn, as `caller`, judging in `way`:
        its output, each status after its report."""
        _, error, calls, proc = way
        tool = self.copies[caller[2]][0]
        capped = ([b"prlimit", b"--as=%d" % OPTIONS.address_space]
                  if OPTIONS.address_space else [])
        words = [shlex.quote(os.fsdecode(w)) for w in capped + tool_command([], tool=tool)[0]]
        loop = 'for f in "$@"; do ' + " ".join(words) + ' "$f"; echo "status $?"; done'
        command = self.as_caller(caller, [b"sh", b"-c", loop.encode(), b"sh"] + self.names,
                                 proc)
        if error:
            command = with_errors(calls, error, command)
        done = subprocess.run(command, cwd=WORK, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120, env=dict(TRACED_ENVIRONMENT or os.environ,
                                                    PROC_TARGET=self.target))
        return done.stdout, done.stderr, done.returncode

    def expected(self, way, caller, verdicts, verdicts_without_overrides):
        """The output the caller should see in `way`: for each file, its
        report where the kernel's open succeeded, else the refusal."""
        mode_bits = by_the_mode_bits(way, caller)
        tool = self.copies[CALLERS[caller][2]][0]
        out = b""
        for index, path in enumerate(self.names):
            verdict = verdicts[index]
            name = os.fsdecode(path)[len("access/"):]
            if mode_bits and name in TWINS:
                verdict = verdicts[self.names.index(b"access/" + TWINS[name].encode())]
            if mode_bits and way[3] is not None and self.shows_overflow_id(path):
                # Where /proc cannot show that the caller's namespace maps
                # every id, a capability overrides nothing for a file shown
                # as the overflow id's, as the documents say.
                verdict = verdicts_without_overrides[index]
            if verdict == 0:
                size = os.stat(os.path.join(WORK.encode(), path)).st_size
                out += report(path, size, size) + b"status 0\n"
            else:
                out += refused(path, tool) + b"status 2\n"
        return out

    @staticmethod
    def shows_overflow_id(path):
        status = os.stat(os.path.join(WORK.encode(), path))
        return NOBODY in (status.st_uid, status.st_gid)

    def test_the_verdict_is_the_opens(self):
        callers, left_out = self.callers()
        for caller, reason in left_out.items():
            with self.subTest(caller=caller):
                self.skipTest(reason)
        oracles = {c: (self.oracle(CALLERS[c]), self.oracle(without_overrides(c)))
                   for c in callers}
        # The oracle refuses some and lets some through, for every caller.
        for caller, (verdicts, _) in oracles.items():
            self.assertIn(0, verdicts, caller)
            self.assertTrue(any(verdicts), caller)
        runs = [(way, caller) for way in self.ways() for caller in callers]
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            results = list(pool.map(lambda run: self.tool_run(run[0], CALLERS[run[1]]), runs))
        for (way, caller), got in zip(runs, results):
            with self.subTest(way=way[0], caller=caller):
                expected = self.expected(way, caller, *oracles[caller])
                self.assertEqual((got[0].decode(errors="replace"), got[1], got[2]),
                                 (expected.decode(errors="replace"), b"", 0))


@posix_only("POSIX permissions")
class ProcNamingAnother(Case):
    """/proc that names, for the descriptor looked at, a file of the same
    inode number on another file system: it is not the file looked at, and
    its verdict is not taken."""

    def test_same_inode_number_elsewhere(self):
        if QEMU or OPTIONS.sanitized:
            self.skipTest("qemu-user and the sanitizers' run-time read /proc themselves")
        looked = os.path.join(WORK, mount_tmpfs(self, "tmpfs-looked").decode(), "file")
        other = os.path.join(WORK, mount_tmpfs(self, "tmpfs-other").decode(), "file")
        for path, mode in [(looked, 0o000), (other, 0o644)]:
            with open(path, "wb") as f:
                f.write(b"x" * 5)
            os.chmod(path, mode)
        self.assertEqual(os.stat(looked).st_ino, os.stat(other).st_ino)
        tool = tool_for_nobody()
        as_nobody = [b"setpriv"] + ids(NOBODY)
        oracle = subprocess.run(as_nobody + [built("opens"), looked], capture_output=True,
                                check=True, timeout=60).stdout
        self.assertNotEqual(oracle, b"0\n")
        command = with_errors(["faccessat2"], "ENOSYS",
                              with_proc("naming another file", as_nobody + [tool, looked.encode()]))
        done = subprocess.run(command, cwd=WORK, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=60, env=dict(TRACED_ENVIRONMENT or os.environ,
                                                   PROC_TARGET=other))
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (refused(looked.encode(), tool), b"", 2))


if __name__ == "__main__":
    main()
