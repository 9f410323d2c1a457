#!/usr/bin/env python3
"""Quindare run as a calling script runs it, on files made here.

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
    parser.add_argument("windows", nargs=argparse.REMAINDER,
                        help="after --: the command that runs a Windows program")
    return parser.parse_known_args()


OPTIONS, UNITTEST_ARGS = parse_options()
TOOL = os.fsencode(os.path.abspath(OPTIONS.tool))
EMULATOR = [os.fsencode(a) for a in OPTIONS.windows if a != "--"]
WINDOWS = bool(EMULATOR)
QEMU = [os.fsencode(a) for a in OPTIONS.emulator]
HOLDER = os.fsencode(OPTIONS.holder or "")
WORK = ""

GIB4 = 1 << 32

# A case that cannot apply to the platform under test says so first in its
# reason, and tools/summary.py leaves it out of the skips: only a case that
# could have run here and did not is one.
NOT_APPLICABLE = "does not apply: "


def posix_only(what):
    return unittest.skipIf(WINDOWS, NOT_APPLICABLE + what)


def windows_only(what):
    return unittest.skipUnless(WINDOWS, NOT_APPLICABLE + what)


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
        done = subprocess.run(command, executable=executable, cwd=WORK, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err, timeout=60, preexec_fn=child_setup())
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
        done = subprocess.run(command, executable=executable, cwd=WORK, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err, timeout=60, preexec_fn=child_setup(*close))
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
        done = subprocess.run(command, executable=executable, cwd=WORK,
                              stdin=subprocess.DEVNULL, stdout=theirs, stderr=err, timeout=60,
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


def make_file(name, content=b"", size=None):
    path = os.path.join(WORK.encode(), name)
    with open(path, "wb") as f:
        f.write(content)
        if size is not None:
            f.truncate(size)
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
    found, queue = [], [pid]
    while queue:
        parent = queue.pop(0)
        children = []
        try:
            for task in os.listdir(f"/proc/{parent}/task"):
                with open(f"/proc/{parent}/task/{task}/children") as listed:
                    children += [int(child) for child in listed.read().split()]
        except OSError:
            continue
        found += children
        queue += children
    return found


def waiting_for(pid):
    """Where in the kernel the process waits, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/wchan") as waits:
            return waits.read()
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
        # do are counted: the tool's open of /proc/self/fd is not among them.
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
        deadline = time.monotonic() + 30
        while tracer.poll() is None and time.monotonic() < deadline:
            if any(descriptors_on(pid, file) >= opens for pid in descendants(tracer.pid)):
                change()
                break
            time.sleep(0.005)
        else:
            tracer.kill()
            tracer.wait()
            return None
        tracer.wait(timeout=60)
        out.seek(0)
        err.seek(0)
        return out.read(), err.read(), tracer.returncode


def run_renamed_meanwhile(path, replacement):
    """Runs the tool on `path`, a full path; once the tool has the file
    open, `replacement` is renamed over the path."""
    return run_changed_meanwhile(path, lambda: os.rename(replacement, path))


def traced_calls(args, argv0=None, statuses=(0, 1)):
    """The system calls the tool makes after its execve, run with `args` and
    element 0 `argv0` when given, each as strace prints it, name first."""
    if QEMU:
        # The emulator's own calls come first; the tool's follow as it makes
        # them, through the emulator.
        start = tool_command([], argv0)[0]
    elif argv0 is None:
        start = [TOOL]
    else:
        start = [b"/bin/bash", b"-c", b'exec -a "$0" "$@"', argv0, TOOL]
    with tempfile.NamedTemporaryFile() as log:
        done = subprocess.run([strace(), b"-f", b"-qq", b"-o", log.name.encode()] + start +
                              list(args), cwd=WORK, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, timeout=60, env=TRACED_ENVIRONMENT)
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
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", folder], check=True,
                   timeout=60)
    case.addCleanup(subprocess.run, ["umount", folder], check=True, timeout=60)
    return name.encode()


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


class Report(Case):
    """Files that open: both sizes and whether they differ."""

    def test_sizes(self):
        small = make_file(b"small.txt", b"hello\n")
        empty = make_file(b"empty")
        percent = make_file(b"%s%u%I64u%n%%.txt", b"abc")
        at_2_32 = make_file(b"sparse-4g", size=GIB4)
        below = make_file(b"sparse-4g-less-1", size=GIB4 - 1)
        # A sparse file is all hole to the POSIX layer; Wine reports every
        # file's length as its compressed size.
        hole = lambda size: size if WINDOWS else 0
        cases = [
            ([small], small, 6, 6, 0),
            ([empty], empty, 0, 0, 0),
            ([percent], percent, 3, 3, 0),
            ([at_2_32], at_2_32, GIB4, hole(GIB4), 0 if WINDOWS else 1),
            # A real size whose low half is all ones is no failed query.
            ([below], below, GIB4 - 1, hole(GIB4 - 1), 0 if WINDOWS else 1),
            # Only the first argument counts, and the rest cost nothing: under
            # a capped address space too. A Windows command line holds 32,767
            # characters at most.
            ([small, b"more", b"--help"], small, 6, 6, 0),
        ] + ([] if WINDOWS else [([small] + [b"%u" * 512] * 2000, small, 6, 6, 0)])
        for args, path, logical, compressed, status in cases:
            with self.subTest(args=args[:3], count=len(args)):
                self.check(args, report(path, logical, compressed), status)

    @posix_only("the POSIX layer's own reading of compressed size")
    def test_partly_sparse_reports_the_space_it_occupies(self):
        name = make_file(b"partly-sparse", b"x" * (1 << 20), size=GIB4 + 5)
        allocated = os.stat(os.path.join(WORK.encode(), name)).st_blocks * 512
        self.assertGreaterEqual(allocated, 1 << 20)
        self.check([name], report(name, GIB4 + 5, allocated), 1)


