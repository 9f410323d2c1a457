#!/usr/bin/env python3
"""Who may have a file described: read access judged as an open would
judge it, by the effective ids, in every way the tool can ask, and never by
opening the file."""

import os
import shlex
import shutil
import stat
import subprocess
import sys
import unittest

from harness import *

# Users of the test's own, by number: none needs a name.
OWNER = 65533
NOBODY = 65534
GROUP = 4242  # a further group of the member's

# Who runs the tool, and with which ids; the set-uid copy runs as nobody with
# the effective user OWNER.
CALLERS = {
    "root": None,
    "owner": (OWNER, OWNER, []),
    "nobody": (NOBODY, NOBODY, []),
    "member": (NOBODY, NOBODY, [GROUP]),
    "set-uid": (NOBODY, NOBODY, []),
}

# Each file: its name, its kind and mode, its owner and group, and the
# callers that may read it (the rest are refused). "closed/" is a folder of
# the owner's that may not be searched.
FILES = [
    ("readable", "file", 0o644, OWNER, OWNER, {"root", "owner", "nobody", "member", "set-uid"}),
    ("mode-000", "file", 0o000, OWNER, OWNER, {"root"}),
    ("owners-0600", "file", 0o600, OWNER, OWNER, {"root", "owner", "set-uid"}),
    ("nobodys-0600", "file", 0o600, NOBODY, NOBODY, {"root", "nobody", "member"}),
    ("fifo-0600", "fifo", 0o600, OWNER, OWNER, {"root", "owner", "set-uid"}),
    ("fifo-0604", "fifo", 0o604, OWNER, OWNER, {"root", "owner", "nobody", "member", "set-uid"}),
    # The group's bits decide for a member of the file's group, whatever the
    # others' say, and the owner's for the owner.
    ("group-0040", "file", 0o040, OWNER, NOBODY, {"root", "nobody", "member"}),
    ("group-0404", "file", 0o404, OWNER, NOBODY, {"root", "owner", "set-uid"}),
    ("further-group-0040", "file", 0o040, OWNER, GROUP, {"root", "member"}),
    ("closed/inside", "file", 0o644, OWNER, OWNER, {"root"}),
]

# A mount namespace whose /proc is made private and goes, then SETUP runs:
# only /proc is made private, since making all of / private fails where / is
# no mount point of its own (a chroot), and an unmount of a shared /proc
# would reach the machine's.
HIDE_PROC = "mount --make-rprivate /proc && umount -l /proc"
PROC = {
    "present": None,
    "absent": HIDE_PROC,
    # /proc/self is a file: ENOTDIR.
    "not a folder": HIDE_PROC + " && mount -t tmpfs tmpfs /proc && : >/proc/self",
    # Only root may enter: EACCES for everyone else, ENOENT for root.
    "refused": HIDE_PROC + " && mount -t tmpfs -o mode=0700 tmpfs /proc",
    # Every descriptor's name there reaches a readable file, not the one looked at.
    "naming another file": HIDE_PROC + " && mount -t tmpfs tmpfs /proc && mkdir -p /proc/self/fd"
                           " && for n in 0 1 2 3 4 5 6 7 8 9; do ln -s \"$READABLE\""
                           " /proc/self/fd/$n; done",
}

# Each way the tool can be made to judge: what faccessat2 answers (None: as
# the kernel does) and what /proc is.
WAYS = [
    ("faccessat2", None, "present"),
    ("faccessat2 ENOSYS, through /proc", "ENOSYS", "present"),
    ("faccessat2 EPERM, through /proc", "EPERM", "present"),
    # What qemu-user answers on a host kernel without faccessat2.
    ("faccessat2 EINVAL, through /proc", "EINVAL", "present"),
    ("faccessat2 ENOSYS, no /proc: the mode bits", "ENOSYS", "absent"),
    ("faccessat2 EPERM, no /proc: the mode bits", "EPERM", "absent"),
    ("faccessat2 ENOSYS, /proc not a folder", "ENOSYS", "not a folder"),
    ("faccessat2 EPERM, /proc refused", "EPERM", "refused"),
    ("faccessat2 ENOSYS, /proc naming another file", "ENOSYS", "naming another file"),
]


