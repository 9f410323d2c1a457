#!/usr/bin/env python3
"""The volumes' clean-up, however a run of their cases ends, checked from
outside its own code."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from clean_up_after import command_lines, stopped
from harness import *
import progress
import zfs


def mounts_seen(folder):
    """The mount points at or under `folder`, as findmnt lists them: a look
    from outside the clean-up's own code."""
    listed = progress.run(["findmnt", "--noheadings", "--raw", "--output", "TARGET"],
                          check=True, capture_output=True, text=True).stdout
    # The raw list writes a space, or any byte it would not print, as \xHH.
    points = [re.sub(r"\\x([0-9a-f]{2})", lambda byte: chr(int(byte.group(1), 16)), line)
              for line in listed.splitlines()]
    return [point for point in points if point == folder or point.startswith(folder + "/")]


def loops_seen(folder):
    """The loop devices whose files lie under `folder`, as losetup lists
    them, a file removed since with " (deleted)" after its name."""
    listed = progress.run([sbin("losetup"), "--noheadings", "--raw", "--output",
                           "NAME,BACK-FILE"], check=True, capture_output=True, text=True).stdout
    return [line.split(" ", 1)[0] for line in listed.splitlines()
            if " " in line and line.split(" ", 1)[1].startswith(folder + "/")]


def apart():
    """The words that run a command in a mount namespace of its own, from
    which no mount reaches this one, in a chroot too (zfs.apart)."""
    return ["unshare", "--mount", "--propagation", "unchanged", "--", sys.executable, "-c",
            "import os, sys; sys.path.insert(0, sys.argv[1]); import zfs; zfs.apart(); "
            "os.execvp(sys.argv[2], sys.argv[2:])", HERE]


def images_under(folder):
    """The volumes' image files under `folder`, which lie on no volume of
    the run's: its mounts are not walked, since one whose daemon is
    stopped would hold the walk."""
    points, found = set(mounts_seen(folder)), []
    for where, folders, names in os.walk(folder):
        folders[:] = [f for f in folders if os.path.join(where, f) not in points]
        found += [os.path.join(where, name) for name in names if name.endswith(".img")]
    return found


def processes_naming(folder):
    """The processes whose command line names a path under `folder`: the
    sshfs daemon and the sftp-server of a run's mount there."""
    return [pid for pid, words in command_lines()
            if any(os.fsencode(folder) + b"/" in word for word in words)]


def watchers_of(folder):
    """The processes that clean up after a run whose folder is under
    `folder`."""
    return [pid for pid, words in command_lines()
            if os.fsencode(CLEAN_UP_AFTER) in words and
            any(word.startswith(os.fsencode(folder) + b"/") for word in words)]