class Refused(Case):
    """Paths that cannot be opened, or no path at all."""

    def test_no_path(self):
        self.check([], usage(default_argv0()), 2)

    def test_unopenable(self):
        os.makedirs(os.path.join(WORK, "folder"), exist_ok=True)
        make_file(b"plain.txt", b"x")
        make_file(b"a.txt", b"x")
        cases = [
            b"missing.txt",
            b"folder",
            b"",
            b"plain.txt/child",
            b"--help",
            # Matches a.txt and plain.txt; expanded, it would report on one.
            b"*.txt",
            b"?.txt",
            b"n" * 5000,
        ]
        for path in cases:
            with self.subTest(path=path[:40]):
                self.check([path], refused(path, default_argv0()), 2)


class StandardOutput(Case):
    """A report that standard output does not take whole is no answer."""

    def test_full_or_closed_standard_output_ends_in_status_2(self):
        small = make_file(b"taken.txt", b"hello\n")
        sparse = make_file(b"taken-sparse", size=GIB4)
        cases = [([small], 0), ([sparse], 0 if WINDOWS else 1), ([b"missing"], 2), ([], 2)]
        for args, status in cases:
            for stdout, expected in [(os.devnull, status), ("/dev/full", 2), (None, 2)]:
                with self.subTest(args=args, stdout=stdout):
                    self.expect(lambda debug: run_into(args, stdout, debug), (None, b"", expected))

    @posix_only("POSIX signals")
    def test_broken_pipe_keeps_its_unix_meaning(self):
        small = make_file(b"piped.txt", b"hello\n")
        for disposition, status in [(signal.SIG_DFL, -signal.SIGPIPE), (signal.SIG_IGN, 2)]:
            with self.subTest(sigpipe=disposition):
                read_end, write_end = os.pipe()
                os.close(read_end)
                command, executable = tool_command([small])
                done = subprocess.run(command, executable=executable, cwd=WORK,
                                      stdin=subprocess.DEVNULL,
                                      stdout=write_end, stderr=subprocess.PIPE, timeout=60,
                                      preexec_fn=child_setup(lambda d=disposition: signal.signal(
                                          signal.SIGPIPE, d)))
                os.close(write_end)
                self.assertEqual((done.stderr, done.returncode), (b"", status))


    @posix_only("POSIX descriptors")
    def test_a_full_non_blocking_pipe_is_waited_for(self):
        """Standard output that another program left non-blocking, full before
        the tool writes: the tool waits for room, and the report arrives
        whole after what was there, with the status it would have had."""
        for args, expected, status in [([make_file(b"waited.txt", b"hello\n")],
                                        report(b"waited.txt", 6, 6), 0),
                                       ([b"missing"], refused(b"missing", TOOL), 2)]:
            with self.subTest(args=args):
                read_end, write_end = os.pipe()
                os.set_blocking(write_end, False)
                filled = 0
                try:
                    while True:
                        filled += os.write(write_end, b"f" * 4096)
                except BlockingIOError:
                    pass
                command, executable = tool_command(args)
                with tempfile.TemporaryFile() as err:
                    tool = subprocess.Popen(command, executable=executable, cwd=WORK,
                                            stdin=subprocess.DEVNULL, stdout=write_end,
                                            stderr=err, preexec_fn=child_setup())
                    os.close(write_end)
                    # Until the tool waits for room, or has given up.
                    deadline = time.monotonic() + 10
                    while tool.poll() is None and time.monotonic() < deadline:
                        try:
                            with open(f"/proc/{tool.pid}/wchan") as waits:
                                if "poll" in waits.read():
                                    break
                        except OSError:
                            pass
                        time.sleep(0.005)
                    output = b""
                    while chunk := os.read(read_end, 65536):
                        output += chunk
                    os.close(read_end)
                    tool.wait(timeout=60)
                    err.seek(0)
                    self.assertEqual((output, err.read(), tool.returncode),
                                     (b"f" * filled + expected, b"", status))


@posix_only("an address space capped by setrlimit")
@unittest.skipIf(QEMU or OPTIONS.sanitized or OPTIONS.address_space,
                 "an address space capped here, of a Linux build run natively without the "
                 "sanitizers' shadow memory")