@posix_only("POSIX permissions")
class ReadAccess(Case):
    """Each file for each caller, in each way: described when the caller may
    read it, else "cannot be opened" (status 2), as an open would judge it.
    As root every caller and way runs; as another user, that user is the
    owner, of the files it can make, in the ways that need no root."""

    def make(self, folder, rooted):
        os.makedirs(os.path.join(folder, "closed"))
        rows = []
        for name, kind, mode, owner, group, readers in FILES:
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
            rows.append((name, kind, readers))
        if rooted:
            os.chown(os.path.join(folder, "closed"), OWNER, OWNER)
        os.chmod(os.path.join(folder, "closed"), 0o600)
        return rows

    def tool(self, rooted):
        """The copy of the tool that every caller can run, and the set-uid
        one, owned by OWNER."""
        tool = tool_for_nobody()
        if not rooted:
            return tool, None
        setuid = os.path.join(WORK.encode(), b"Quindare-set-uid")
        if not os.path.exists(setuid):
            shutil.copy(TOOL, setuid)
            os.chown(setuid, OWNER, OWNER)
            os.chmod(setuid, 0o4755)
        return tool, setuid

    def command(self, error, proc, caller, tool, names):
        """The command that runs the tool on each of `names` in turn, as
        `caller` (None: as this process), printing each status after its report, with faccessat2
        answering `error` and /proc as `proc` says."""
        capped = ([b"prlimit", b"--as=%d" % OPTIONS.address_space]
                  if OPTIONS.address_space else [])
        words = [shlex.quote(os.fsdecode(w)) for w in capped + tool_command([], tool=tool)[0]]
        loop = ('for f in "$@"; do ' + " ".join(words) + ' "$f"; echo "status $?"; done')
        command = [b"sh", b"-c", loop.encode(), b"sh"] + names
        ids = CALLERS[caller] if caller else None
        if ids:
            user, group, groups = ids
            command = [b"setpriv", b"--reuid=%d" % user, b"--regid=%d" % group,
                       b"--groups=" + b",".join(b"%d" % g for g in groups) if groups
                       else b"--clear-groups"] + command
        if PROC[proc]:
            command = [b"unshare", b"-m", b"--propagation", b"unchanged", b"sh", b"-c",
                       PROC[proc].encode() + b' && exec "$@"', b"sh"] + command
        if error:
            command = [strace(), b"-f", b"-qq", b"-o", b"/dev/null",
                       b"-e", b"inject=faccessat2:error=" + error.encode()] + command
        return command

    def test_verdicts(self):
        rooted = os.geteuid() == 0
        if not rooted and os.environ.get("CI"):
            raise AssertionError("the callers need root, and CI must run them all")
        folder = os.path.join(WORK, "access")
        rows = self.make(folder, rooted)
        readable = os.path.join(WORK, "access-readable")
        with open(readable, "wb") as f:
            f.write(b"readable")
        tool, setuid = self.tool(rooted)
        callers = list(CALLERS) if rooted else ["owner"]
        if rooted and os.statvfs(WORK).f_flag & os.ST_NOSUID:
            if os.environ.get("CI"):
                raise AssertionError("the work folder's file system takes no set-uid bit, "
                                     "and CI must run the set-uid caller")
            print("the work folder's file system takes no set-uid bit: no set-uid caller",
                  file=sys.stderr)
            callers.remove("set-uid")
        if QEMU or OPTIONS.sanitized:
            # qemu-user runs a program as data: no set-id bit is taken. The
            # sanitizers' run-time cannot check a set-id process, and fails
            # its exit.
            callers = [c for c in callers if c != "set-uid"]
        ways = WAYS
        if not rooted or QEMU or OPTIONS.sanitized:
            # A mount namespace needs root; qemu-user and the sanitizers'
            # run-time read /proc themselves.
            ways = [way for way in WAYS if way[2] == "present"]
        names = [os.path.join(b"access", name.encode()) for name, _, _ in rows]
        for way, error, proc in ways:
            for caller in callers:
                with self.subTest(way=way, caller=caller):
                    used = setuid if caller == "set-uid" else tool
                    expected = b""
                    for (name, kind, readers), path in zip(rows, names):
                        size = 0 if kind == "fifo" else 5
                        expected += (report(path, size, size) + b"status 0\n"
                                     if caller in readers else
                                     refused(path, used) + b"status 2\n")
                    command = self.command(error, proc, caller if rooted else None, used, names)
                    done = subprocess.run(command,
                                          cwd=WORK, stdin=subprocess.DEVNULL,
                                          capture_output=True, timeout=60,
                                          env=dict(TRACED_ENVIRONMENT or os.environ,
                                                   READABLE=readable))
                    self.assertEqual((done.stdout.decode(errors="replace"), done.stderr,
                                      done.returncode),
                                     (expected.decode(errors="replace"), b"", 0))


if __name__ == "__main__":
    main()
