#!/usr/bin/env python3
"""A zfs-fuse daemon of a test's own, for a pool in an image file, in a
mount namespace of its own.

zfs-fuse 0.7 (Debian's, pool version 23) and its commands find one another
through fixed paths: the socket in /run/zfs, the daemon's lock in
/var/lock/zfs, the pool cache in /var/lib/zfs (zpool.cache, which a daemon
imports every pool of at its start) and its settings in /etc/zfs. Left so,
one daemon serves a whole machine, and a second one exits at its start. A
test's daemon runs in a mount namespace where each of those folders is one
of the test's folder bound over it, so that it, the zpool and zfs commands
and the tool, which run there too, see only the test's socket, lock and
cache, and the datasets it mounts are mounted there alone: no other run and
no daemon of the machine can see or reach them, nor they any of those.

The namespace lives as long as a process is in it: the daemon, which leaves
the test's process tree as it starts, and the test while it looks at the
pool (enter(), leave()). A daemon of a test is known by the pid file that
its command line names, under the test's folder: stop() finds every one
under a folder, however deep, and ends it, and with it its namespace, its
mounts and its pools, whose cache is in that folder.

Run as a script, FOLDER, it makes the namespace it is started in (by
unshare) the daemon's, and starts the daemon.
"""

import ctypes
import os
import re
import shutil
import signal
import socket
import sys

import progress

# The daemon's fixed folders, and the name of each one's stand-in in a test's
# folder.
FIXED = {"/run/zfs": "run", "/var/lock/zfs": "lock", "/var/lib/zfs": "lib", "/etc/zfs": "etc"}
SOCKET = "zfs_socket"
PID_FILE = "zfs-fuse.pid"
CLONE_NEWNS = 0x00020000
# In the environment of a daemon that a test starts, the folder it starts
# it for: what tells a stand-in for the machine's daemon from the machine's.
RUN = "QUINDAREL_RUN"
# How the work folder of every run of the tests begins.
WORK_PREFIX = "quindare-"


