"""What every end-to-end module shares: the options, the tool run as a
calling script runs it, the files and folders the cases make, and the
checks of what a run printed.

Every case checks the exact bytes on standard output, an empty standard error
and the exit status. The same cases run against the host build, against a
build for another machine through the command that runs its programs
(qemu-user, given word by word with --emulator), and, given the command that
runs Windows programs (Wine) after "--", against Quindare.exe, where lines
end in CR LF.

Under Wine, a case whose run fails runs the same command once more with
Wine's error channel on, and its message carries what Wine said. A case
whose tool printed nothing while Wine reported an error of its own on
standard error, in that run or in the diagnostic one, runs once more, once,
and says so in one line.

Every other word of the command line goes to unittest: test names
(module.Class.test_name, Class.test_name or Class) and its options, -k
among them.
"""

import argparse
import ctypes
import fcntl
import os
import re
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import clean_up_after
import progress
import sshfs
import zfs

from marks import NOT_APPLICABLE, asks_the_kernel  # noqa: F401


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", required=True, help="the built Quindare or Quindare.exe")
    parser.add_argument("--holder", help="the Windows helper that holds files open")
    parser.add_argument("--emulator", action="append", default=[], metavar="WORD",
                        help="a word of the command that runs a Linux build for another "
                             "machine (qemu-user), which must take -0 NAME for argv[0]")
    parser.add_argument("--sanitized", action="store_true",
                        help="the tool carries the sanitizers' run-time")
    parser.add_argument("--address-space", type=int, metavar="BYTES",
                        help="run every case with the tool's address space capped at BYTES")
    parser.add_argument("--system-calls", action="store_true",
                        help="count the tool's system calls (a static build run natively)")
    # Only what follows "--" is the command that runs a Windows program, so
    # that no test name becomes a word of it.
    words = sys.argv[1:]
    windows = []
    if "--" in words:
        windows = words[words.index("--") + 1:]
        words = words[:words.index("--")]
    options, rest = parser.parse_known_args(words)
    options.windows = windows
    return options, rest


OPTIONS, UNITTEST_ARGS = parse_options()
TOOL = os.fsencode(os.path.abspath(OPTIONS.tool))
EMULATOR = [os.fsencode(a) for a in OPTIONS.windows]
WINDOWS = bool(EMULATOR)
QEMU = [os.fsencode(a) for a in OPTIONS.emulator]
HOLDER = os.fsencode(os.path.abspath(OPTIONS.holder) if OPTIONS.holder else "")
HERE = os.path.dirname(os.path.abspath(__file__))
# The script that runs every module's cases.
RUNNER = os.path.join(HERE, "end_to_end.py")
def elf_machine(program):
    """The word size (32 or 64) and the ELF machine number that `program`
    is built for, from its ELF header."""
    with open(program, "rb") as f:
        header = f.read(20)
    return 32 if header[4] == 1 else 64, int.from_bytes(header[18:20],
                                                        "little" if header[5] == 1 else "big")


# Where the cases make their files: a folder of this process's own, which
# main() hands to the process that removes it however this one ends.
WORK_FOLDER = tempfile.TemporaryDirectory(prefix="quindare-")
WORK = WORK_FOLDER.name

GIB4 = 1 << 32



def posix_only(what):
    return unittest.skipIf(WINDOWS, NOT_APPLICABLE + what)


def windows_only(what):
    return unittest.skipUnless(WINDOWS, NOT_APPLICABLE + what)


# For a case whose runs of the runner take none of this run's options: the
# run with a capped address space would only repeat it, and so would a
# build for another machine, under its emulator.
in_the_uncapped_run = unittest.skipIf(OPTIONS.address_space,
                                      "the run without a capped address space runs it")
natively_only = unittest.skipIf(QEMU, "the runner, the volumes' clean-up and the ZFS daemons "
                                      "are the same in every build, and checked natively")


# Wine's own reports of a failure on standard error, which WINEDEBUG=-all
# leaves in: its loader's, preloader's and server's fatal messages and a
# connection to the server lost in mid-request; the error channel's lines
# (after the thread's number), which the diagnostic run turns on; and the
# helper's word that CreateProcessW failed with ERROR_INTERNAL_ERROR, which
# is what Wine returns when the new process vanished before it had finished
# starting, with no status of its own. An unhandled exception is the
# program's own failure, not Wine's.
WINE_ERROR = re.compile(rb"^(?:wine: (?!Unhandled)|wineserver: |preloader: |wine client error"
                        rb"|(?:[0-9a-f]+:)?err:).*|^.*Connection reset by peer.*"
                        rb"|^holder: cannot start .*: 1359\r?$", re.MULTILINE)
