#!/usr/bin/env python3
"""Memory and pages: the tool under a capped address space, and the page
faults of a run."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import *
import progress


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
            done = progress.run([strace(), b"-f", b"-qq", b"-o", b"/dev/null",
                                 b"-e", b"inject=write:error=EIO:when=1",
                                 b"prlimit", b"--as=%d" % limit, TOOL, self.NAME],
                                cwd=WORK, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.PIPE)
            out.seek(0)
            self.assertEqual((out.read(), done.stderr, done.returncode), (b"", b"", 2))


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
                progress.run(["setarch", "-R", perf, "stat", "-x,", "-e", "page-faults", "-o",
                              counted.name, "--", b"./Q", path], cwd=WORK, env={},
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
                with open(counted.name) as lines:
                    faults = [int(line.split(",")[0]) for line in lines if "page-faults" in line]
                self.assertEqual(len(faults), 1)
                self.assertLessEqual(faults[0], 5)


if __name__ == "__main__":
    main()