def command(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def run(name, *args):
    """Runs one of zfs-fuse's commands, zpool or zfs, which must succeed:
    while it waits, the daemon that serves it is what moves."""
    progress.run([command(name)] + list(args), check=True, capture_output=True,
                 also=list(daemons()))


def unavailable():
    """Why no daemon of a test's own can be started here, or None."""
    if not command("zfs-fuse"):
        return "zfs-fuse is not installed (Debian's zfs-fuse; tools/deps test)"
    if not command("unshare"):
        return "unshare is not installed (Debian's util-linux), and a daemon needs a namespace"
    return None


def answers(path):
    """Whether a daemon listens on the socket at `path`."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(path)
            return True
        except OSError:
            return False


def own(folder, fixed):
    """The test's stand-in for one of the daemon's fixed folders."""
    return os.path.join(os.path.abspath(folder), "zfs", FIXED[fixed])


def mount_points(mountinfo="/proc/self/mountinfo"):
    """The mount points that a mount table lists, in its order: none for a
    process that has gone or is on its way out, as the daemon's first
    process is once it has forked the daemon."""
    try:
        with open(mountinfo, errors="surrogateescape") as table:
            # The table escapes a space, a tab, a newline or a backslash in
            # a path as three octal digits.
            return [re.sub(r"\\([0-7]{3})", lambda digits: chr(int(digits.group(1), 8)),
                           line.split()[4]) for line in table]
    except OSError:
        return []


def start(folder):
    """Starts a daemon in a namespace of its own, its pid file and its fixed
    folders in `folder`, and waits until it answers: its pid."""
    folder = os.path.abspath(folder)
    points = {os.path.realpath(fixed) for fixed in FIXED}
    before = points & set(mount_points())
    progress.run([command("unshare"), "--mount", "--propagation", "unchanged", "--",
                  sys.executable, os.path.abspath(__file__), folder], check=True,
                 capture_output=True, env=dict(os.environ, **{RUN: folder}))
    try:
        progress.until(lambda: (answers(os.path.join(own(folder, "/run/zfs"), SOCKET)) and
                                written(folder) in ours(folder)),
                       "zfs-fuse, started, answering on its socket",
                       moved=lambda: progress.activity(daemons_under(folder)))
    except progress.NoProgress:
        stop(folder)
        raise
    # Where the namespace's mounts would reach this one's, through a mount
    # that propagates and could not be made a slave (in a chroot, whose /
    # is no mount point), the daemon would be the machine's.
    if points & set(mount_points()) != before:
        stop(folder)
        raise RuntimeError("the daemon's folders, bound in its namespace, showed outside it")
    return written(folder)


def written(folder):
    """The pid that the daemon wrote into its pid file, or None."""
    try:
        with open(os.path.join(folder, PID_FILE)) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def make_every_mount_a_slave():
    """mount --make-rslave /, by the call itself: True where it took."""
    ms_rec, ms_slave = 0x4000, 0x80000
    return ctypes.CDLL(None, use_errno=True).mount(None, b"/", None, ms_rec | ms_slave,
                                                   None) == 0


def apart():
    """In a new mount namespace, made with its propagation unchanged: no
    mount made here reaches the namespace it was made from, every mount
    made a slave. Where / is no mount point of its own (a chroot) that is
    refused (EINVAL), and making a slave of each mount the chroot lists
    would leave out the one its root folder lies on, which it does not
    list: a mount made on a folder of the chroot would reach every peer of
    that one. So the namespace's own root is reached, as root may leave a
    chroot (chroot into a folder below, the current folder left above it,
    then up), every mount made a slave there, and the chroot entered
    again."""
    if make_every_mount_a_slave():
        return
    chroot = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    here = os.open(".", os.O_RDONLY | os.O_DIRECTORY)
    try:
        below = next(entry.path for entry in sorted(os.scandir("/"), key=lambda e: e.name)
                     if entry.is_dir(follow_symlinks=False))
        os.chroot(below)
        try:
            os.fchdir(chroot)
            while (os.stat(".").st_dev, os.stat(".").st_ino) != \
                    (os.stat("..").st_dev, os.stat("..").st_ino):
                os.chdir("..")
            os.chroot(".")
            if not make_every_mount_a_slave():
                raise OSError(ctypes.get_errno(), "mount --make-rslave / outside the chroot")
        finally:
            os.fchdir(chroot)
            os.chroot(".")
            os.fchdir(here)
    finally:
        os.close(chroot)
        os.close(here)


def inside(folder):
    """In the new namespace: nothing of it reaches the one it was made from,
    nothing of the runs beside it stays held here, each fixed folder is the
    test's own, and the daemon starts."""
    apart()
    # The volumes that runs (this one's too) had mounted in their work
    # folders, whose names all begin so, when this namespace was made would
    # stay in use here once they unmount them, their loop devices attached
    # and their FUSE daemons running, until the namespace ends.
    for point in sorted(mount_points(), key=len, reverse=True):
        if (re.search(r"/" + re.escape(WORK_PREFIX) + r"[^/]*/", point) and not
                (folder + "/").startswith(point + "/")):
            progress.run(["umount", "--lazy", point], capture_output=True)
    for fixed in FIXED:
        os.makedirs(own(folder, fixed), mode=0o700, exist_ok=True)
        # Made where missing, as the machine's daemon makes them.
        os.makedirs(fixed, mode=0o700, exist_ok=True)
        progress.run(["mount", "--bind", own(folder, fixed), fixed], check=True,
                     capture_output=True)
    # No attributes in the kernel's cache, so that a figure the pool has
    # committed is the one a stat sees: said here, since the settings that
    # Debian's /etc/zfs/zfsrc holds (an hour) are not in the test's
    # folder; and no kstat folder mounted at /zfs-kstat.
    os.execv(command("zfs-fuse"), ["zfs-fuse", "--pidfile", os.path.join(folder, PID_FILE),
                                   "--no-kstat-mount", "-a", "0", "-e", "0"])


def daemons():
    """Every zfs-fuse daemon: pid -> the pid files its command line names."""
    found = {}
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != "zfs-fuse":
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = [os.fsdecode(word) for word in f.read().split(b"\0")]
        except (OSError, ValueError):
            continue
        # A daemon that has ended and is not yet reaped has no command line.
        if words == [""]:
            continue
        found[int(pid)] = [words[i + 1] for i, word in enumerate(words[:-1])
                           if word in ("--pidfile", "-p")]
    return found


def daemons_under(folder):
    """The daemons whose pid files lie under `folder`, however deep: those
    of its tests."""
    folder = os.path.abspath(folder)
    return [pid for pid, named in daemons().items()
            if any(name.startswith(folder + "/") for name in named)]


def ours(folder):
    """The daemons that this folder's own test started: those whose pid
    file is at its top."""
    mine = os.path.join(os.path.abspath(folder), PID_FILE)
    return [pid for pid, named in daemons().items() if mine in named]


def of_a_run(pid):
    """Whether a process is a test's, of this run or of any other, whatever
    its TMPDIR: one that a test started with RUN in its environment, as
    start() starts every daemon, or one in a mount namespace other than the
    machine's, as each of those is too. The machine's is pid 1's, where
    that can be read; some sandboxes refuse it even to root (EACCES,
    measured), and there it is taken for this process's own. A process
    gone meanwhile is nobody's."""
    try:
        try:
            machine = os.readlink("/proc/1/ns/mnt")
        except PermissionError:
            machine = os.readlink("/proc/self/ns/mnt")
        if os.readlink(f"/proc/{pid}/ns/mnt") != machine:
            return True
        with open(f"/proc/{pid}/environ", "rb") as f:
            return any(word.startswith(RUN.encode() + b"=") for word in f.read().split(b"\0"))
    except OSError:
        return True


def machine_daemons():
    """The daemons of no test run (of_a_run), as the machine's service's
    is: pid -> its start time, which a later process with the same pid
    would not have."""
    found = {}
    for pid in daemons():
        if not of_a_run(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    found[pid] = f.read().rsplit(")", 1)[1].split()[19]
            except OSError:
                pass
    return found


def namespace(pid):
    """The mount namespace a process is in, or None once it has gone."""
    try:
        return os.readlink(f"/proc/{pid}/ns/mnt")
    except OSError:
        return None


def in_namespaces(spaces):
    """The processes in any of the mount namespaces `spaces`."""
    return [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and
            namespace(pid) in spaces]


def described(pid):
    """A process's name, state and command line, as a failure shows it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            name, state = f.read().split(" (", 1)[1].rsplit(") ", 1)
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")
        return " ".join([name, state.split()[0]] + [os.fsdecode(word) for word in words])
    except OSError:
        return "gone"


def _setns(descriptor):
    if ctypes.CDLL(None, use_errno=True).setns(descriptor, CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "setns into a mount namespace")


def enter(pid):
    """Moves this process into the daemon's namespace, where the test makes
    its files, runs the commands and the tool, and looks at the pool: what
    leave() takes to bring it back. A thread of its own would stop it: the
    kernel moves only a process that shares its file system state with no
    other."""
    back = os.open("/proc/self/ns/mnt", os.O_RDONLY)
    here = os.getcwd()
    theirs = os.open(f"/proc/{pid}/ns/mnt", os.O_RDONLY)
    try:
        _setns(theirs)
    except BaseException:
        os.close(back)
        raise
    finally:
        os.close(theirs)
    # The move leaves the process at the namespace's root, its own root
    # included: in a chroot (tools/fresh-debian's Debian) that is the
    # machine's, and the daemon's root, which is the chroot's, names the
    # way back in, from there.
    root = os.readlink(f"/proc/{pid}/root")
    return_to(root, here)
    return back, here, root


def return_to(root, here):
    """Into the chroot `root` again, unless it is the namespace's root, and
    into the folder `here` in it."""
    if root != "/":
        os.chroot(root)
    os.chdir(here)


def leave(entered):
    """Back into the namespace that enter() left, and its chroot."""
    back, here, root = entered
    try:
        _setns(back)
    finally:
        os.close(back)
    return_to(root, here)


def stop(folder):
    """Ends every daemon of a test under `folder`, and with it its
    namespace, its mounts and its pools. One in a namespace of its own is
    killed: its pools are in no other daemon's cache, and go with the
    folder. One that shares this namespace, as the machine's would, may
    have written its pools into the machine's cache: each whose image lies
    under `folder` is destroyed first, once its datasets are unmounted,
    which zpool destroy -f does not do for zfs-fuse's mounts ("pool is
    busy"), and then the daemon is ended as its service ends it."""
    folder = os.path.abspath(folder)
    for pid in daemons_under(folder):
        if namespace(pid) != namespace("self"):
            kill(pid, signal.SIGKILL)
            continue
        for pool in progress.run([command("zpool"), "list", "-H", "-o", "name"],
                                 capture_output=True, text=True).stdout.split():
            status = progress.run([command("zpool"), "status", pool], capture_output=True,
                                  text=True).stdout
            if not re.search(r"^\s+" + re.escape(folder) + "/", status, re.MULTILINE):
                continue
            datasets = progress.run([command("zfs"), "list", "-H", "-o", "name", "-r", pool],
                                    capture_output=True, text=True).stdout.split()
            for dataset in reversed(datasets):
                progress.run([command("zfs"), "unmount", dataset], capture_output=True)
            progress.run([command("zpool"), "destroy", pool], capture_output=True)
        kill(pid, signal.SIGTERM)
    # A daemon told to end that does nothing more has hung, and is killed.
    try:
        progress.until(lambda: not daemons_under(folder), "zfs-fuse ending at SIGTERM",
                       moved=lambda: progress.activity(daemons_under(folder)))
    except progress.NoProgress:
        for pid in daemons_under(folder):
            kill(pid, signal.SIGKILL)
        progress.until(lambda: not daemons_under(folder), "zfs-fuse ending at SIGKILL",
                       moved=lambda: progress.activity(daemons_under(folder)))


def kill(pid, number):
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    inside(os.path.abspath(sys.argv[1]))
