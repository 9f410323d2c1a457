#!/usr/bin/env python3
"""Memory and pages: the tool under a capped address space, and the page
faults of a run."""

import concurrent.futures
import os
import random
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
    """What a run costs beyond its calls is the pages it touches, as the
    kernel counts them (perf stat), the pages the kernel fills with the
    arguments aside, wherever address-space randomisation places the
    program and its stack (design.md, "System calls and memory", has the
    figures and where each fault lands). At the fixed placement (setarch
    -R) the count repeats exactly, 4 for a path of up to 483 bytes and 5
    for one of 1,023, and no environment under 2 KiB moves it: one run
    there is held to that, where a page more always shows. A random
    placement adds up to three pages, the worst about once in 600 runs,
    which the fixed one never samples: so each path is also run RUNS times
    at random places, half of them with an environment of random size, and
    the largest count is held to the bound measured over 65,000 runs and
    more, on Linux 7.3 (on 5.10 the fixed placement takes one more). With
    a bound one lower, 8 of 9 paths' 1,000 runs met it, in three runs of
    the case. Each worker runs a copy of the tool of its own: runs of one
    copy side by side met a page more, 3 times in 120,000 runs, and own
    copies never in 100,000."""

    RUNS = 1000
    WORKERS = 4
    LONGEST = 1023  # the longest path under 1 KiB
    # The bounds at the fixed placement and at any, for a path of up to
    # 483 bytes and for one under 1 KiB.
    FIXED_SHORT, BOUND_SHORT = 4, 7
    FIXED_UNDER_1_KIB, BOUND_UNDER_1_KIB = 5, 8

    def count(self, tool, path, fixed, environment):
        """The page faults of one run of `tool` on `path`, as perf stat
        counts them, at the fixed placement or at a random one."""
        with tempfile.NamedTemporaryFile() as counted:
            progress.run((["setarch", "-R"] if fixed else []) +
                         [self.perf, "stat", "-x,", "-e", "page-faults", "-o", counted.name,
                          "--", tool, path], cwd=WORK, env=environment,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
            with open(counted.name) as lines:
                faults = [int(line.split(",")[0]) for line in lines if "page-faults" in line]
        self.assertEqual(len(faults), 1)
        return faults[0]

    def test_page_faults_on_an_ordinary_file(self):
        self.perf = shutil.which("perf")
        if not self.perf and os.environ.get("CI"):
            raise AssertionError("perf is missing (Debian's linux-perf), and CI must run this case")
        if not self.perf:
            self.skipTest("no perf here")
        # Short names, in the work folder: the program's name is an
        # argument too.
        tools = [b"./Q%d" % worker for worker in range(self.WORKERS)]
        for tool in tools:
            shutil.copy(TOOL, os.path.join(WORK.encode(), tool))
        folder = b"/".join([b"d" * 240] * 4)
        os.makedirs(os.path.join(WORK.encode(), folder))
        short = (self.FIXED_SHORT, self.BOUND_SHORT)
        paths = [(make_file(b"f", b"counted"), short),
                 (make_file(b"/".join([b"d" * 240] * 2) + b"/f", b"counted"), short),
                 (make_file(folder + b"/" + b"f" * (self.LONGEST - len(folder) - 1), b"counted"),
                  (self.FIXED_UNDER_1_KIB, self.BOUND_UNDER_1_KIB))]
        # The environments' sizes are drawn from a seed that a failure
        # names; the number of runs is fixed.
        seed = random.randrange(1 << 32)
        sizes = random.Random(seed)
        for path, (fixed, bound) in paths:
            with self.subTest(length=len(path)):
                self.assertLessEqual(self.count(tools[0], path, True, {}), fixed)
                environments = [{"E": "x" * sizes.randrange(8192)} if run % 2 else {}
                                for run in range(self.RUNS)]

                def counts(worker):
                    return [self.count(tools[worker], path, False, environment)
                            for environment in environments[worker::self.WORKERS]]
                with concurrent.futures.ThreadPoolExecutor(self.WORKERS) as pool:
                    found = sum(pool.map(counts, range(self.WORKERS)), [])
                self.assertLessEqual(max(found), bound,
                                     f"seed {seed}: {[(n, found.count(n)) for n in sorted(set(found))]}")


if __name__ == "__main__":
    main()