class CappedAddressSpace(Case):
    """A long name under the smallest address space in which the tool prints
    anything, found by halving: just below it the memory for the name is
    refused, and the tool says nothing; at it the report's buffer cannot
    grow, and the report leaves whole in several writes."""

    NAME = b"n" * 100000

    def smallest(self):
        """The smallest cap, in whole pages, under which the tool prints."""
        low, high = 0, (64 << 20) >> 12
        self.assertTrue(run_capped([self.NAME], high << 12)[0])
        while high - low > 1:
            middle = (low + high) // 2
            if run_capped([self.NAME], middle << 12)[0]:
                high = middle
            else:
                low = middle
        return high << 12

    def test_memory_refused_for_the_name_or_the_report(self):
        limit = self.smallest()
        self.assertEqual(run_capped([self.NAME], limit - 4096), ([], b"", 2))
        for cap in [limit, limit + 4096]:
            with self.subTest(cap=cap):
                messages, err, status = run_capped([self.NAME], cap)
                self.assertEqual((b"".join(messages), err, status),
                                 (refused(self.NAME, TOOL), b"", 2))
                self.assertGreater(len(messages), 1)

    def test_a_lost_write_ends_the_report(self):
        """The first of several writes fails: nothing after it goes out, so
        that no reader sees the end of a report without its start."""
        limit = self.smallest()
        self.assertGreater(len(run_capped([self.NAME], limit)[0]), 1)
        with tempfile.TemporaryFile() as out:
            done = subprocess.run([strace(), b"-f", b"-qq", b"-o", b"/dev/null",
                                   b"-e", b"inject=write:error=EIO:when=1",
                                   b"prlimit", b"--as=%d" % limit, TOOL, self.NAME],
                                  cwd=WORK, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.PIPE, timeout=60)
            out.seek(0)
            self.assertEqual((out.read(), done.stderr, done.returncode), (b"", b"", 2))


