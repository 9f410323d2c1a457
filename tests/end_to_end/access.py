#!/usr/bin/env python3
"""Who may have a file described: "cannot be opened" means what the
kernel's permission check refuses the caller, in every way the tool can be
made to judge, and the file is never opened to tell. The kernel is the
oracle: each verdict expected is what a small program's open (opens.c)
gets, run by the same caller with the same ids and capabilities, measured
here, for files that no check made only at the open refuses."""

import concurrent.futures
import errno
import os
import re
import shlex
import shutil
import stat
import struct
import subprocess
import sys
import unittest

from harness import *
import progress

# Users of the test's own, by number: none needs a name.
OWNER = 65533
NOBODY = 65534
GROUP = 4242  # a further group of the member's
# How an id that a user namespace or an idmapped mount leaves unmapped shows.
with open("/proc/sys/kernel/overflowuid") as overflow:
    OVERFLOW = int(overflow.read())

# Each file in the work folder: its name, its kind and mode, its owner and
# group. "closed/" is a folder of the owner's that may not be searched.
FILES = [
    ("readable", "file", 0o644, OWNER, OWNER),
    ("mode-000", "file", 0o000, OWNER, OWNER),
    ("owners-0600", "file", 0o600, OWNER, OWNER),
    # Shown as 65534, as a file of an id that the caller's user namespace
    # does not map is shown.
    ("nobodys-0600", "file", 0o600, NOBODY, NOBODY),
    # Refused to its owner, and let through to its group and others: for a
    # caller who shows as nobody where 65534 may be anyone, the owner's bit
    # decides.
    ("nobodys-0044", "file", 0o044, NOBODY, NOBODY),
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
# the read check and the open of three with EPERM, EINVAL and EBADF,
# whoever asks, and gives three block counts that no disk has.
ODD_FILES = ["plain", "access-eperm", "access-einval", "access-ebadf", "blocks-2^55",
             "blocks-2^55+1", "blocks-2^63"]

# Files under idmapped/, a mount of a folder of the test's own idmapped by a
# namespace that maps every id below OWNER to itself: through it, a file of
# OWNER's shows as the overflow id's, and no caller is its owner.
IDMAPPED_FILES = [("owner-unmapped-0600", 0o600), ("owner-unmapped-0006", 0o006)]

# Where the mode bits are the last resort, a refusal from beyond them is not
# seen, as the tool's documents say: an ACL's, and a FUSE daemon's own. Such
# a file is judged there as its twin is, a file of the same mode, owner and
# group that nothing else judges.
TWINS = {"acl-refuses-nobody": "roots-0644", **{"odd/" + name: "roots-0644"
                                               for name in ["access-eperm", "access-einval",
                                                            "access-ebadf"]}}
# Where the capabilities are unknown, the file in the folder that may not
# be searched is reached by the capabilities the kernel's lookup takes, and
# judged by the mode bits as for a caller that holds none: as its twin, of
# the same mode, owner and group, outside that folder.
CLOSED_TWINS = {"closed/inside": "readable"}

# The two capabilities that override a file's mode bits, dropped, as
# setpriv takes them.
DROP_OVERRIDES = [b"--inh-caps=-dac_override,-dac_read_search",
                  b"--bounding-set=-dac_override,-dac_read_search"]


def ids(user, groups=()):
    return [b"--reuid=%d" % user, b"--regid=%d" % user,
            b"--groups=" + b",".join(b"%d" % g for g in groups) if groups else b"--clear-groups"]


# The user namespaces that callers run in, each held for the run: its uid
# and gid maps, as root writes them, or the user whose own namespace maps
# its own ids alone, which that user alone may enter. "maps nothing" is made
# by the caller itself, with unshare -U, and has no maps.
NAMESPACES = {
    "maps root": ("0 0 1\n", "0 0 1\n"),
    "maps every uid, the gids below nobody's": ("0 0 4294967295\n", "0 0 %d\n" % NOBODY),
    "maps nothing": None,
    "maps only nobody": NOBODY,
}
# Whether each maps every uid and every gid, as the initial one does.
MAPS_EVERY_ID = {None: (True, True), "maps root": (False, False),
                 "maps every uid, the gids below nobody's": (True, False),
                 "maps nothing": (False, False), "maps only nobody": (False, False)}

# Who runs the tool: setpriv's words for the ids, setpriv's words for the
# capabilities, which copy runs (the plain one, the set-uid one owned by
# OWNER, the set-gid one of GROUP, the set-uid one owned by root, or one
# given both overriding capabilities as permitted, not effective, file
# capabilities), and in which user namespace (None: the machine's).
CALLERS = {
    "root": ([], [], "plain", None),
    "owner": (ids(OWNER), [], "plain", None),
    "nobody": (ids(NOBODY), [], "plain", None),
    "member": (ids(NOBODY, [GROUP]), [], "plain", None),
    "set-uid": (ids(NOBODY), [], "set-uid", None),
    "set-gid": (ids(NOBODY), [], "set-gid", None),
    "set-uid root": (ids(NOBODY), [], "set-uid root", None),
    "nobody, CAP_DAC_READ_SEARCH ambient": (
        ids(NOBODY), [b"--inh-caps=+dac_read_search", b"--ambient-caps=+dac_read_search"],
        "plain", None),
    "root, both capabilities permitted, none effective (SECBIT_NOROOT)": (
        [], [b"--securebits=+noroot"], "file-capabilities", None),
    "root without either capability": ([], DROP_OVERRIDES, "plain", None),
    "root in a user namespace": ([], [], "plain", "maps root"),
    # Its further group shows as the overflow id, as do the files' groups.
    "root in a user namespace, in a group it does not map": (
        [b"--groups=%d" % (GROUP + 1)], [], "plain", "maps root"),
    "root in a user namespace that maps every uid, not every gid": (
        [], [], "plain", "maps every uid, the gids below nobody's"),
    # Shown as the overflow id, as is every file.
    "nobody in a user namespace that maps nothing": (ids(NOBODY), [], "plain", "maps nothing"),
    # Nobody is mapped, as itself, and so is the file of 65534 it owns: the
    # tool cannot tell that from an unmapped owner shown as 65534.
    "nobody in a user namespace that maps only nobody": (ids(NOBODY), [], "plain",
                                                         "maps only nobody"),
    # More groups than the tool keeps room for on its stack, 32, and fewer,
    # and more than a page of them: the file's group comes last.
    "nobody in 20 groups": (ids(NOBODY, list(range(5000, 5019)) + [GROUP]), [], "plain", None),
    "nobody in 40 groups": (ids(NOBODY, list(range(5000, 5039)) + [GROUP]), [], "plain", None),
    "nobody in 1,100 groups": (ids(NOBODY, list(range(5000, 6099)) + [GROUP]), [], "plain",
                               None),
}
# Callers that the run as another user than root can be.
UNPRIVILEGED = ["owner"]
# Set-id and file-capability starts: qemu-user runs a program as data, and
# takes no set-id bit or file capability; the sanitizers' run-time cannot
# check a set-id process, and fails its exit.
SET_ID = {"set-uid", "set-gid", "set-uid root",
          "root, both capabilities permitted, none effective (SECBIT_NOROOT)"}
# The copies, by kind: the mode, owner and group of each.
SET_ID_COPIES = {"set-uid": (0o4755, OWNER, OWNER), "set-gid": (0o2755, OWNER, GROUP),
                 "set-uid root": (0o4755, 0, 0), "file-capabilities": (0o755, 0, 0)}


def without_overrides(caller):
    """The same caller without either overriding capability in its
    effective set: what the mode bits and ACLs alone let it read."""
    user, capabilities, copy, namespace = CALLERS[caller]
    if capabilities and capabilities[0].startswith(b"--inh-caps=+"):
        return user, [], copy, namespace
    if not any(word.startswith(b"--reuid=") for word in user) or copy == "set-uid root":
        return user, capabilities + [w for w in DROP_OVERRIDES if w not in capabilities], copy, namespace
    return CALLERS[caller]


# Each way the tool can be made to judge: the calls that answer an error
# instead of the kernel (None: as the kernel does), what /proc is, and what
# answers them: strace around the whole run (None), strace around each run
# of the tool alone ("each run"), or the tests' own seccomp filter
# (filtered.c) in one of its kinds. The access refused too, or /proc not
# there to tell, leave the mode bits.
WAYS = [
    ("faccessat2", None, [], None, None),
    # faccessat2 answers alone: a file's own EBADF is the kernel's verdict.
    ("access EPERM: faccessat2 alone", "EPERM", ["access", "faccessat"], None, None),
    ("faccessat2 ENOSYS, through /proc", "ENOSYS", ["faccessat2"], None, None),
    ("faccessat2 EPERM, through /proc", "EPERM", ["faccessat2"], None, None),
    # What a FUSE daemon or a filter may answer.
    ("faccessat2 EINVAL, through /proc", "EINVAL", ["faccessat2"], None, None),
    # The kernel gives no EBADF for a descriptor it gave; a filter may.
    ("faccessat2 EBADF from a filter, through /proc", "EBADF", ["faccessat2"], None, "ebadf"),
    # A filter that lets -1 through, as a probe for the kernel might ask.
    ("faccessat2 EPERM from a filter for every descriptor but -1, through /proc", "EPERM",
     ["faccessat2"], None, "descriptor"),
    ("faccessat2 ENOSYS, no /proc: the mode bits", "ENOSYS", ["faccessat2"], "absent", None),
    ("faccessat2 EPERM, no /proc: the mode bits", "EPERM", ["faccessat2"], "absent", None),
    ("faccessat2 ENOSYS, /proc not a folder", "ENOSYS", ["faccessat2"], "not a folder", None),
    ("faccessat2 EPERM, /proc refused", "EPERM", ["faccessat2"], "refused", None),
    ("faccessat2 ENOSYS, /proc naming another file", "ENOSYS", ["faccessat2"],
     "naming another file", None),
    ("faccessat2 ENOSYS, /proc a tmpfs claiming every id mapped", "ENOSYS", ["faccessat2"],
     "a tmpfs claiming every id mapped", None),
    # access() is faccessat() on machines without the older call.
    ("faccessat2 and access ENOSYS: the mode bits", "ENOSYS",
     ["faccessat2", "access", "faccessat"], None, None),
    ("faccessat2 and access EPERM: the mode bits", "EPERM",
     ["faccessat2", "access", "faccessat"], None, None),
    # A filter's ENOENT, which the kernel gives for a name that is not
    # there: the mode bits decide, not that answer.
    ("faccessat2 EPERM, access ENOENT from a filter: the mode bits", "EPERM",
     ["faccessat2", "access", "faccessat"], None, "access-enoent"),
    # statx refused too, as a kernel before 4.11 refuses it, the look has
    # no mount's number, which /proc/self/fdinfo gives instead.
    ("faccessat2 EPERM, statx ENOSYS, access ENOENT from a filter: the mode bits, the mount "
     "from fdinfo", "EPERM", ["faccessat2", "access", "faccessat", "statx"], None,
     "access-enoent-statx"),
    # The capabilities unknown: the mode bits, as for a caller that holds
    # none. Only the tool is refused capget, which setpriv needs.
    ("faccessat2 and capget EPERM: the mode bits, no capability", "EPERM",
     ["faccessat2", "capget"], None, "each run"),
]
FILTERS = {"ebadf", "descriptor", "access-enoent", "access-enoent-statx"}
# One way of each kind that asks the kernel something of its own: its check,
# access() and the files of /proc, a seccomp filter, and the mode bits with
# no /proc. The rest differ from these only in the tool's own code, which
# is the same on every kernel. Where the environment word below asks, only
# these run: a kernel booted under emulation runs each way many times
# slower (tools/kernels --few-ways, as CI does).
FEW_WAYS = {"faccessat2", "faccessat2 ENOSYS, through /proc",
            "faccessat2 EBADF from a filter, through /proc",
            "faccessat2 ENOSYS, no /proc: the mode bits",
            # /proc/self/fdinfo's mount number, as each kernel writes it.
            "faccessat2 EPERM, statx ENOSYS, access ENOENT from a filter: the mode bits, the "
            "mount from fdinfo"}
FEW_WAYS_ASKED = "QUINDAREL_FEW_WAYS"
# The callers whose capabilities or ids access() takes otherwise than their
# open does, so that /proc cannot be asked for them either.
ACCESS_JUDGES_OTHERWISE = {"set-uid", "set-gid", "set-uid root",
                           "nobody, CAP_DAC_READ_SEARCH ambient",
                           "root, both capabilities permitted, none effective (SECBIT_NOROOT)"}


# qemu-user makes a guest's faccessat() with the host C library's
# faccessat(), which asks faccessat2 and takes another way only on ENOSYS:
# on a machine whose access() is faccessat(), which has no access() system
# call of its own (64-bit Arm and RISC-V, ELF machines 183 and 243), a
# faccessat2 refused otherwise on the host refuses the guest's access() too.
ACCESS_GOES_THROUGH_FACCESSAT2 = bool(QEMU) and elf_machine(TOOL)[1] in (183, 243)


def by_the_mode_bits(way, caller):
    _, error, calls, proc, _ = way
    access_refused = "access" in calls or (ACCESS_GOES_THROUGH_FACCESSAT2 and
                                           error in ("EPERM", "EINVAL", "EBADF"))
    return "faccessat2" in calls and (proc is not None or access_refused or "capget" in calls or
                                      caller in ACCESS_JUDGES_OTHERWISE)


# A user and a group that no caller is, or is in.
STRANGER = (4243, 4244)


def kernel_ids(caller):
    """The effective user and group by which the kernel judges `caller`,
    as the machine's own namespace numbers them: setpriv's, or those of
    the set-id copy's owner or group."""
    user, _, copy, _ = CALLERS[caller]
    uid = gid = 0
    for word in user:
        if word.startswith(b"--reuid="):
            uid = int(word[len(b"--reuid="):])
        elif word.startswith(b"--regid="):
            gid = int(word[len(b"--regid="):])
    mode, owner, group = SET_ID_COPIES.get(copy, (0, 0, 0))
    return owner if mode & stat.S_ISUID else uid, group if mode & stat.S_ISGID else gid


def needs_a_loader(program):
    """Whether `program` names a dynamic loader (PT_INTERP), which a chroot
    that holds the program alone has not."""
    bits, _ = elf_machine(program)
    with open(program, "rb") as f:
        data = f.read(1 << 16)
    order = "little" if data[5] == 1 else "big"

    def number(at, size):
        return int.from_bytes(data[at:at + size], order)
    start, size, count = ((number(32, 8), number(54, 2), number(56, 2)) if bits == 64 else
                          (number(28, 4), number(42, 2), number(44, 2)))
    pt_interp = 3
    return any(number(start + i * size, 4) == pt_interp for i in range(count))


def mount_listed(path):
    """Whether /proc/self/mountinfo lists the mount that `path` is on. In a
    chroot whose root is no mount of its own, as tools/fresh-debian runs
    the tests, the mount that holds it lies outside the root and is not
    listed: the tool cannot tell it from an idmapped one there. No file of
    the table is a mount point: each is on its folder's mount, looked at
    in its stead, since a caller other than root may not reach every file
    (closed/inside)."""
    descriptor = os.open(os.path.dirname(path), os.O_PATH)
    try:
        with open(f"/proc/self/fdinfo/{descriptor}") as f:
            mount = re.search(r"^mnt_id:\s*(\d+)$", f.read(), re.MULTILINE).group(1)
    finally:
        os.close(descriptor)
    with open("/proc/self/mountinfo") as table:
        return any(line.split(" ", 1)[0] == mount for line in table)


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


@asks_the_kernel
@posix_only("POSIX permissions")
class ReadAccess(Case):
    """Each file for each caller, in each way: described when the caller's
    own open for reading succeeds, else "cannot be opened" (status 2). As
    root every caller and way runs; as another user, that user is the
    owner, of the files it can make, in the ways that need no root."""

    @classmethod
    def setUpClass(cls):
        cls.rooted = os.geteuid() == 0
        cls.idmapped_source = None
        cls.idmapped_missing = "the idmapped mount needs root"
        if not cls.rooted and os.environ.get("CI"):
            raise AssertionError("the callers need root, and CI must run them all")
        cls.folder = os.path.join(WORK, "access")
        cls.names = cls.make(cls.folder, cls.rooted)
        if cls.rooted:
            mount_odd_fs(os.path.join(cls.folder, "odd"), cls.addClassCleanup)
            cls.names += [os.path.join(b"access/odd", name.encode()) for name in ODD_FILES]
            cls.names.append(cls.write_only_sysfs_attribute())
            cls.names.append(cls.write_only_cgroup2_file())
            cls.namespaces = cls.hold_namespaces()
            cls.names += cls.idmapped_files()
        cls.target = os.path.join(WORK, "access-readable")
        with open(cls.target, "wb") as f:
            f.write(b"readable")
        cls.copies = cls.copy_tools(cls.rooted)
        cls.filtered = built("filtered")
        cls.listed = [mount_listed(os.path.join(WORK.encode(), name)) for name in cls.names]
        cls.fdinfo_read = {}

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

    @classmethod
    def write_only_cgroup2_file(cls):
        """A file with no read bit in a cgroup of the run's own (its
        cgroup.kill, 0200), on a cgroup2 mount of its own in the work
        folder. The clean-up after a run removes the cgroup, named after
        the work folder, however the run ends."""
        mount = os.path.join(WORK, "access-cgroup2")
        os.mkdir(mount)
        progress.run(["mount", "-t", "cgroup2", "cgroup2", mount], check=True)
        cls.addClassCleanup(progress.run, ["umount", mount], check=True)
        group = os.path.join(mount, os.path.basename(WORK))
        os.mkdir(group)
        cls.addClassCleanup(os.rmdir, group)
        for name in sorted(os.listdir(group)):
            mode = os.stat(os.path.join(group, name)).st_mode
            if stat.S_ISREG(mode) and mode & 0o444 == 0:
                return os.path.relpath(os.path.join(group, name), WORK).encode()
        # cgroup.kill came in Linux 5.14 (none on Debian 11's 5.10): before
        # it no cgroup2 file lacks a read bit, and one given that mode is
        # judged alike, since kernfs checks the mode at open for sysfs only.
        made = os.path.join(group, "cgroup.procs")
        os.chmod(made, 0o200)
        return os.path.relpath(made, WORK).encode()

    @classmethod
    def hold_namespaces(cls):
        """The words that enter each user namespace of NAMESPACES, those
        held for the run made now. None where no user namespace can be
        made here."""
        if user_namespace_refused():
            return None
        entered = {None: []}
        for name, maps in NAMESPACES.items():
            if maps is None:
                entered[name] = [b"unshare", b"-U"]
                continue
            held = "access-namespace-%d" % len(entered)
            path = (held_user_namespace(cls.addClassCleanup, held, None, None, owner=maps)
                    if isinstance(maps, int) else held_user_namespace(cls.addClassCleanup, held,
                                                                      *maps))
            entered[name] = [b"nsenter", b"--user=" + os.fsencode(path),
                             b"--preserve-credentials"]
        return entered

    @classmethod
    def idmapped_files(cls):
        """IDMAPPED_FILES, through the idmapped mount: their names. None
        where this kernel or the work folder's file system cannot idmap a
        mount, with the reason printed; under CI, that fails."""
        # On ext4, which takes an idmapped mount from 5.12 on, as the
        # mount itself does: tmpfs, the work folder's in a guest of
        # tools/kernels, takes one only from 6.3.
        source = mount_ext4(cls.addClassCleanup, "access-idmapped-source")
        for name, mode in IDMAPPED_FILES:
            path = os.path.join(source, name)
            with open(path, "wb") as f:
                f.write(b"x" * 5)
            os.chown(path, OWNER, OWNER)
            os.chmod(path, mode)
        point = os.path.join(cls.folder, "idmapped")
        os.mkdir(point)
        try:
            if user_namespace_refused():
                raise OSError(user_namespace_refused())
            namespace = held_user_namespace(cls.addClassCleanup, "access-idmap",
                                            "0 0 %d\n" % OWNER, "0 0 %d\n" % OWNER)
            mount_idmapped(source, point, namespace)
        except OSError as error:
            if error.errno == errno.ENOSYS:
                print("no idmapped mount before Linux 5.12: its files are left out",
                      file=sys.stderr, flush=True)
                cls.idmapped_missing = NOT_APPLICABLE + "no idmapped mount before Linux 5.12"
                return []
            if os.environ.get("CI"):
                raise AssertionError(f"no idmapped mount here ({error}), and CI must run "
                                     "its files")
            print(f"no idmapped mount here ({error}): its files are left out",
                  file=sys.stderr, flush=True)
            cls.idmapped_missing = f"no idmapped mount here ({error})"
            return []
        cls.addClassCleanup(progress.run, ["umount", point], check=True)
        cls.idmapped_source = source
        return [os.path.join(b"access/idmapped", name.encode()) for name, _ in IDMAPPED_FILES]

    @staticmethod
    def copy_tools(rooted):
        """The copies of the tool and of the oracle that each caller runs."""
        copies = {"plain": (tool_for_nobody(), built("opens"))}
        if not rooted:
            return copies
        for kind, (mode, owner, group) in SET_ID_COPIES.items():
            pair = []
            for source in (TOOL, built("opens")):
                copy = os.path.join(WORK.encode(), os.path.basename(source) + b"-" +
                                    kind.replace(" ", "-").encode())
                shutil.copy(source, copy)
                os.chown(copy, owner, group)
                os.chmod(copy, mode)
                if kind == "file-capabilities":
                    progress.run([sbin("setcap"), "cap_dac_override,cap_dac_read_search+p",
                                  copy], check=True)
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
                raise AssertionError(reason + ", and CI must run callers in user namespaces")
            left_out.update((c, reason) for c in CALLERS if CALLERS[c][3])
        return [c for c in found if c not in left_out], left_out

    def ways(self):
        ways = WAYS
        if os.environ.get(FEW_WAYS_ASKED):
            ways = [way for way in WAYS if way[0] in FEW_WAYS]
        if not self.rooted or QEMU or OPTIONS.sanitized:
            # A mount namespace needs root; qemu-user and the sanitizers'
            # run-time read /proc themselves.
            return [way for way in ways if way[3] is None]
        return ways

    def as_caller(self, caller, command, proc=None):
        """`command` run as `caller`, with /proc as PROC_SETUPS[proc] says:
        the ids set as root, then the user namespace entered, whose entry
        gives every capability there, then the capabilities set, all within
        the mount namespace where /proc is so."""
        user, capabilities, _, namespace = caller
        if namespace:
            if capabilities:
                command = [b"setpriv"] + capabilities + command
            command = self.namespaces[namespace] + command
            capabilities = []
        if self.rooted and (user or capabilities):
            command = [b"setpriv"] + user + capabilities + command
        if proc:
            command = with_proc(proc, command)
        return command

    def oracle(self, caller, names=None):
        """What the caller's own open of each file gets, 0 or the error;
        and as the caller sees them, its own effective user, effective
        group and further groups, and each file's owner, group and mode.
        The files are the case's, or `names`."""
        copy = self.copies[caller[2]][1]
        names = self.names if names is None else names
        done = progress.run(self.as_caller(caller, [copy, b"--ids"] + names), cwd=WORK,
                            stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual((done.stderr, done.returncode), (b"", 0))
        lines = done.stdout.decode().splitlines()
        caller_ids = [int(word) for word in lines[0].split()]
        files = [[int(word) for word in line.split()[1:3]] + [int(line.split()[3], 8)]
                 for line in lines[1:]]
        return [int(line.split()[0]) for line in lines[1:]], (caller_ids, files)

    def class_verdicts(self, caller, modes):
        """Where an id shows as the overflow id, which id is behind it is
        the one thing that the kernel cannot be asked, since it shows each
        alike: the caller may be of the file's class or not. So each case
        is put to the kernel on its own: for each mode in `modes`, and the
        caller the owner of such a file or not, a member of its group or
        not, what the caller's own open gets, without the capabilities
        that override the mode bits, of a twin of that mode whose owner
        and group are ids that it surely is or is in, or surely not:
        {(mode, owner, member): 0 or the error}."""
        uid, gid = kernel_ids(caller)
        folder = os.path.join(WORK, "access-class-twins")
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, 0o755)
        twins = {}
        for mode in modes:
            for owner in (True, False):
                for member in (True, False):
                    ids_of = (uid if owner else STRANGER[0], gid if member else STRANGER[1])
                    path = os.path.join(folder, "%03o-%d-%d" % ((mode,) + ids_of))
                    if not os.path.exists(path):
                        with open(path, "wb") as f:
                            f.write(b"x")
                        os.chown(path, *ids_of)
                        os.chmod(path, mode)
                    twins[(mode, owner, member)] = os.path.relpath(path, WORK).encode()
        verdicts = self.oracle(without_overrides(caller), list(twins.values()))[0]
        return dict(zip(twins, verdicts))

    def tool_run(self, way, caller):
        """The tool on each file in turn, as `caller`, judging in `way`:
        its output, each status after its report."""
        _, error, calls, proc, how = way
        tool = self.copies[caller[2]][0]
        capped = ([b"prlimit", b"--as=%d" % OPTIONS.address_space]
                  if OPTIONS.address_space else [])
        run = capped + tool_command([], tool=tool)[0]
        if how == "each run":
            run = with_errors(calls, error, run)
        words = [shlex.quote(os.fsdecode(w)) for w in run]
        loop = 'for f in "$@"; do ' + " ".join(words) + ' "$f"; echo "status $?"; done'
        command = self.as_caller(caller, [b"sh", b"-c", loop.encode(), b"sh"] + self.names,
                                 proc)
        if how in FILTERS:
            command = [self.filtered, how.encode()] + command
        elif error and how is None:
            command = with_errors(calls, error, command)
        done = progress.run(command, cwd=WORK, stdin=subprocess.DEVNULL, capture_output=True,
                            env=dict(TRACED_ENVIRONMENT or os.environ, PROC_TARGET=self.target))
        return done.stdout, done.stderr, done.returncode

    def mount_number_had(self, way, caller):
        """Whether the tool, run as `caller` in `way`, has the look's mount
        number: from statx, or where a filter refuses statx, from its own
        /proc/self/fdinfo, which a set-id start may not read (before Linux
        5.14 its /proc/self is root's): as the caller's own copy of the
        oracle finds it, opening its fdinfo of standard input."""
        if "statx" not in way[2]:
            return True
        if caller not in self.fdinfo_read:
            self.fdinfo_read[caller] = self.oracle(
                CALLERS[caller], [b"/proc/self/fdinfo/0"])[0][0] == 0
        return self.fdinfo_read[caller]

    def expected(self, way, caller, measured, without_overrides_measured, classes):
        """The output the caller should see in `way`: for each file, its
        report where the kernel's open succeeded, else the refusal. Where
        the mode bits judge, a refusal from beyond them is not seen, and
        an id shown as the overflow id counts as the caller's class, and
        lets a capability override, only where /proc shows it mapped."""
        verdicts, (caller_ids, files) = measured
        verdicts_without_overrides = without_overrides_measured[0]
        mode_bits = by_the_mode_bits(way, caller)
        unknown_capabilities = mode_bits and "capget" in way[2]
        tool = self.copies[CALLERS[caller][2]][0]
        out = b""
        for index, path in enumerate(self.names):
            name = os.fsdecode(path)[len("access/"):]
            judged = index
            if mode_bits and name in TWINS:
                judged = self.names.index(b"access/" + TWINS[name].encode())
            verdict = verdicts[judged]
            if unknown_capabilities:
                # The capabilities unknown, the mode bits judge as for a
                # caller that holds none, once the kernel's lookup, which
                # takes the capabilities, has reached the file.
                twin = (self.names.index(b"access/" + CLOSED_TWINS[name].encode())
                        if name in CLOSED_TWINS else judged)
                verdict = verdict or verdicts_without_overrides[twin]
            user, group, mode = files[index]
            owner_sure, group_sure = (
                shown != OVERFLOW or (way[3] is None and maps_every and self.listed[index] and
                                      not name.startswith("idmapped/") and
                                      self.mount_number_had(way, caller))
                for shown, maps_every in zip((user, group), MAPS_EVERY_ID[CALLERS[caller][3]]))
            if mode_bits and not (owner_sure and group_sure):
                verdict = verdicts_without_overrides[judged]
                owner = user == caller_ids[0]
                member = group in caller_ids[1:]
                if (owner and not owner_sure) or (member and not group_sure):
                    # Each class that the caller may be in must let it
                    # read, as the documents say; each as the kernel
                    # judges it (class_verdicts).
                    owners = (True, False) if owner and not owner_sure else (owner,)
                    members = (True, False) if member and not group_sure else (member,)
                    verdict = 0 if all(classes[(mode & 0o777, o, m)] == 0
                                       for o in owners for m in members) else errno.EACCES
            if verdict == 0:
                size = os.stat(os.path.join(WORK.encode(), path)).st_size
                out += report(path, size, size) + b"status 0\n"
            else:
                out += refused(path, tool) + b"status 2\n"
        return out

    def test_in_a_chroot_on_the_idmapped_mount(self):
        """A chroot whose root lies on the idmapped mount, below its top:
        the chroot's /proc/self/mountinfo does not list that mount, whose
        mount point is outside the root, so the tool cannot tell it from
        an idmapped one, and takes it for none no more than for one. Root
        judges, by the mode bits (a filter refuses faccessat2, and answers
        ENOENT to access()), a file of OWNER's 0600, which shows as the
        overflow id there: no capability overrides for it."""
        require_root_for("a chroot")
        if self.idmapped_source is None:
            self.skipTest(self.idmapped_missing)
        if QEMU or OPTIONS.sanitized or needs_a_loader(TOOL):
            self.skipTest(NOT_APPLICABLE + "the chroot holds the tool alone: a static build, "
                          "run natively")
        inside = os.path.join(self.idmapped_source, "chroot")
        os.makedirs(os.path.join(inside, "proc"))
        os.chmod(inside, 0o755)
        shutil.copy(TOOL, os.path.join(inside, "Quindare"))
        os.chmod(os.path.join(inside, "Quindare"), 0o755)
        with open(os.path.join(inside, "owned"), "wb") as f:
            f.write(b"x" * 5)
        os.chown(os.path.join(inside, "owned"), OWNER, OWNER)
        os.chmod(os.path.join(inside, "owned"), 0o600)
        root = os.path.join(self.folder, "idmapped", "chroot")
        # The kernel's verdict for the same caller on the same file through
        # the same mount, which the chroot changes nothing of; the oracle,
        # built against the machine's C library, cannot run inside it.
        oracle = progress.run([built("opens"), os.path.join(root, "owned")],
                              capture_output=True, check=True).stdout
        self.assertNotEqual(oracle, b"0\n")
        script = b'mount -t proc proc "$1/proc" && exec chroot "$1" /Quindare /owned'
        done = progress.run([self.filtered, b"access-enoent", b"unshare", b"-m",
                             b"--propagation", b"private", b"sh", b"-c", script, b"sh",
                             os.fsencode(root)], cwd=WORK, stdin=subprocess.DEVNULL,
                            capture_output=True)
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (refused(b"/owned", b"/Quindare"), b"", 2))

    def test_the_verdict_is_the_opens(self):
        callers, left_out = self.callers()
        for caller, reason in left_out.items():
            with self.subTest(caller=caller):
                self.skipTest(reason)
        oracles = {c: (self.oracle(CALLERS[c]), self.oracle(without_overrides(c)))
                   for c in callers}
        # Only root can give a twin another owner; a run as another user
        # makes files of its own alone, none of them shown as the overflow id.
        classes = {c: self.class_verdicts(c, sorted({mode & 0o777 for _, _, mode in
                                                     oracles[c][0][1][1]}))
                   if self.rooted else {} for c in callers}
        # The oracle refuses some and lets some through, for every caller.
        for caller, ((verdicts, _), _) in oracles.items():
            self.assertIn(0, verdicts, caller)
            self.assertTrue(any(verdicts), caller)
        # strace that is not root follows no set-id start, and cannot start
        # its child where its own ids are unmapped (setreuid: EINVAL).
        runs = [(way, caller) for way in self.ways() for caller in callers
                if not (way[4] == "each run" and
                        (caller in SET_ID or CALLERS[caller][3] == "maps nothing"))]
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            results = list(pool.map(lambda run: self.tool_run(run[0], CALLERS[run[1]]), runs))
        for (way, caller), got in zip(runs, results):
            with self.subTest(way=way[0], caller=caller):
                expected = self.expected(way, caller, *oracles[caller], classes[caller])
                self.assertEqual((got[0].decode(errors="replace"), got[1], got[2]),
                                 (expected.decode(errors="replace"), b"", 0))