@posix_only("POSIX mounts")
@natively_only
@in_the_uncapped_run
class KilledMidway(Case):
    """A run of the volume tests ended while its volume is mounted, or
    between the loop device's losetup and its mount, by SIGTERM, by SIGKILL
    to its whole process group, as ctest ends a test at its timeout, or with
    its clean-up sent SIGTERM too, leaves nothing behind: no mount, no loop
    device, no folder, as findmnt and losetup -j see it. A ZFS run, ended
    each of those ways while its dataset is mounted in its daemon's
    namespace, and with its clean-up killed as well, leaves no daemon and
    no process in that namespace either, and the machine's own daemons
    as they were."""

    @staticmethod
    def terminate(pid, folder):
        os.kill(pid, signal.SIGTERM)

    @staticmethod
    def kill_the_group(pid, folder):
        os.killpg(pid, signal.SIGKILL)

    @staticmethod
    def signal_with_its_clean_up(pid, folder, number):
        """Signal `number` to every process of the run, and to the one that
        cleans up after it."""
        watchers = watchers_of(folder)
        if not watchers:
            raise AssertionError("no process cleans up after the run")
        for watcher in watchers:
            os.kill(watcher, number)
        os.killpg(pid, number)

    @classmethod
    def terminate_with_its_clean_up(cls, pid, folder):
        """SIGTERM to the run and its clean-up, as at a shutdown: the
        clean-up, which ignores it, does its work."""
        cls.signal_with_its_clean_up(pid, folder, signal.SIGTERM)

    @staticmethod
    def kill_as_ctest_does(pid, folder):
        """What ctest 3.25 does at a test's timeout (strace of ctest): the
        test stopped, every process below it stopped and killed, then the
        test killed, all by SIGKILL."""
        os.kill(pid, signal.SIGSTOP)
        for below in descendants(pid):
            try:
                os.kill(below, signal.SIGSTOP)
                os.kill(below, signal.SIGKILL)
            except ProcessLookupError:
                pass
        os.kill(pid, signal.SIGKILL)

    @classmethod
    def kill_with_its_clean_up(cls, pid, folder):
        """SIGKILL to the run and its clean-up: what cleans up after the run
        that started this one, which holds its folder, is left to do it
        all, a daemon whose pid file lies in the run's folder included."""
        cls.signal_with_its_clean_up(pid, folder, signal.SIGKILL)

    def test_nothing_is_left(self):
        from clean_up_after import clean_up
        btrfs, ntfs = "BtrfsVolume.test_compressed_sizes", "NtfsVolume.test_compressed_folder"
        zfs_case = "ZfsVolume.test_committed_by_a_snapshot"
        sftp = "Untouched.test_an_sftp_server_serves_no_open"
        before_writeback = "BtrfsVolume.test_before_written_back"
        # Its class makes a cgroup, named after the run's folder, on a
        # cgroup2 mount there, before its volume's mount.
        access = "ReadAccess"
        hierarchy = os.path.join(WORK, "killed-cgroup2")

        def mounted(parent):
            return mounts_seen(parent)

        def its_cgroup_made(parent):
            return [point for point in mounts_seen(parent)
                    if point.endswith("/access-cgroup2") and
                    os.path.isdir(os.path.join(point, os.path.basename(os.path.dirname(point))))]

        def runs_cgroups(parent):
            # The cgroups named after a run's folder under `parent`, as the
            # hierarchy holds them once every mount of the run has gone.
            return [name for name in os.listdir(hierarchy) if name.startswith("quindare-") and
                    name in runs[parent]]

        def attached(parent):
            # The loop device attached, its volume not yet mounted.
            return loops_seen(parent) and not mounts_seen(parent)

        def server_stopped(parent):
            # The sshfs server that holds the tool's lookup, stopped.
            return any(stopped(pid) for pid in processes_naming(parent))

        def mounted_in_its_namespace(parent):
            # A dataset mounted where the daemon is, and nowhere else.
            return any(point.startswith(parent + "/")
                       for daemon in zfs.daemons_under(parent)
                       for point in zfs.mount_points(f"/proc/{daemon}/mountinfo"))

        cases = [
            (btrfs, mounted, self.kill_as_ctest_does),
            (btrfs, mounted, self.terminate),
            (btrfs, mounted, self.kill_the_group),
            (btrfs, mounted, self.terminate_with_its_clean_up),
            (btrfs, attached, self.kill_as_ctest_does),
            (ntfs, mounted, self.kill_as_ctest_does),
            # Its daemon and its server are the run's: SIGTERM leaves them
            # running, until the mount goes.
            (sftp, mounted, self.terminate),
            (sftp, mounted, self.kill_as_ctest_does),
            # Its server stopped, which SIGTERM leaves so.
            (before_writeback, server_stopped, self.terminate),
            (access, its_cgroup_made, self.kill_as_ctest_does),
        ] + [(zfs_case, mounted_in_its_namespace, end)
             for end in (self.kill_as_ctest_does, self.terminate, self.kill_the_group,
                         self.terminate_with_its_clean_up, self.kill_with_its_clean_up)]
        runs = {}
        for test, stage, end in cases:
            with self.subTest(test=test, stage=stage.__name__, end=end.__name__):
                require_root_for("mounting a volume", needs_fuse=test != btrfs)
                if test == zfs_case:
                    require_zfs()
                machines = zfs.machine_daemons()
                # The run's folder is made in one of this case's own.
                parent = tempfile.mkdtemp(prefix="killed-", dir=WORK)
                self.addCleanup(clean_up, parent)
                environment = dict(os.environ, TMPDIR=parent)
                environment[{attached: HOLD_BEFORE_MOUNT, server_stopped: HOLD_SERVER_STOPPED}
                            .get(stage, HOLD_MOUNTED)] = "1"
                command = [sys.executable, RUNNER, "--tool", TOOL, "-k" + test]
                child = subprocess.Popen(command, env=environment, start_new_session=True,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                progress.until(lambda: stage(parent) or child.poll() is not None,
                               f"the run coming to {stage.__name__}", [child.pid])
                self.assertTrue(stage(parent), f"the run never came to {stage.__name__}")
                runs[parent] = [os.path.basename(os.path.dirname(point))
                                for point in its_cgroup_made(parent)]
                if runs[parent] and not os.path.ismount(hierarchy):
                    os.makedirs(hierarchy, exist_ok=True)
                    progress.run(["mount", "-t", "cgroup2", "cgroup2", hierarchy], check=True)
                    self.addCleanup(progress.run, ["umount", hierarchy], check=True)
                # Each image linked from a folder of this case's own, so that
                # losetup -j still finds a device on it once it is removed.
                links = tempfile.mkdtemp(prefix="images-", dir=WORK)
                self.addCleanup(shutil.rmtree, links)
                for number, image in enumerate(images_under(parent)):
                    os.link(image, os.path.join(links, f"{number}.img"))
                if test not in (sftp, access):
                    self.assertNotEqual(os.listdir(links), [])
                # The daemons' namespaces, which must go with them, each held
                # open until the check: the kernel gives a freed namespace's
                # number to the next one made, and another run's unshare -m
                # would then pass for a process left in this one.
                daemons = zfs.daemons_under(parent)
                for daemon in daemons:
                    self.addCleanup(os.close, os.open(f"/proc/{daemon}/ns/mnt", os.O_RDONLY))
                spaces = {zfs.namespace(daemon) for daemon in daemons} - {None}
                self.assertEqual(len(spaces), 1 if test == zfs_case else 0)
                end(child.pid, parent)
                progress.wait(child, f"the run ending at {end.__name__}")
                if end == self.kill_with_its_clean_up:
                    clean_up(parent)

                def left():
                    devices = [progress.run([sbin("losetup"), "-j", os.path.join(links, name)],
                                            check=True, capture_output=True, text=True).stdout
                               for name in sorted(os.listdir(links))]
                    files = os.listdir(parent) if os.path.isdir(parent) else []
                    return (mounts_seen(parent), [d for d in devices if d], files,
                            zfs.daemons_under(parent), zfs.in_namespaces(spaces),
                            processes_naming(parent),
                            runs_cgroups(parent) if runs[parent] else [])
                # What cleans up after it works on for a moment: while it
                # moves, or what is left changes.
                def cleaning():
                    moved = progress.activity(watchers_of(parent))
                    return None if moved is None else (moved, left())
                try:
                    progress.until(lambda: left() == ([], [], [], [], [], [], []),
                                   "the clean-up after the run", moved=cleaning)
                except progress.NoProgress as error:
                    print(error, file=sys.stderr, flush=True)
                remaining = left()
                self.assertEqual(remaining, ([], [], [], [], [], [], []),
                                 [zfs.described(pid) for pid in remaining[4]])
                self.assertEqual(zfs.machine_daemons(), machines)


@posix_only("POSIX mounts")
@natively_only
@in_the_uncapped_run
class Neighbours(Case):
    """What cleans up after a run leaves alone what lies beside its folder."""

    def test_a_sibling_folder_is_left_alone(self):
        """quindare-ab's name begins with quindare-a's: its tmpfs, its loop
        device and its stopped process (a server a case holds) stay when
        quindare-a is cleaned up, whose own stopped process is let go."""
        from clean_up_after import clean_up
        require_root_for("mounting a tmpfs")
        mine = os.path.join(WORK, "quindare-a")
        sibling = mine + "b"
        loops = []
        for folder in (mine, sibling):
            os.makedirs(os.path.join(folder, "tmpfs"))
            progress.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs",
                          os.path.join(folder, "tmpfs")], check=True)
            image = os.path.join(folder, "loop.img")
            with open(image, "wb") as f:
                f.truncate(1 << 20)
            loops.append(progress.run([sbin("losetup"), "--find", "--show", image], check=True,
                                      capture_output=True, text=True).stdout.strip())
        self.addCleanup(clean_up, sibling)
        held = {}
        for folder in (mine, sibling):
            # A process whose command line names a file of the folder.
            held[folder] = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)",
                                             os.path.join(folder, "x")],
                                            stdin=subprocess.DEVNULL)
            self.addCleanup(held[folder].wait)
            self.addCleanup(held[folder].kill)
            os.kill(held[folder].pid, signal.SIGSTOP)
            progress.until(lambda: stopped(held[folder].pid), "the process stopping",
                           [held[folder].pid])
        clean_up(mine)
        self.assertEqual((mounts_seen(mine), loops_seen(mine), os.path.exists(mine)),
                         ([], [], False))
        self.assertEqual((mounts_seen(sibling), loops_seen(sibling)),
                         ([os.path.join(sibling, "tmpfs")], [loops[1]]))
        self.assertEqual((stopped(held[mine].pid), stopped(held[sibling].pid)), (False, True))