WINE_DIAGNOSTICS = b"err+all"


def text(*lines):
    end = b"\r\n" if WINDOWS else b"\n"
    return b"".join(line + end for line in lines)


def usage(argv0):
    return text(b"usage: " + argv0 + b" <<file>>", b"")


def refused(path, argv0):
    return text(b"filename is " + path, b"FILEHandle Error") + usage(argv0)


def report(path, logical, compressed):
    return text(b"filename is " + path,
                b"GetFileSize=%d" % logical,
                b"GetCompressedFileSize=%d" % compressed)


def windows_path(path):
    """The name Wine gives a file of the Unix tree."""
    return b"Z:" + os.path.abspath(path).replace(b"/", b"\\")


def default_argv0():
    # Wine's start-up names the program by its full Windows path.
    return windows_path(TOOL) if WINDOWS else TOOL


def child_setup(*steps):
    """What a child does before it becomes the tool: the address-space cap,
    when the run asks for one, then `steps`."""
    def setup():
        if OPTIONS.address_space:
            resource.setrlimit(resource.RLIMIT_AS, (OPTIONS.address_space,) * 2)
        for step in steps:
            step()
    return setup


def as_nobody():
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def emulator(debug=None):
    """The command that runs a Windows program, with Wine's debug channels
    set to `debug` when given."""
    if not debug:
        return EMULATOR
    setting = b"WINEDEBUG=" + debug
    if any(word.startswith(b"WINEDEBUG=") for word in EMULATOR):
        return [setting if word.startswith(b"WINEDEBUG=") else word for word in EMULATOR]
    return [b"/usr/bin/env", setting] + EMULATOR


