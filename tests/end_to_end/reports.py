#!/usr/bin/env python3
"""Reports: files that open, paths that cannot, and a standard output that
does not take the whole report."""

import os
import signal
import subprocess
import tempfile

from harness import *
import progress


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
                done = progress.run(command, executable=executable, cwd=WORK,
                                    stdin=subprocess.DEVNULL,
                                    stdout=write_end, stderr=subprocess.PIPE,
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
                    def waiting():
                        try:
                            with open(f"/proc/{tool.pid}/wchan") as waits:
                                return "poll" in waits.read()
                        except OSError:
                            return False
                    progress.until(lambda: tool.poll() is not None or waiting(),
                                   "the tool coming to wait for room in the pipe", [tool.pid])
                    output = b""
                    while chunk := os.read(read_end, 65536):
                        output += chunk
                    os.close(read_end)
                    progress.wait(tool, "the tool, its pipe read")
                    err.seek(0)
                    self.assertEqual((output, err.read(), tool.returncode),
                                     (b"f" * filled + expected, b"", status))


if __name__ == "__main__":
    main()