@posix_only("POSIX permissions")
@unittest.skipUnless(OPTIONS.system_calls, "only a static build maps no pages but its own: "
                                           "a dynamic one's loader maps the C library")
class CapabilityFirst(Case):
    """Where the mode bits judge, a capability that overrides them decides
    before the caller's groups are listed: root in more groups than the
    tool has room for on its stack reads a file of mode 000 even where no
    pages can be mapped."""

    def test_no_pages_where_a_capability_decides(self):
        require_root_for("a caller in 40 groups")
        path = os.path.join(WORK.encode(), make_file(b"capability-first", b"x" * 5))
        os.chown(path, OWNER, OWNER)
        os.chmod(path, 0)
        in_groups = [b"setpriv", b"--groups=" + b",".join(b"%d" % g for g in range(5000, 5040))]
        oracle = progress.run(in_groups + [built("opens"), path], capture_output=True,
                              check=True).stdout
        self.assertEqual(oracle, b"0\n")
        command = in_groups + with_errors(["faccessat2", "access", "faccessat", "mmap"], "EPERM",
                                          tool_command([path])[0])
        done = progress.run(command, cwd=WORK, stdin=subprocess.DEVNULL, capture_output=True)
        self.assertEqual((done.stdout, done.stderr, done.returncode), (report(path, 5, 5), b"", 0))


@asks_the_kernel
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
        oracle = progress.run(as_nobody + [built("opens"), looked], capture_output=True,
                              check=True).stdout
        self.assertNotEqual(oracle, b"0\n")
        command = with_errors(["faccessat2"], "ENOSYS",
                              with_proc("naming another file", as_nobody + [tool, looked.encode()]))
        done = progress.run(command, cwd=WORK, stdin=subprocess.DEVNULL, capture_output=True,
                            env=dict(TRACED_ENVIRONMENT or os.environ, PROC_TARGET=other))
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (refused(looked.encode(), tool), b"", 2))


if __name__ == "__main__":
    main()
