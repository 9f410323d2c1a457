#!/usr/bin/env python3
"""Paths and special files: names byte for byte, the longest paths and
reports, FIFOs, sockets and devices, permissions and the program's name."""

import os
import re
import subprocess
import sys
import unittest

from harness import *
import progress


def stray_unmaps(calls):
    """The munmap calls, as strace prints them, that give back anything but
    pages an earlier mmap gave, whole and once: the static memory is never
    the system's to take back."""
    mapped, stray = set(), []
    for call in calls:
        if call.startswith("mmap(") and "= 0x" in call:
            mapped.add((call.rsplit("= ", 1)[1].split()[0], call.split(", ")[1]))
        elif call.startswith("munmap("):
            pages = tuple(call[len("munmap("):].split(")", 1)[0].split(", "))
            if pages in mapped:
                mapped.remove(pages)
            else:
                stray.append(call)
    return stray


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
            # The longest report grows through pages, and gives back each
            # mapping it leaves, whole, and nothing else.
            calls = traced_calls([b"n" * longest], b"p" * longest, statuses=(2,))
            self.assertEqual(stray_unmaps(calls), [], calls)
            self.assertIn("munmap", [call.split("(", 1)[0] for call in calls])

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
                    calls = traced_calls([path], argv0, statuses=(2,))
                    lengths = [int(call.split(", ")[1]) for call in calls
                               if call.startswith("mmap(")]
                    mapped, report_mapped = mappings(argv0, path)
                    self.assertEqual([n for n in lengths if n in mapped], mapped, lengths)
                    self.assertEqual(len(lengths) > len(mapped), report_mapped, lengths)
                    self.assertEqual(stray_unmaps(calls), [], calls)

    @asks_the_kernel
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

    @asks_the_kernel
    def test_a_pseudo_file_reports_its_length(self):
        """sysfs, procfs and mqueue keep nothing on a disk: a file there has
        no blocks and a nominal length, which it reports twice, where a
        sparse file of no blocks reports 0. The queue is made in an IPC and
        a mount namespace of the case's own."""
        sysfs = b"/sys/kernel/uevent_seqnum"
        # A file of procfs's own with a length, where the kernel gives one:
        # /proc/cmdline on 6.18, /proc/config.gz where it is built in.
        procfs = next((path for path in (b"/proc/cmdline", b"/proc/config.gz", b"/proc/kcore")
                       if os.path.exists(path) and os.stat(path).st_size > 0 and
                       os.access(path, os.R_OK)), None)
        self.assertIsNotNone(procfs, "no procfs file with a length here")
        holder = os.path.join(WORK.encode(), b"mqueue-holder")
        queue = os.path.join(holder, b"mqueue")
        # mq_open(3), as a message queue's owner makes it: O_CREAT|O_RDWR.
        make = (f"{sys.executable} -c 'import ctypes; "
                "ctypes.CDLL(\"librt.so.1\").mq_open(b\"/q\", 0o102, 0o600, None)'")
        # The queue's file system is mounted under a tmpfs of the case's
        # own, made private in the namespace first, so that its mount
        # reaches no other: unshare leaves propagation as it is, since
        # making / private fails where / is no mount point (a chroot).
        in_a_queue_namespace = [b"unshare", b"-im", b"--propagation", b"unchanged", b"sh", b"-c",
                                b"mount --make-private " + holder + b" && mount -t mqueue none " +
                                queue + b" && " + make.encode() +
                                b' && stat -c "%b %s" "$0" && exec "$@"']
        for path, inside in [(sysfs, []), (procfs, []), (queue + b"/q", in_a_queue_namespace)]:
            with self.subTest(path=path):
                command = tool_command([path])[0]
                if inside:
                    require_root_for("an IPC and a mount namespace for a message queue")
                    mount_tmpfs(self, os.fsdecode(os.path.basename(holder)))
                    os.mkdir(queue)
                    done = progress.run(inside + [path] + command, cwd=WORK,
                                        capture_output=True, stdin=subprocess.DEVNULL)
                    blocks, size = (int(word) for word in done.stdout.split(b"\n", 1)[0].split())
                    got = (done.stdout.split(b"\n", 1)[1], done.stderr, done.returncode)
                else:
                    status = os.stat(path)
                    blocks, size = status.st_blocks, status.st_size
                    got = run([path])
                self.assertEqual(blocks, 0)
                self.assertGreater(size, 0)
                self.assertEqual(got, (report(path, size, size), b"", 0))

    @asks_the_kernel
    def test_a_writer_blocked_on_a_fifo_stays_blocked(self):
        """The FIFO is looked at, not opened: a writer that waits for a
        reader still waits once the tool has gone, and its data reaches the
        reader that comes next."""
        fifo = os.path.join(WORK.encode(), b"waited-fifo")
        os.mkfifo(fifo)
        writer = subprocess.Popen([sys.executable, "-c",
                                   "import sys; open(sys.argv[1], 'wb').write(b'kept')", fifo])
        try:
            progress.until(lambda: waiting_for(writer.pid) == "wait_for_partner" or
                           writer.poll() is not None,
                           "the writer coming to wait for a reader", [writer.pid])
            self.assertEqual(waiting_for(writer.pid), "wait_for_partner")
            self.check([b"waited-fifo"], report(b"waited-fifo", 0, 0), 0)
            self.assertIsNone(writer.poll())
            self.assertEqual(waiting_for(writer.pid), "wait_for_partner")
        finally:
            # The reader the writer was waiting for.
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            progress.wait(writer, "the writer, its reader come")
            received = os.read(reader, 16)
            os.close(reader)
        self.assertEqual((received, writer.returncode), (b"kept", 0))

    @asks_the_kernel
    def test_unreadable_file(self):
        name = make_file(b"secret", b"x")
        fifo = b"secret-fifo"
        os.mkfifo(os.path.join(WORK.encode(), fifo))
        # What the caller may not read cannot be opened, special or not: the
        # verdict follows from who runs it. Root reads every file; the owner
        # reads by the owner's bits, and nobody by the others'. A FIFO that
        # others may read is described.
        cases = [(name, 0, 1, {"root"}), (fifo, 0o600, 0, {"root", "owner"}),
                 (fifo, 0o604, 0, {"root", "owner", "nobody"})]
        # As root, as root and as nobody; as another user, as the owner.
        callers = ["root", "nobody"] if os.geteuid() == 0 else ["owner"]
        for path, mode, size, readers in cases:
            for caller in callers:
                with self.subTest(path=path, mode=oct(mode), caller=caller):
                    os.chmod(os.path.join(WORK.encode(), path), mode)
                    if caller != "nobody":
                        expected = report(path, size, size) if caller in readers else \
                            refused(path, TOOL)
                        self.check([path], expected, 0 if caller in readers else 2)
                        continue
                    tool = tool_for_nobody()
                    try:
                        command, executable = tool_command([path], tool=tool)
                        done = progress.run(command, executable=executable, cwd=WORK,
                                            stdin=subprocess.DEVNULL, capture_output=True,
                                            preexec_fn=child_setup(as_nobody))
                    except PermissionError:
                        self.skipTest("nobody cannot reach the work folder")
                    expected = report(path, size, size) if caller in readers else \
                        refused(path, tool)
                    self.assertEqual((done.stdout, done.stderr, done.returncode),
                                     (expected, b"", 0 if caller in readers else 2))

    def test_usage_names_the_program_as_invoked(self):
        for argv0 in [b"Quindare", b"./build/Quindare", b"/opt/q/bin/Quindare", b"%s"]:
            with self.subTest(argv0=argv0):
                self.check([], usage(argv0), 2, argv0=argv0)
                self.check([b"missing"], refused(b"missing", argv0), 2, argv0=argv0)

    @unittest.skipIf(QEMU, "qemu-user starts a program with the vector it is given, never empty")
    def test_empty_argument_vector(self):
        # Linux since 5.18 hands such a program one empty argument instead;
        # before, it starts with none, and the name it prints is "(null)".
        release = re.match(r"(\d+)\.(\d+)", os.uname().release)
        given = b"" if (int(release.group(1)), int(release.group(2))) >= (5, 18) else b"(null)"
        self.assertEqual(run_without_arguments(), (usage(given), 2))


if __name__ == "__main__":
    main()