def super_options(point, mountinfo="/proc/self/mountinfo"):
    """The options of the file system mounted at `point`, as its mount
    table gives them after the " - " (for FUSE, those the daemon asked
    for), or None where nothing is mounted there."""
    with open(mountinfo, errors="surrogateescape") as table:
        for line in table:
            mine, theirs = line.split(" - ", 1)
            if re.sub(r"\\([0-7]{3})", lambda digits: chr(int(digits.group(1), 8)),
                      mine.split()[4]) == point:
                return theirs.split()[2].split(",")
    return None


@posix_only("a ZFS pool through zfs-fuse")
@natively_only
@in_the_uncapped_run
class ZfsApart(Case):
    """A test's zfs-fuse daemon sees nothing of the machine's settings nor
    of the runs beside it, and none of them anything of it."""

    def started(self, prefix):
        """A daemon in a folder of this case's own: the folder and its pid."""
        from clean_up_after import clean_up
        folder = tempfile.mkdtemp(prefix=prefix, dir=WORK)
        self.addCleanup(clean_up, folder)
        return folder, zfs.start(folder)

    def test_the_machine_settings_stay_out(self):
        """The machine's /etc/zfs/zfsrc, which Debian's daemon reads, asks
        for default_permissions on every mount: a test's daemon, started
        where that is so, mounts its dataset without it. The machine's
        settings are staged, for this case alone, in a mount namespace of
        its own where a folder of its own is bound over /etc/zfs: nothing
        of the machine's own /etc/zfs changes, even should the case be
        killed."""
        require_zfs()
        from clean_up_after import clean_up
        machine = tempfile.mkdtemp(prefix="machine-etc-", dir=WORK)
        with open(os.path.join(machine, "zfsrc"), "w") as f:
            f.write("fuse-mount-options = default_permissions\n")
        folder = tempfile.mkdtemp(prefix="settings-", dir=WORK)
        self.addCleanup(clean_up, folder)
        start = ("import sys; sys.path.insert(0, sys.argv[1]); import zfs; "
                 "print(zfs.start(sys.argv[2]))")
        done = progress.run(
            apart() + ["sh", "-c",
             'mkdir -p /etc/zfs && mount --bind "$1" /etc/zfs && shift && exec "$@"', "sh",
             machine, sys.executable, "-c", start, HERE, folder],
            capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        image = os.path.join(folder, "zfs.img")
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        entered = zfs.enter(int(done.stdout))
        try:
            zfs.run("zpool", "create", "-m", "none", "quindare", image)
            point = os.path.join(folder, "dataset")
            zfs.run("zfs", "create", "-o", "mountpoint=" + point, "quindare/dataset")
            options = super_options(point)
        finally:
            zfs.leave(entered)
        self.assertIsNotNone(options, "the dataset was never mounted")
        self.assertNotIn("default_permissions", options)

    def test_a_sibling_runs_loop_mount_is_not_held(self):
        """A volume on a loop device that a run beside this one has mounted
        in its folder when a daemon starts stays mounted for that run, and
        once it unmounts it and detaches the device, the device goes, the
        daemon still running: the daemon's namespace holds none of it."""
        require_zfs()
        sibling = tempfile.mkdtemp(prefix="quindare-", dir=WORK)
        image = os.path.join(sibling, "ext4.img")
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        progress.run([sbin("mkfs.ext4"), "-q", "-F", image], check=True, capture_output=True)
        point = os.path.join(sibling, "mounted")
        os.mkdir(point)
        loop = mount_on_loop(image, point, "rw")
        folder, daemon = self.started("daemon-")
        self.assertEqual((mounts_seen(sibling), loops_seen(sibling)), ([point], [loop]))
        progress.run(["umount", point], check=True)
        detach_loop(loop)
        # The kernel lets a device go once nothing holds it, a moment later.
        try:
            progress.until(lambda: not loops_seen(sibling), "the detached loop device going",
                           moved=lambda: loops_seen(sibling))
        except progress.NoProgress as error:
            print(error, file=sys.stderr, flush=True)
        self.assertEqual((loops_seen(sibling), zfs.ours(folder)), ([], [daemon]))

    def test_another_runs_daemon_is_not_the_machines(self):
        """A run under a TMPDIR of its own, as a build machine gives each
        job, beside a daemon of another run under another one (this run's
        own), and beside one that a test started as the machine's would be,
        in the machine's namespace: neither is the machine's to it. A
        process there that no test started is."""
        require_zfs()
        folder, daemon = self.started("beside-")
        elsewhere = tempfile.mkdtemp(prefix="tmpdir-", dir=WORK)
        stand_in = subprocess.Popen(["sleep", "600"], env=dict(os.environ, **{zfs.RUN: folder}))
        machine = subprocess.Popen(["sleep", "600"])
        for process in (stand_in, machine):
            self.addCleanup(process.wait)
            self.addCleanup(process.kill)
        looked = progress.run(
            [sys.executable, "-c", "import json, sys; sys.path.insert(0, sys.argv[1]); import zfs; "
             "print(json.dumps([list(zfs.machine_daemons()), "
             "[zfs.of_a_run(int(pid)) for pid in sys.argv[2:]]]))",
             HERE, str(stand_in.pid), str(machine.pid)],
            env=dict(os.environ, TMPDIR=elsewhere), capture_output=True, text=True)
        self.assertEqual(looked.returncode, 0, looked.stderr)
        machines, verdicts = json.loads(looked.stdout)
        self.assertNotIn(daemon, machines)
        self.assertEqual(verdicts, [True, False])

    def test_apart_in_a_chroot_whose_root_is_shared(self):
        """A chroot's root is a plain folder on a mount that propagates to
        this namespace, and not listed in the chroot's mount table: a
        tmpfs mounted in the chroot once zfs.apart() has run there stays
        out of this namespace all the same."""
        require_root_for("a chroot on a shared mount")
        shared = os.path.join(WORK, "shared-root")
        os.mkdir(shared)
        progress.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", shared], check=True)
        self.addCleanup(progress.run, ["umount", "--recursive", shared], check=True)
        progress.run(["mount", "--make-shared", shared], check=True)
        inner = os.path.join(shared, "root", "inner")
        os.makedirs(inner)
        # The machine's programs, mount among them, as in ZfsInAChroot.
        root = os.path.dirname(inner)
        for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
            if os.path.islink("/" + name):
                os.symlink(os.readlink("/" + name), os.path.join(root, name))
        os.mkdir(os.path.join(root, "usr"))
        progress.run(["mount", "--rbind", "/usr", os.path.join(root, "usr")], check=True)
        script = ("import ctypes, os, sys; sys.path.insert(0, sys.argv[1]); import zfs; "
                  "os.chroot(sys.argv[2]); os.chdir('/'); zfs.apart(); "
                  "libc = ctypes.CDLL(None, use_errno=True); "
                  "sys.exit(libc.mount(b'tmpfs', b'/inner', b'tmpfs', 0, None) and "
                  "ctypes.get_errno())")
        done = progress.run(["unshare", "--mount", "--propagation", "unchanged", "--",
                             sys.executable, "-c", script, HERE, root],
                            capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn(inner, mounts_seen(shared))

    def test_a_sibling_folders_daemon_is_left_alone(self):
        """quindare-ab's name begins with quindare-a's: its daemon still
        answers once quindare-a's daemons are stopped."""
        require_zfs()
        from clean_up_after import clean_up
        mine = os.path.join(WORK, "quindare-a")
        sibling = mine + "b"
        daemons = {}
        for folder in (mine, sibling):
            os.mkdir(folder)
            self.addCleanup(clean_up, folder)
            daemons[folder] = zfs.start(folder)
        clean_up(mine)
        self.assertEqual((zfs.ours(mine), zfs.ours(sibling)), ([], [daemons[sibling]]))
        self.assertTrue(zfs.answers(os.path.join(zfs.own(sibling, "/run/zfs"), zfs.SOCKET)))


@posix_only("a ZFS pool through zfs-fuse")
@natively_only
@in_the_uncapped_run
class ZfsInAChroot(Case):
    """The ZFS volume's cases run in a chroot, as tools/fresh-debian runs
    the tests: its root a plain folder, no mount point, so that the move
    into the daemon's namespace and back must find the way into the chroot
    again, from the machine's root."""

    def test_the_zfs_cases_in_a_chroot(self):
        require_zfs()
        root = tempfile.mkdtemp(prefix="root-", dir=WORK)
        os.chmod(root, 0o755)
        # The machine's programs and settings, through mounts made in a
        # namespace of the case's own, as fresh-debian mounts proc, sys and
        # dev; its own /tmp, /run and /var, which the daemon's folders and
        # the run's work folder go into; merged /usr's links, and /var's.
        for name in ("bin", "sbin", "lib", "lib32", "lib64", "libx32"):
            if os.path.islink("/" + name):
                os.symlink(os.readlink("/" + name), os.path.join(root, name))
        for name in ("usr", "etc", "dev", "sys", "proc", "tmp", "run", "var"):
            os.mkdir(os.path.join(root, name))
        # The daemon's own folders are in /var/run and /var/lock too, links
        # to /run and /run/lock.
        os.mkdir(os.path.join(root, "run", "lock"))
        for name in ("var/run", "var/lock"):
            if os.path.islink("/" + name):
                os.symlink(os.readlink("/" + name), os.path.join(root, name))
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        shutil.copytree(HERE, os.path.join(root, "quindare", "tests"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        shutil.copy(TOOL, os.path.join(root, "quindare", "Quindare"))
        mounts = " && ".join(
            [f'mount --rbind /{name} "$0/{name}" && mount --make-rslave "$0/{name}"'
             for name in ("usr", "dev", "sys")] +
            ['mount --bind -o ro /etc "$0/etc"', 'mount -t proc proc "$0/proc"'])
        done = progress.run(
            apart() + ["sh", "-c",
             mounts + ' && exec chroot "$0" "$@"', root, "/usr/bin/python3",
             "/quindare/tests/end_to_end.py", "--tool", "/quindare/Quindare", "ZfsVolume"],
            cwd="/", stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])
        # Run, and not skipped.
        self.assertRegex(done.stderr, r"\nRan [1-9]\d* tests? in .*\n\nOK\n")


if __name__ == "__main__":
    main()