@posix_only("POSIX file systems")
class OneFile(Case):
    """Both figures describe the one file that was opened: another renamed
    over its path meanwhile changes neither."""

    def test_renamed_over_on_tmpfs(self):
        volume = os.path.join(WORK.encode(), mount_tmpfs(self, "tmpfs-renamed"))
        name = make_file(volume + b"/sparse", size=1 << 30)
        make_file(volume + b"/dense", b"d" * 8192)
        self.assertEqual(run_renamed_meanwhile(name, volume + b"/dense"),
                         (report(name, 1 << 30, 0), b"", 1))


    @unittest.skipIf(QEMU or OPTIONS.sanitized,
                     "qemu-user and the sanitizers' run-time read /proc themselves")
    def test_without_proc_the_path_again_and_the_same_file(self):
        """Where /proc is not mounted, the file is opened by its path again,
        and taken only while the path still names the file looked at: one
        renamed over it in between is refused, not reported."""
        require_root_for("a mount namespace without /proc")
        # Only /proc is made private in the new namespace, before it goes:
        # making all of / private fails where / is no mount point of its own
        # (a chroot), and an unmount of a shared /proc would reach the
        # machine's.
        unmounted = [b"unshare", b"-m", b"--propagation", b"unchanged", b"sh", b"-c",
                     b'mount --make-rprivate /proc && umount -l /proc && exec "$@"', b"sh"]
        name = os.path.join(WORK.encode(), make_file(b"without-proc", b"looked"))
        other = os.path.join(WORK.encode(), make_file(b"without-proc-other", b"other file"))
        done = subprocess.run(unmounted + tool_command([name])[0], cwd=WORK,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((done.stdout, done.stderr, done.returncode), (report(name, 6, 6), b"", 0))
        # strace itself keeps /proc: it runs the namespace's command.
        self.assertEqual(run_changed_meanwhile(name, lambda: os.rename(other, name),
                                               inside=unmounted),
                         (refused(name, TOOL), b"", 2))

    def test_the_size_is_the_one_taken_at_the_open(self):
        """A file that grows once the tool has it open, before either size is
        asked, is reported at its length at the open, twice."""
        name = os.path.join(WORK.encode(), make_file(b"growing", b"g" * 4096))

        def grow():
            with open(name, "ab") as f:
                f.write(b"g" * 8192)
                f.flush()
                os.fsync(f.fileno())
        # The second open is the one for reading, after the status was taken.
        self.assertEqual(run_changed_meanwhile(name, grow, opens=2),
                         (report(name, 4096, 4096), b"", 0))
        self.assertEqual(os.path.getsize(name), 12288)


@posix_only("Linux system calls")
@unittest.skipUnless(OPTIONS.system_calls, "system calls are counted in a static build only")
class SystemCalls(Case):
    """Start-up cost is the tool's performance: after the C library's own
    start, the calls the job needs and no more."""

    # The file is looked at first, through a descriptor that only names it,
    # and then opened for reading through that descriptor, as the same file.
    JOB = ["openat", "fstat", "openat", "write", "exit_group"]

    def calls_on(self, volume):
        name = make_file(volume + b"/file.txt", b"counted\n")
        self.check([name], report(name, 8, 8), 0)
        calls = traced_calls([name])
        looked, reopened = [call for call in calls if call.startswith("openat(")]
        self.assertIn("O_PATH", looked)
        self.assertTrue(reopened.startswith('openat(AT_FDCWD, "/proc/self/fd/3", O_RDONLY|'),
                        reopened)
        return [call.split("(", 1)[0] for call in calls]

    def test_on_a_block_devices_file_system(self):
        require_root_for("mounting an ext4 image")
        image = os.path.join(WORK, "ext4.img")
        with open(image, "wb") as f:
            f.truncate(32 << 20)
        subprocess.run([sbin("mkfs.ext4"), "-q", "-F", image], check=True, capture_output=True,
                       timeout=60)
        os.mkdir(os.path.join(WORK, "ext4"))
        subprocess.run(["mount", "-o", "loop", image, os.path.join(WORK, "ext4")], check=True,
                       timeout=60)
        self.addCleanup(subprocess.run, ["umount", os.path.join(WORK, "ext4")], check=True,
                        timeout=60)
        calls = self.calls_on(b"ext4")
        self.assertLessEqual(len(calls), 7, calls)
        self.assertEqual(calls[-5:], self.JOB)

    def test_on_tmpfs(self):
        calls = self.calls_on(mount_tmpfs(self, "tmpfs-counted"))
        self.assertLessEqual(len(calls), 8, calls)
        # No block device of its own: it might be btrfs, and one statfs says not.
        self.assertEqual(calls[-6:], ["openat", "fstat", "openat", "fstatfs", "write",
                                      "exit_group"])

    def test_special_files_are_looked_at_and_never_opened(self):
        """A FIFO, a socket or a device costs no open but the look, and one
        check that the caller may read it, asked of the kernel."""
        for path in special_files(self):
            with self.subTest(path=path):
                calls = traced_calls([path], statuses=(0,))
                names = [call.split("(", 1)[0] for call in calls]
                self.assertLessEqual(len(names), 7, calls)
                self.assertEqual(names[-5:],
                                 ["openat", "fstat", "faccessat2", "write", "exit_group"])
                self.assertIn("O_PATH", calls[-5])


@posix_only("Linux page faults")
@unittest.skipUnless(OPTIONS.system_calls, "page faults are counted in the static build only")
class PageFaults(Case):
    """What a run costs beyond its calls is the pages it touches: at most 7
    page faults on an ordinary file whose path is under 1 KiB, as the kernel
    counts them (perf stat), the pages the kernel fills with the arguments
    aside. Counted with the stack at its fixed place, no environment and a
    short program path, so that the count repeats exactly: there at most 5,
    for a randomised stack can put the kernel's tables and the tool's frames
    on two pages more (measured: 4 to 6 for a short path, 5 to 7 for one of
    1,004 bytes, where a fixed stack gives 4 and 5)."""

    def test_at_most_7_page_faults_on_an_ordinary_file(self):
        perf = shutil.which("perf")
        if not perf and os.environ.get("CI"):
            raise AssertionError("perf is missing (Debian's linux-perf), and CI must run this case")
        if not perf:
            self.skipTest("no perf here")
        shutil.copy(TOOL, os.path.join(WORK, "Q"))
        folder = b"/".join([b"d" * 240] * 4)
        os.makedirs(os.path.join(WORK.encode(), folder))
        paths = [make_file(b"f", b"counted"), make_file(b"/".join([b"d" * 240] * 2) + b"/f", b"counted"),
                 make_file(folder + b"/" + b"f" * (1023 - len(folder) - 1), b"counted")]
        for path in paths:
            with self.subTest(length=len(path)), tempfile.NamedTemporaryFile() as counted:
                subprocess.run(["setarch", "-R", perf, "stat", "-x,", "-e", "page-faults", "-o",
                                counted.name, "--", b"./Q", path], cwd=WORK, env={},
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True,
                               timeout=60)
                with open(counted.name) as lines:
                    faults = [int(line.split(",")[0]) for line in lines if "page-faults" in line]
                self.assertEqual(len(faults), 1)
                self.assertLessEqual(faults[0], 5)


@posix_only("POSIX paths and processes")
class PosixPaths(Case):
    def test_names_reach_the_file_system_and_the_output_byte_for_byte(self):
        cases = [
            make_file(b"caf\xe9 latin-1", b"1"),
            make_file("caf\u00e9 \u2713 \U0001F600".encode(), b"12"),
            make_file(b"bad \xc0\xaf \xed\xa0\x80 \xff", b"123"),
            make_file(b"100% *?[a] \\ \"quoted\"", b"1234"),
            make_file(b"new\nline", b"12345"),
            # U+0800, the first character of three bytes.
            make_file(b"\xe0\xa0\x80", b"123456"),
        ]
        for size, name in enumerate(cases, 1):
            with self.subTest(name=name):
                self.check([name], report(name, size, size), 0)
        self.check([b"caf\xe9 missing"], refused(b"caf\xe9 missing", TOOL), 2)

    def test_the_longest_path_the_system_takes(self):
        name = make_file(b"limit", b"x" * 9)
        for length, opens in [(4095, True), (4096, False)]:
            path = (b"./" * length)[:length - len(name) - 1] + b"/" + name
            with self.subTest(length=length):
                self.assertEqual(len(path), length)
                self.check([path], report(path, 9, 9) if opens else refused(path, TOOL),
                           0 if opens else 2)

    def test_every_report_leaves_in_one_write(self):
        """Standard output on a socket that keeps each write() a message of
        its own: the report must arrive as one, however long."""
        longest = 128 * 1024 - 1  # an argument's most on Linux, without its NUL
        deep = os.path.join(*["d" * 250] * 16).encode()
        os.makedirs(os.path.join(WORK.encode(), deep))
        leaf = b"f" * (4088 - len(deep) - 1)
        folder = os.open(os.path.join(WORK.encode(), deep), os.O_RDONLY | os.O_DIRECTORY)
        # Its whole path is too long for the work folder's name in front.
        created = os.open(leaf, os.O_WRONLY | os.O_CREAT, dir_fd=folder)
        os.write(created, b"x" * 12)
        os.close(created)
        os.close(folder)
        existing = deep + b"/" + leaf
        cases = [
            ([existing], None, report(existing, 12, 12)),
            ([b"n" * 5000], None, refused(b"n" * 5000, TOOL)),
            ([b"n" * longest], b"p" * longest, refused(b"n" * longest, b"p" * longest)),
            ([], b"p" * longest, usage(b"p" * longest)),
        ]
        for args, argv0, expected in cases:
            with self.subTest(path=(args or [b""])[0][:20], argv0=(argv0 or b"")[:20]):
                if argv0 and OPTIONS.sanitized:
                    # Measured: AddressSanitizer's own start-up fails a CHECK
                    # on a program name this long, before the tool runs.
                    self.skipTest("the sanitizers' run-time fails on a 128 KiB program name")
                self.assertEqual(run_one_message(args, argv0), [expected])
        if OPTIONS.system_calls:
            # Within the static memory, with a program name of 2,000 bytes
            # beside it: no pages of its own.
            argv0 = b"p" * 2000
            self.assertNotIn("mmap", [call.split("(", 1)[0] for call in
                                      traced_calls([existing], argv0)])

    def test_lengths_around_the_static_memory(self):
        """Program names and paths around the sizes that the static memory
        holds, in bytes and in characters of two bytes: each report whole,
        and pages mapped exactly when the static memory cannot hold it."""
        # As source/posix/static_memory.cpp keeps it: the arguments' wide
        # forms, four bytes for each byte and the NUL, in steps of 8, then
        # the report in what is left.
        size, step = 32 << 10, 8

        def mappings(argv0, path):
            # The lengths of the arguments that take pages of their own, and
            # whether the report does.
            rest, mapped = size, []
            for argument in (argv0, path):
                wide = 4 * (len(argument) + 1)
                if wide > rest:
                    mapped.append(wide)
                else:
                    rest -= min(rest, -(-wide // step) * step)
            return mapped, len(refused(path, argv0)) > rest

        def maps(argv0, path):
            mapped, report_mapped = mappings(argv0, path)
            return bool(mapped) or report_mapped

        def around(case):
            # The first length that needs pages, and its neighbours.
            first = next(n for n in range(2, size) if maps(*case(n)) != maps(*case(1)))
            return [case(n) for n in (first - 1, first, first + 1)]

        two = "\u00e9".encode()
        cases = []
        for argv0 in [b"p" * 2000, two * 1000]:
            for unit in [b"n", two]:
                cases += around(lambda n, argv0=argv0, unit=unit: (argv0, unit * n))
        # The program name alone fills the static memory, or takes pages.
        for unit in [b"p", two]:
            cases += around(lambda n, unit=unit: (unit * n, b"n"))
        # A wide form that fills the static memory to its last byte, or is one
        # step too long, where the report takes pages either way.
        cases += [(b"p" * n, b"n") for n in (size // 4 - 2, size // 4 - 1, size // 4)]
        cases += [(b"p", b"n" * n) for n in (size // 4 - 4, size // 4 - 3, size // 4 - 2)]
        for argv0, path in cases:
            with self.subTest(argv0=(len(argv0), argv0[:2]), path=(len(path), path[:2])):
                self.check([path], refused(path, argv0), 2, argv0=argv0)
                if OPTIONS.system_calls:
                    lengths = [int(call.split(", ")[1]) for call in
                               traced_calls([path], argv0, statuses=(2,))
                               if call.startswith("mmap(")]
                    mapped, report_mapped = mappings(argv0, path)
                    self.assertEqual([n for n in lengths if n in mapped], mapped, lengths)
                    self.assertEqual(len(lengths) > len(mapped), report_mapped, lengths)

    def test_special_files(self):
        make_file(b"target", b"seven b")
        os.symlink(b"target", os.path.join(WORK.encode(), b"link"))
        os.symlink(b"nowhere", os.path.join(WORK.encode(), b"dangling"))
        self.check([b"link"], report(b"link", 7, 7), 0)
        self.check([b"dangling"], refused(b"dangling", TOOL), 2)
        # No writer: an open that waited would hang here.
        for path in special_files(self):
            with self.subTest(path=path):
                self.check([path], report(path, 0, 0), 0)

    def test_a_writer_blocked_on_a_fifo_stays_blocked(self):
        """The FIFO is looked at, not opened: a writer that waits for a
        reader still waits once the tool has gone, and its data reaches the
        reader that comes next."""
        fifo = os.path.join(WORK.encode(), b"waited-fifo")
        os.mkfifo(fifo)
        writer = subprocess.Popen([sys.executable, "-c",
                                   "import sys; open(sys.argv[1], 'wb').write(b'kept')", fifo])
        try:
            deadline = time.monotonic() + 10
            while waiting_for(writer.pid) != "wait_for_partner" and time.monotonic() < deadline:
                time.sleep(0.005)
            self.assertEqual(waiting_for(writer.pid), "wait_for_partner")
            self.check([b"waited-fifo"], report(b"waited-fifo", 0, 0), 0)
            self.assertIsNone(writer.poll())
            self.assertEqual(waiting_for(writer.pid), "wait_for_partner")
        finally:
            # The reader the writer was waiting for.
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            writer.wait(timeout=60)
            received = os.read(reader, 16)
            os.close(reader)
        self.assertEqual((received, writer.returncode), (b"kept", 0))

    def test_unreadable_file(self):
        name = make_file(b"secret", b"x")
        fifo = b"secret-fifo"
        os.mkfifo(os.path.join(WORK.encode(), fifo))
        # What the caller may not read cannot be opened, special or not; a
        # FIFO that others may read is described.
        cases = [(name, 0, True), (fifo, 0o600, True), (fifo, 0o604, False)]
        for path, mode, refuses in cases:
            with self.subTest(path=path, mode=oct(mode)):
                os.chmod(os.path.join(WORK.encode(), path), mode)
                if os.geteuid() != 0:
                    expected = refused(path, TOOL) if refuses else report(path, 0, 0)
                    self.check([path], expected, 2 if refuses else 0)
                    continue
                # Root reads every file: run the tool as nobody instead.
                tool = tool_for_nobody()
                try:
                    command, executable = tool_command([path], tool=tool)
                    done = subprocess.run(command, executable=executable, cwd=WORK,
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          timeout=60, preexec_fn=child_setup(as_nobody))
                except PermissionError:
                    self.skipTest("nobody cannot reach the work folder")
                expected = refused(path, tool) if refuses else report(path, 0, 0)
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (expected, b"", 2 if refuses else 0))

    def test_usage_names_the_program_as_invoked(self):
        for argv0 in [b"Quindare", b"./build/Quindare", b"/opt/q/bin/Quindare", b"%s"]:
            with self.subTest(argv0=argv0):
                self.check([], usage(argv0), 2, argv0=argv0)
                self.check([b"missing"], refused(b"missing", argv0), 2, argv0=argv0)

    @unittest.skipIf(QEMU, "qemu-user starts a program with the vector it is given, never empty")
    def test_empty_argument_vector(self):
        # Linux since 5.18 hands such a program one empty argument instead.
        output, status = run_without_arguments()
        self.assertIn(output, [usage(b"(null)"), usage(b"")])
        self.assertEqual(status, 2)


def require_root_for(what, needs_fuse=False):
    """Skips a case that needs root (and FUSE), or fails it under CI."""
    reason = (f"{what} needs root" if os.geteuid() != 0 else
              "no /dev/fuse on this machine" if needs_fuse and not os.path.exists("/dev/fuse")
              else None)
    if reason and os.environ.get("CI"):
        raise AssertionError(reason + ", and CI must run this case")
    if reason:
        raise unittest.SkipTest(reason)


def sbin(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") or name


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
        subprocess.run([sbin("mkntfs"), "--force", "--fast", "--quiet", image],
                       check=True, capture_output=True, timeout=60)
        os.mkdir(mount)
        subprocess.run(["ntfs-3g", "-o", "compression", image, mount],
                       check=True, capture_output=True, timeout=60)
        self.addCleanup(subprocess.run, ["umount", mount], check=True, timeout=60)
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
        subprocess.run([sbin("mkfs.btrfs"), "-q", "-f", cls.image], check=True,
                       capture_output=True, timeout=60)
        os.mkdir(cls.mount)
        subprocess.run(["mount", "-o", "loop,compress=zstd", cls.image, cls.mount], check=True,
                       capture_output=True, timeout=60)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["umount", cls.mount], check=True, timeout=60)

    def path(self, name):
        return os.path.join(self.mount, name)

    def write(self, name, content, algorithm=None, sync=True):
        path = self.path(name)
        open(path, "wb").close()
        if algorithm:
            subprocess.run([sbin("btrfs"), "property", "set", path, "compression", algorithm],
                           check=True, capture_output=True, timeout=60)
        with open(path, "r+b") as f:
            for offset, data in content:
                f.seek(offset)
                f.write(data)
        if sync:
            os.sync()
        return path

    def compsize(self, path):
        """What btrfs-compsize says of the file's data: for TOTAL and each
        kind (none, zstd, ...), its disk usage, uncompressed and referenced
        bytes; and the references to extents, one for each extent item but
        inline ones."""
        out = subprocess.run([sbin("compsize"), "-b", path], check=True, capture_output=True,
                             text=True, timeout=60).stdout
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
            subprocess.run(["fallocate", "--punch-hole", "--offset", str(256 << 10),
                            "--length", str(256 << 10), path], check=True, timeout=60)
            os.sync()
            self.assertEqual(os.stat(path).st_blocks * 512, 768 << 10)
            self.runs(path, len(noise), min(self.on_disk(path), len(noise)))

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
            subprocess.run(["fallocate", "--punch-hole", "--offset", str(inside),
                            "--length", str(122 * 4096), path], check=True, timeout=60)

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
                os.sync()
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
        done = subprocess.run(command, executable=executable, cwd=WORK, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=60,
                              preexec_fn=child_setup(lambda: os.close(0)))
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (report(name, len(log), self.on_disk(path)), b"", 1))
        if OPTIONS.system_calls:
            # strace writes to standard error, and opens nothing of its own.
            traced = subprocess.run([strace(), b"-qq", b"-e", b"trace=openat", TOOL, name],
                                    cwd=WORK, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=60, preexec_fn=lambda: os.close(0))
            self.assertRegex(traced.stderr, rb'openat\(AT_FDCWD, "' + re.escape(name) +
                             rb'", [^)]*\) = 0\n')

    @unittest.skipIf(QEMU, SEARCH_UNDER_QEMU)
    def test_shared_extents(self):
        log = b"".join(b"shared line %d, compressed once\n" % i for i in range(30000))
        original = self.write("original", [(0, log)])
        stored = self.on_disk(original)
        copy = self.path("reflinked")
        subprocess.run(["cp", "--reflink=always", original, copy], check=True, timeout=60)
        volume = self.path("volume")
        subprocess.run([sbin("btrfs"), "subvolume", "create", volume], check=True,
                       capture_output=True, timeout=60)
        # Written on its own, under load it may take a block more or less.
        inner = self.write("volume/inner", [(0, log)])
        stored_inner = self.on_disk(inner)
        snapshot = self.path("snapshot")
        subprocess.run([sbin("btrfs"), "subvolume", "snapshot", "-r", volume, snapshot],
                       check=True, capture_output=True, timeout=60)
        for path, shared in [(original, stored), (copy, stored), (inner, stored_inner),
                             (os.path.join(snapshot, "inner"), stored_inner)]:
            with self.subTest(path=os.path.basename(path)):
                self.assertEqual(self.on_disk(path), shared)
                self.runs(path, len(log), shared)

    def test_before_written_back(self):
        log = b"".join(b"waiting line %d, not yet on disk\n" % i for i in range(30000))
        path = self.write("waiting", [(0, log)], sync=False)
        name = os.path.relpath(path, WORK).encode()
        out, err, status = run([name])
        # Still waiting, the blocks rule: the length. Written back meanwhile,
        # what it takes. Never less, and never 0.
        os.sync()
        allowed = {report(name, len(log), len(log)): 0,
                   report(name, len(log), self.on_disk(path)): 1}
        self.assertIn(out, allowed)
        self.assertEqual((err, status), (b"", allowed[out]))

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
        os.sync()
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
        """The file is opened once, and its tree searched through that
        descriptor: another file renamed over the path meanwhile changes
        neither figure."""
        log = b"".join(b"line %d of the file that was opened\n" % i for i in range(30000))
        opened = self.write("opened", [(0, log)])
        self.write("other", [(0, os.urandom(1 << 20))])
        stored = self.on_disk(opened)
        name = os.path.relpath(opened, WORK).encode()
        if OPTIONS.system_calls:
            calls = system_calls(name)
            searches = calls.count("ioctl")
            self.assertGreaterEqual(searches, 1)
            # One open for reading, after the look, and the searches through it.
            self.assertEqual(calls[-(6 + searches):],
                             ["openat", "fstat", "openat", "fstatfs"] + ["ioctl"] * searches +
                             ["write", "exit_group"])
        self.assertEqual(run_renamed_meanwhile(opened.encode(), self.path("other").encode()),
                         (report(opened.encode(), len(log), stored), b"", 1))

    def test_without_the_privilege_the_blocks_rule(self):
        log = b"".join(b"line %d for nobody\n" % i for i in range(30000))
        path = self.write("for-nobody", [(0, log)])
        command, executable = tool_command([path.encode()], tool=tool_for_nobody())
        done = subprocess.run(command, executable=executable, cwd=WORK, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=60,
                              preexec_fn=child_setup(as_nobody))
        self.assertEqual((done.stdout, done.stderr, done.returncode),
                         (report(path.encode(), len(log), len(log)), b"", 0))


@posix_only("POSIX mounts")
@unittest.skipIf(QEMU, "the volumes' cleanup is the same in every build, and checked natively")
class KilledMidway(Case):
    """A run of the volume tests ended while its volume is mounted, by
    SIGTERM or as ctest ends a test at its timeout, leaves nothing behind: no
    mount, no loop device, no folder."""

    @staticmethod
    def terminate(pid):
        os.kill(pid, signal.SIGTERM)

    @staticmethod
    def kill_as_ctest_does(pid):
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

    def test_nothing_is_left(self):
        from clean_up_after import clean_up, loops_under, mounts_under
        cases = [
            ("BtrfsVolume.test_compressed_sizes", self.kill_as_ctest_does, False),
            ("BtrfsVolume.test_compressed_sizes", self.terminate, False),
            ("NtfsVolume.test_compressed_folder", self.kill_as_ctest_does, True),
        ]
        for test, end, needs_fuse in cases:
            with self.subTest(test=test, end=end.__name__):
                require_root_for("mounting a volume", needs_fuse=needs_fuse)
                # The run's folder is made in one of this case's own.
                parent = tempfile.mkdtemp(prefix="killed-", dir=WORK)
                self.addCleanup(clean_up, parent)
                command = [sys.executable, os.path.abspath(__file__), "--tool", TOOL, "-k" + test]
                child = subprocess.Popen(command, env=dict(os.environ, TMPDIR=parent),
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 60
                while (not mounts_under(parent) and child.poll() is None and
                       time.monotonic() < deadline):
                    time.sleep(0.01)
                self.assertTrue(mounts_under(parent), "the run mounted nothing")
                end(child.pid)
                child.wait(timeout=60)
                # What cleans up after it works on for a moment.
                left = lambda: (mounts_under(parent), loops_under(parent), os.listdir(parent))
                deadline = time.monotonic() + 30
                while left() != ([], [], []) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(left(), ([], [], []))


@windows_only("Windows share modes and command lines")
class WindowsProcesses(Case):
    """The helper holds a file open as another program would, or starts the
    tool with a command line of its own choosing."""

    def test_share_modes(self):
        name = make_file(b"held.txt", b"held")
        cases = [
            # A reader conflicts with the tool's share mode, sharing or not.
            (b"read", b"3", refused(name, b"Quindare.exe"), 2),
            (b"read", b"0", refused(name, b"Quindare.exe"), 2),
            # A writer that shares reads is no obstacle; one that does not is.
            (b"write", b"1", report(name, 4, 4), 0),
            (b"write", b"0", refused(name, b"Quindare.exe"), 2),
        ]
        for access, share, stdout, status in cases:
            with self.subTest(access=access, share=share):
                self.expect(lambda debug: hold(access, share, name, b"Quindare.exe " + name, debug),
                            (stdout, b"", status))

    def test_usage_names_the_program_as_invoked(self):
        cases = [
            (b"Quindare", b"Quindare"),
            (b"..\\tools\\Quindare.exe", b"..\\tools\\Quindare.exe"),
            (b"C:\\Program Files\\Q\\Quindare.exe", b"C:\\Program Files\\Q\\Quindare.exe"),
            # A folder named beyond U+00FF: each unit above it prints as '?'.
            ("C:\\\u65e5\u672c\\Quindare.exe".encode(), b"C:\\??\\Quindare.exe"),
        ]
        for argv0, printed in cases:
            quoted = b'"' + argv0 + b'"'
            with self.subTest(argv0=argv0):
                self.expect(lambda debug: hold(b"none", b"0", b"-", quoted, debug),
                            (usage(printed), b"", 2))
                self.expect(lambda debug: hold(b"none", b"0", b"-", quoted + b" missing", debug),
                            (refused(b"missing", printed), b"", 2))


@windows_only("the Windows run-time's print in the C locale")
class WindowsNames(Case):
    """The C locale writes U+0001..U+00FF as one byte each and nothing above:
    each UTF-16 unit above U+00FF is printed as '?', and every line is there."""

    def test_names_beyond_latin_1(self):
        cases = [
            ("caf\u00e9.txt", b"caf\xe9.txt"),
            # The last unit that prints as itself.
            ("\u00ff.txt", b"\xff.txt"),
            ("\u65e5\u672c.txt", b"??.txt"),
            ("\u00c6r\u00f8-\u041c\u043e\u0441\u043a\u0432\u0430.txt", b"\xc6r\xf8-??????.txt"),
            # A surrogate pair: two units, two marks.
            ("\U0001f600.txt", b"??.txt"),
        ]
        for size, (name, printed) in enumerate(cases, 1):
            with self.subTest(name=name):
                make_file(name.encode(), b"x" * size)
                self.check([name.encode()], report(printed, size, size), 0)
        missing = "\u65e5\u672c-missing.txt".encode()
        self.check([missing], refused(b"??-missing.txt", default_argv0()), 2)


CLEAN_UP_AFTER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "clean_up_after.py")


def clean_up_after_this_process(folder):
    """Starts the process that leaves nothing of `folder` behind once this one
    has ended, even by SIGKILL, which ctest sends at a test's timeout to it
    and to every process below it, and which no cleanup here survives. That
    process leaves the tree before this one goes on, and waits for the end of
    a pipe whose other end only this process holds, kept open until it
    ends."""
    read_end, write_end = os.pipe()
    subprocess.run([sys.executable, CLEAN_UP_AFTER, folder], stdin=read_end,
                   stdout=subprocess.DEVNULL, check=True, timeout=60)
    os.close(read_end)
    return write_end


def main():
    global WORK
    with tempfile.TemporaryDirectory(prefix="quindare-") as work:
        WORK = work
        clean_up_after_this_process(work)
        program = unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