def execute(command, executable=None):
    """Runs a command to its end: (stdout, stderr, status).

    Output goes to files: Wine's helper processes hold a pipe open for a few
    seconds after the program they served has ended."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = progress.run(command, executable=executable, cwd=WORK, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=err, preexec_fn=child_setup())
        out.seek(0)
        err.seek(0)
        return out.read(), err.read(), done.returncode


def tool_command(args, argv0=None, tool=None, debug=None):
    """The command that starts the tool, `tool` or the one under test, as a
    calling script would, with element 0 `argv0`, under Wine with WINEDEBUG
    `debug` when given: (command, executable)."""
    tool = tool or TOOL
    if WINDOWS:
        return emulator(debug) + [tool] + list(args), None
    if QEMU:
        return QEMU + [b"-0", argv0 or tool, tool] + list(args), None
    return [argv0 or tool] + list(args), tool


def run_into(args, stdout, debug=None):
    """Runs the tool with standard output on `stdout`, a device path, or
    closed when None: (None, stderr, status), None for the output it sent
    there."""
    command, executable = tool_command(args, debug=debug)
    close = () if stdout else (lambda: os.close(1),)
    with open(stdout or os.devnull, "wb") as out, tempfile.TemporaryFile() as err:
        done = progress.run(command, executable=executable, cwd=WORK, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=err, preexec_fn=child_setup(*close))
        err.seek(0)
        return None, err.read(), done.returncode


def run(args, argv0=None, debug=None):
    return execute(*tool_command(args, argv0, debug=debug))


def capped(limit):
    """A step of child_setup: the address space capped at `limit` bytes."""
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def run_into_messages(args, argv0=None, steps=()):
    """Runs the tool with standard output on a socket that keeps each
    write() a message of its own, the child taking `steps` before it starts:
    (messages, stderr, status)."""
    import socket
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    # Room for the longest report as one message.
    theirs.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    with ours, theirs, tempfile.TemporaryFile() as err:
        command, executable = tool_command(args, argv0)
        done = progress.run(command, executable=executable, cwd=WORK,
                            stdin=subprocess.DEVNULL, stdout=theirs, stderr=err,
                            preexec_fn=child_setup(*steps))
        theirs.close()
        err.seek(0)
        messages = []
        while message := ours.recv(1 << 20):
            messages.append(message)
        return messages, err.read(), done.returncode


def run_one_message(args, argv0):
    """The messages the tool wrote, one for each write(), of a run that said
    nothing on standard error and ended in one of its statuses."""
    messages, err, status = run_into_messages(args, argv0)
    if err or status not in (0, 1, 2):
        raise AssertionError(f"status {status}")
    return messages


def run_capped(args, limit):
    """A run under an address space of `limit` bytes, each write() a
    message: (messages, stderr, status)."""
    return run_into_messages(args, steps=(capped(limit),))


def run_without_arguments():
    """Starts the tool with an empty argument vector, as execve allows."""
    libc = ctypes.CDLL(None, use_errno=True)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.dup2(write_end, 1)
        child_setup()()
        empty = (ctypes.c_char_p * 1)(None)
        libc.execve(TOOL, empty, empty)
        os._exit(127)
    os.close(write_end)
    output = b""
    while chunk := os.read(read_end, 65536):
        output += chunk
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    return output, os.waitstatus_to_exitcode(status)


def hold(access, share, held, command_line, debug=None):
    """Runs the Windows helper: it holds `held` open with the given access and
    share mode while it starts the tool with `command_line`."""
    return execute(emulator(debug) + [HOLDER, access, share, held, windows_path(TOOL),
                                      command_line])


def make_file(name, content=b"", size=None, written_back=True):
    path = os.path.join(WORK.encode(), name)
    with open(path, "wb") as f:
        f.write(content)
        if size is not None:
            f.truncate(size)
        # While the kernel writes a new file back, ext4 can show it with no
        # blocks for a moment (seen once, under load): written back here, a
        # file's blocks stay as the case expects them. Its own data only.
        # zfs-fuse counts a file's blocks anew at its fsync, which a case
        # of the figures before the pool's commit must not have.
        if content and written_back:
            os.fsync(f.fileno())
    return name


def tool_for_nobody():
    """A copy of the tool that user nobody can run: the build folder may be
    in a folder that only root may enter."""
    tool = os.path.join(WORK.encode(), b"Quindare-copy")
    if not os.path.exists(tool):
        shutil.copy(TOOL, tool)
    os.chmod(WORK, 0o755)
    return tool


def strace():
    """strace, which holds calls back and counts them; CI must have it."""
    found = shutil.which("strace")
    if not found and os.environ.get("CI"):
        raise AssertionError("strace is missing, and CI must run this case")
    if not found:
        raise unittest.SkipTest("no strace here")
    return found.encode()


def descendants(pid):
    """The processes below `pid`, children first."""
    return progress.tree(pid)[1:]


def waiting_for(pid):
    """Where in the kernel the process waits, or None once it has gone.
    wchan says 0 on x86 kernels before 5.16, which could not walk a stack
    that the ORC unwinder describes (Debian 11's 5.10, measured): there
    the first function on the process's kernel stack, which root reads,
    tells it."""
    try:
        with open(f"/proc/{pid}/wchan") as waits:
            where = waits.read()
        if where == "0":
            with open(f"/proc/{pid}/stack") as stack:
                frames = stack.read().split()
            where = frames[1].split("+", 1)[0] if len(frames) > 1 else where
        return where
    except OSError:
        return None


def descriptors_on(pid, file):
    """How many of the process's descriptors are on `file`, a status. Told
    by device and inode, not by the name the kernel gives them: a process in
    a mount namespace of its own, seen from a chroot, has names from outside
    it."""
    count = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                status = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            count += (status.st_dev, status.st_ino) == (file.st_dev, file.st_ino)
    except OSError:
        pass
    return count


# LeakSanitizer cannot look at a process that a tracer holds, and says so.
TRACED_ENVIRONMENT = dict(os.environ, ASAN_OPTIONS="detect_leaks=0") if OPTIONS.sanitized else None


def run_changed_meanwhile(path, change, opens=1, inside=()):
    """Runs the tool on `path`, a full path, under strace, which holds the
    return of its open number `opens` back for a second; once the tool has
    that many descriptors on the file, change() runs. The words `inside`
    come between strace and the tool, a command that ends by running it.
    Returns (stdout, stderr, status), or None when the tool never got that
    far."""
    if inside:
        # What runs the tool never names the path, and only the opens that
        # do are counted.
        selected = [b"-P", path]
        when = opens
    else:
        # A dynamic build's loader and a sanitizer's run-time open files of
        # their own first.
        calls = [call for call in traced_calls([path]) if call.startswith("openat(")]
        selected = []
        when = next(i for i, call in enumerate(calls) if os.fsdecode(path) in call) + opens
    command = ([strace(), b"-f", b"-qq", b"-o", b"/dev/null"] + selected +
               [b"-e", b"inject=openat:delay_exit=1000000:when=%d" % when] + list(inside) +
               tool_command([path])[0])
    file = os.stat(path)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        tracer = subprocess.Popen(command, cwd=WORK, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=err, env=TRACED_ENVIRONMENT)
        def holding():
            return any(descriptors_on(pid, file) >= opens for pid in descendants(tracer.pid))
        try:
            progress.until(lambda: tracer.poll() is not None or holding(),
                           f"the tool's open number {opens} of {os.fsdecode(path)}, under "
                           "strace", [tracer.pid])
        except progress.NoProgress:
            tracer.kill()
            tracer.wait()
            raise
        if tracer.poll() is not None:
            return None
        change()
        progress.wait(tracer, "the tool, under strace, once its file changed")
        out.seek(0)
        err.seek(0)
        return out.read(), err.read(), tracer.returncode


def run_renamed_meanwhile(path, replacement):
    """Runs the tool on `path`, a full path; once the tool has the file
    open, `replacement` is renamed over the path."""
    return run_changed_meanwhile(path, lambda: os.rename(replacement, path))


def traced_calls(args, argv0=None, statuses=(0, 1), inside=()):
    """The system calls the tool makes after its execve, run with `args` and
    element 0 `argv0` when given, by the command `inside` when given (one
    that ends by running it, as setpriv does), each as strace prints it,
    name first."""
    if QEMU:
        # The emulator's own calls come first; the tool's follow as it makes
        # them, through the emulator.
        start = tool_command([], argv0)[0]
    elif argv0 is None:
        start = [TOOL]
    else:
        start = [b"/bin/bash", b"-c", b'exec -a "$0" "$@"', argv0, TOOL]
    with tempfile.NamedTemporaryFile() as log:
        done = progress.run([strace(), b"-f", b"-qq", b"-o", log.name.encode()] +
                            list(inside) + start +
                            list(args), cwd=WORK, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, env=TRACED_ENVIRONMENT)
        if done.returncode not in statuses:
            raise AssertionError(f"strace and the tool ended in {done.returncode}")
        with open(log.name, errors="replace") as lines:
            calls = [line.split(None, 1)[1] for line in lines if "(" in line]
    last = max(i for i, call in enumerate(calls) if call.startswith("execve("))
    return calls[last + 1:]


def system_calls(path):
    """The names of the system calls the tool makes after execve, on `path`."""
    return [call.split("(", 1)[0] for call in traced_calls([path])]


def mount_tmpfs(case, name):
    """A tmpfs of the case's own under the work folder: its name there."""
    require_root_for("mounting a tmpfs")
    folder = os.path.join(WORK, name)
    os.mkdir(folder)
    progress.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", folder], check=True)
    case.addCleanup(progress.run, ["umount", folder], check=True)
    return name.encode()


# Set in a run's environment, the volume on a loop device waits between its
# losetup and its mount, for the case that ends a run there.
HOLD_BEFORE_MOUNT = "QUINDAREL_HOLD_BEFORE_MOUNT"
# Set so, a case's volume, once mounted, stays so for a while before the
# case goes on, for the case that ends a run there: a run on a small volume
# (NTFS, ZFS, sshfs) is over in less than a second, and could be gone
# before that case has seen it mounted.
HOLD_MOUNTED = "QUINDAREL_HOLD_MOUNTED"
# Set so, a case that holds the tool on a stopped sshfs server waits so.
HOLD_SERVER_STOPPED = "QUINDAREL_HOLD_SERVER_STOPPED"


def hold_if_asked(variable=HOLD_MOUNTED):
    """Where the run's environment asks (`variable`), waits at that point,
    the volume just mounted by default, for the case that ends the run
    there."""
    if os.environ.get(variable):
        time.sleep(600)


def mount_on_loop(image, folder, options):
    """Mounts `image` on `folder` through a loop device of its own, attached
    by losetup without autoclear, so that only the unmount and the detach,
    or what cleans up after a run, leave nothing behind: the device, which
    tearDown or tearDownClass gives to detach_loop."""
    loop = progress.run(["losetup", "--find", "--show", image], check=True,
                        capture_output=True, text=True).stdout.strip()
    if os.environ.get(HOLD_BEFORE_MOUNT):
        time.sleep(600)
    try:
        progress.run(["mount", "-o", options, loop, folder], check=True,
                     capture_output=True)
    except BaseException:
        detach_loop(loop)
        raise
    hold_if_asked()
    return loop


def detach_loop(loop):
    progress.run(["losetup", "--detach", loop], check=True)


def mount_ext4(add_cleanup, name, size=8 << 20, features=()):
    """A new ext4 volume of the case's own, WORK/NAME.img on a loop device,
    mounted read-write on WORK/NAME: its mount point. `add_cleanup` (a
    case's or a class's) is given its unmount and its detach."""
    image, point = os.path.join(WORK, name + ".img"), os.path.join(WORK, name)
    with open(image, "wb") as f:
        f.truncate(size)
    options = ["-O", ",".join(features)] if features else []
    progress.run([sbin("mkfs.ext4"), "-q", "-F"] + options + [image], check=True,
                 capture_output=True)
    os.mkdir(point)
    loop = mount_on_loop(image, point, "rw")
    add_cleanup(detach_loop, loop)
    add_cleanup(progress.run, ["umount", point], check=True)
    return point


def special_files(case):
    """A FIFO, a socket and devices of both kinds in the work folder, and
    /dev/null: their names there. A device node of its own needs root."""
    names = [b"special-fifo", b"special-socket"]
    made = [os.path.join(WORK.encode(), name) for name in names]
    if not os.path.exists(made[0]):
        os.mkfifo(made[0])
        import socket
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
            bound.bind(made[1])
    names.append(b"/dev/null")
    if os.geteuid() == 0:
        # The first loop device and the first serial port, which need not
        # exist: a node that names no driver is looked at all the same.
        for name, kind, device in [(b"special-block", stat.S_IFBLK, os.makedev(7, 0)),
                                   (b"special-serial", stat.S_IFCHR, os.makedev(4, 64))]:
            path = os.path.join(WORK.encode(), name)
            if not os.path.exists(path):
                os.mknod(path, kind | 0o600, device)
            names.append(name)
    elif os.environ.get("CI"):
        raise AssertionError("device nodes need root, and CI must make them")
    return names


# What /proc is in a run's mount namespace of its own, as the shell words
# that make it so, given first the machine's /proc gone from it: only /proc
# is made private, since making all of / private fails where / is no mount
# point of its own (a chroot), and an unmount of a shared /proc would reach
# the machine's. $mounts holds what /proc/self/mountinfo said before, and
# $work_mount the line of /proc/self/fdinfo that numbers the current
# folder's mount.
HIDE_PROC = ("mounts=$(cat /proc/self/mountinfo) && "
             "work_mount=$(exec 9<. && grep '^mnt_id:' /proc/self/fdinfo/9) && "
             "mount --make-rprivate /proc && umount -l /proc")
PROC_SETUPS = {
    "absent": "",
    # /proc/self is a file: ENOTDIR.
    "not a folder": "mount -t tmpfs tmpfs /proc && : >/proc/self",
    # Only root may enter: EACCES for everyone else, ENOENT for root.
    "refused": "mount -t tmpfs -o mode=0700 tmpfs /proc",
    # Every descriptor's name there reaches the file $PROC_TARGET.
    "naming another file": "mount -t tmpfs tmpfs /proc && mkdir -p /proc/self/fd && "
                           "for n in 0 1 2 3 4 5 6 7 8 9; do "
                           "ln -s \"$PROC_TARGET\" /proc/self/fd/$n; done",
    # A tmpfs whose files say what the kernel's say in the initial user
    # namespace: every id mapped, the mounts as they are, and every
    # descriptor on the current folder's mount.
    "a tmpfs claiming every id mapped": "mount -t tmpfs tmpfs /proc && "
                                        "mkdir -p /proc/self/fdinfo && "
                                        "for map in uid_map gid_map; do "
                                        "printf '%10u %10u %10u\\n' 0 0 4294967295 "
                                        ">/proc/self/$map; done && "
                                        "printf '%s\\n' \"$mounts\" >/proc/self/mountinfo && "
                                        "for n in 0 1 2 3 4 5 6 7 8 9; do "
                                        "printf 'pos:\\t0\\nflags:\\t0\\n%s\\n' "
                                        "\"$work_mount\" >/proc/self/fdinfo/$n; done",
}


def with_proc(setup, command):
    """`command` run in a mount namespace of its own, where /proc is as
    PROC_SETUPS[`setup`] says, as root there. A user namespace that
    `command` enters comes after: /proc need not be there for that."""
    steps = " && ".join(filter(None, [HIDE_PROC, PROC_SETUPS[setup]]))
    start = [b"unshare", b"-m", b"--propagation", b"unchanged"]
    return start + [b"sh", b"-c", steps.encode() + b' && exec "$@"', b"sh"] + list(command)


def with_errors(calls, error, command):
    """`command` run under strace, which answers each of the system calls
    named in `calls` with `error` in place of the kernel, as a kernel
    without them, a sandbox's filter or an emulator answers."""
    injected = [word for call in calls
                for word in (b"-e", b"inject=%s:error=%s" % (call.encode(), error.encode()))]
    return [strace(), b"-f", b"-qq", b"-o", b"/dev/null"] + injected + list(command)


def user_namespace_refused():
    """Why no user namespace can be made here, or None: the kernel makes
    none for a process in a chroot (EPERM), as in tools/fresh-debian's
    Debian."""
    probe = progress.run([b"unshare", b"-Ur", b"true"], capture_output=True,
                         stdin=subprocess.DEVNULL)
    if probe.returncode == 0:
        return None
    return "no user namespace can be made here: " + os.fsdecode(probe.stderr).strip()


def held_user_namespace(cleanups, name, uid_map, gid_map, owner=None):
    """A user namespace of the run's own, whose maps root writes as given,
    kept by its file bind-mounted on NAME in the work folder, so that it is
    entered (nsenter --user) and taken for an idmapped mount even where
    /proc is hidden: that path. `cleanups` takes the step that unmounts it;
    the clean-up after a run unmounts it however the run ends. With an
    `owner`, that user makes it, as any user may, mapping its own ids
    alone (the maps then say so), and that user alone may enter it."""
    command = [b"unshare", b"-U", b"sleep", b"600"]
    if owner is not None:
        command = [b"setpriv", b"--reuid=%d" % owner, b"--regid=%d" % owner, b"--clear-groups",
                b"unshare", b"-U", b"--map-user=%d" % owner, b"--map-group=%d" % owner,
                b"sleep", b"600"]
    holder = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    try:
        own = os.readlink("/proc/self/ns/user")

        def made():
            try:
                with open(f"/proc/{holder.pid}/comm") as comm, \
                        open(f"/proc/{holder.pid}/uid_map") as mapped:
                    return (comm.read() == "sleep\n" and (owner is None or bool(mapped.read())) and
                            os.readlink(f"/proc/{holder.pid}/ns/user") != own)
            except OSError:
                return False
        progress.until(lambda: made() or holder.poll() is not None,
                       "unshare -U making its namespace", [holder.pid])
        if not made():
            raise AssertionError("unshare -U never made its namespace")
        for map_name, lines in (("uid_map", uid_map), ("gid_map", gid_map)):
            if owner is None:
                with open(f"/proc/{holder.pid}/{map_name}", "w") as map_file:
                    map_file.write(lines)
        path = os.path.join(WORK, name)
        open(path, "wb").close()
        progress.run(["mount", "--bind", f"/proc/{holder.pid}/ns/user", path], check=True)
        cleanups(progress.run, ["umount", path], check=True)
        return path
    finally:
        holder.kill()
        holder.wait()


class MountAttributes(ctypes.Structure):
    """struct mount_attr, as mount_setattr takes it."""
    _fields_ = [("set", ctypes.c_uint64), ("clear", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64), ("user_namespace", ctypes.c_uint64)]


def mount_idmapped(source, point, namespace):
    """A copy of the mount of folder `source` on `point`, idmapped by the
    user namespace whose file is `namespace`: open_tree(OPEN_TREE_CLONE),
    mount_setattr(MOUNT_ATTR_IDMAP) and move_mount, by their numbers, the
    same on every Linux machine. Raises OSError where the kernel or the file
    system refuses."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.syscall.restype = ctypes.c_long
    open_tree, move_mount, mount_setattr = 428, 429, 442
    at_fdcwd, at_empty_path = -100, 0x1000
    clone, cloexec = 1, os.O_CLOEXEC
    idmap, f_empty_path = 0x00100000, 4

    def checked(result):
        if result < 0:
            error = ctypes.get_errno()
            raise OSError(error, os.strerror(error))
        return result
    tree = checked(libc.syscall(ctypes.c_long(open_tree), ctypes.c_int(at_fdcwd),
                                os.fsencode(source), ctypes.c_uint(clone | cloexec)))
    try:
        users = os.open(namespace, os.O_RDONLY | os.O_CLOEXEC)
        try:
            attributes = MountAttributes(idmap, 0, 0, users)
            checked(libc.syscall(ctypes.c_long(mount_setattr), ctypes.c_int(tree), b"",
                                 ctypes.c_uint(at_empty_path), ctypes.byref(attributes),
                                 ctypes.c_size_t(ctypes.sizeof(attributes))))
        finally:
            os.close(users)
        checked(libc.syscall(ctypes.c_long(move_mount), ctypes.c_int(tree), b"",
                             ctypes.c_int(at_fdcwd), os.fsencode(point),
                             ctypes.c_uint(f_empty_path)))
    finally:
        os.close(tree)


def built(name, *packages):
    """tests/end_to_end/NAME.c built for this machine, once a run, into the
    work folder, with the flags pkg-config gives for `packages`: its path.
    The tests' own helpers run natively, whatever build is under test."""
    program = os.path.join(WORK.encode(), name.encode())
    if not os.path.exists(program):
        flags = []
        if packages:
            flags = progress.run(["pkg-config", "--cflags", "--libs"] + list(packages),
                                 check=True, capture_output=True, text=True).stdout.split()
        progress.run(["cc", "-O2", "-Wall", "-o", program,
                      os.path.join(HERE, name.replace("-", "_") + ".c")] + flags,
                     check=True)
        os.chmod(WORK, 0o755)
    return program


def mount_odd_fs(folder, cleanups):
    """The tests' own FUSE file system (odd_fs.c), mounted on `folder` for
    every user, its daemon in the foreground: the path of the log where it
    writes each request it serves. `cleanups` takes the steps that unmount
    it and wait for the daemon (a case's addCleanup, or a class's
    addClassCleanup); the clean-up after a run unmounts it however the run
    ends, and the daemon goes with its mount."""
    require_root_for("mounting through FUSE", needs_fuse=True)
    daemon = built("odd-fs", "fuse3")
    os.makedirs(folder)
    log_path = folder + ".log"
    log = open(log_path, "wb")
    process = subprocess.Popen([daemon, b"-f", b"-s", b"-d", b"-o", b"allow_other",
                                os.fsencode(folder)], stdin=subprocess.DEVNULL,
                               stdout=log, stderr=log)
    log.close()
    cleanups(end_odd_fs, process, folder)
    progress.until(lambda: os.path.ismount(folder) or process.poll() is not None,
                   "the tests' FUSE daemon mounting " + folder, [process.pid])
    if not os.path.ismount(folder):
        raise AssertionError("the tests' FUSE daemon never mounted " + folder)
    return log_path


def end_odd_fs(process, folder, quiet=progress.QUIET):
    """Unmounts the tests' FUSE file system and waits for its daemon,
    which ends once the kernel has told it so, however long a busy
    machine takes. A daemon that does nothing at all for `quiet` s
    meanwhile has hung: the unmount, which may be waiting for its answer,
    and the daemon are stopped, the mount is detached, and the failure
    says what was awaited and how the unmount ended."""
    try:
        unmounted = progress.run(["umount", folder], capture_output=True, text=True,
                                 also=[process.pid], quiet=quiet)
        said = (f"the unmount ended in {unmounted.returncode}, "
                f"{unmounted.stderr.strip() or 'saying nothing'}")
    except progress.NoProgress as error:
        said = f"the unmount got no answer ({error})"
    try:
        progress.wait(process, "the tests' FUSE daemon ending after the unmount of " + folder,
                      quiet=quiet)
    except progress.NoProgress as error:
        # Its connection gone with it, the mount no longer answers a look.
        left = folder in zfs.mount_points()
        if left:
            progress.run(["umount", "--lazy", folder], capture_output=True)
        raise AssertionError(f"{error}; {said}; {folder} "
                             f"{'was still mounted, and is detached' if left else 'is unmounted'}"
                             ) from None


def requests_served(log_path, run, pattern=rb"opcode: ([A-Z_]+)"):
    """The requests the daemon that writes `log_path` served while `run`
    ran, by name, as `pattern` finds them (libfuse's, by default): the
    daemon writes each as it serves it, before the reply that ends the
    call. The log is read through a descriptor of its own: one shared with
    the daemon would share its offset, and a write could land where the
    reader had just sought back to."""
    with open(log_path, "rb") as log:
        log.seek(0, os.SEEK_END)
        start = log.tell()
        run()
        log.seek(start)
        return re.findall(pattern, log.read(), re.MULTILINE)


class Case(unittest.TestCase):
    maxDiff = None

    def check(self, args, stdout, status, argv0=None):
        self.expect(lambda debug: run(args, argv0, debug), (stdout, b"", status))

    def expect(self, attempt, expected):
        """Asserts that attempt(debug), which runs a program once, under Wine
        with WINEDEBUG `debug` when given, returns `expected`: (stdout,
        stderr, status), stdout None where the case sends it elsewhere."""
        got = attempt(None)
        if got == expected or not WINDOWS:
            self.assertEqual(got, expected)
            return
        # The run under test keeps Wine's diagnostics off, since its standard
        # error must be empty; the same command once more shows them.
        said = attempt(WINE_DIAGNOSTICS)
        output = ("" if expected[0] is None else
                  "the expected output, " if said[0] == expected[0] else "other output, ")
        note = (f"run again with WINEDEBUG={WINE_DIAGNOSTICS.decode()}: status {said[2]}, {output}"
                f"Wine said: {said[1].decode(errors='replace').strip() or 'nothing'}")
        # Only a start that Wine itself reported failed, with nothing from the
        # tool, earns a second run: wrong bytes or a wrong status from the
        # tool fail at once.
        wine_failed = not got[0] and (WINE_ERROR.search(got[1]) or WINE_ERROR.search(said[1]))
        if wine_failed:
            words = wine_failed.group(0).decode(errors="replace").strip()
            print(f"Wine failed to start the program and said {words!r}: "
                  "its case runs once more", file=sys.stderr, flush=True)
            note = f"the first run, which Wine failed, gave {got!r}; {note}"
            got = attempt(None)
        self.assertEqual(got, expected, note)


def require_root_for(what, needs_fuse=False):
    """Skips a case that needs root (and FUSE), or fails it under CI."""
    reason = (f"{what} needs root" if os.geteuid() != 0 else
              "no /dev/fuse on this machine" if needs_fuse and not os.path.exists("/dev/fuse")
              else None)
    if reason and os.environ.get("CI"):
        raise AssertionError(reason + ", and CI must run this case")
    if reason:
        raise unittest.SkipTest(reason)


def skip_or_fail(reason):
    """Skips the case for `reason`, or fails it under CI, which must run it."""
    if os.environ.get("CI"):
        raise AssertionError(reason + ", and CI must run this case")
    raise unittest.SkipTest(reason)


def require_fuse_daemon(what, reason):
    """Skips a case that needs root, FUSE and a daemon that is missing for
    `reason` (None where it is there), or fails it under CI."""
    require_root_for(what, needs_fuse=True)
    if reason:
        skip_or_fail(reason)


def require_sshfs():
    require_fuse_daemon("mounting through sshfs", sshfs.unavailable())


def require_zfs():
    require_fuse_daemon("a ZFS pool through zfs-fuse", zfs.unavailable())


def sbin(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") or name


# What removes the work folder however a run ends, as its command line names it.
CLEAN_UP_AFTER = os.path.abspath(clean_up_after.__file__)


def main():
    """Runs the cases of the module run as a script, or those named."""
    with WORK_FOLDER:
        clean_up_after.watch(WORK)
        program = unittest.main(module="__main__", argv=[sys.argv[0]] + UNITTEST_ARGS,
                                exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)
