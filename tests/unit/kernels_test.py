#!/usr/bin/env python3
"""tools/kernels, run as tools/test-all runs it, on Debian 11's kernel and
on stand-in kernels that never get far, and its parts: the line it makes
of what the runner printed in a guest, and its cases, which must be those
that ask the kernel."""

import ast
import glob
import importlib.machinery
import importlib.util
import os
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
KERNELS = os.path.join(PROJECT, "tools", "kernels")
END_TO_END = os.path.join(PROJECT, "tests", "end_to_end")
FIXTURES = os.path.join(HERE, "kernels")


def load_kernels():
    loader = importlib.machinery.SourceFileLoader("kernels", KERNELS)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader("kernels", loader))
    loader.exec_module(module)
    return module


kernels = load_kernels()


def require_root():
    """Skips a case that boots guests where this is not root, or fails it
    under CI, which must run it."""
    if os.geteuid() != 0:
        reason = "booting a guest that shares this machine's files needs root"
        if os.environ.get("CI"):
            raise AssertionError(reason + ", and CI must run this case")
        raise unittest.SkipTest(reason)


def stand_in_image(path, release, code):
    """A bzImage whose setup code is `code` (real mode, at offset 0 of its
    segment) and whose header names `release`: as much of a kernel as qemu
    loads and tools/kernels reads, and no more."""
    image = bytearray(4 * 512)
    image[0x1F1] = 1  # its setup: this sector and one more
    image[0x1FE:0x200] = b"\x55\xaa"
    image[0x200:0x202] = b"\xeb\x7e"  # jmp past the header, to 0x280
    image[0x202:0x206] = b"HdrS"
    image[0x206:0x208] = (0x020C).to_bytes(2, "little")
    image[0x20E:0x210] = (0x300 - 0x200).to_bytes(2, "little")  # the release, at 0x300
    image[0x211] = 0x01  # loaded high
    image[0x22C:0x230] = (0x7FFFFFFF).to_bytes(4, "little")  # where its initrd may go
    image[0x238:0x23C] = (2048).to_bytes(4, "little")  # its command line's length
    image[0x280:0x280 + len(code)] = code
    image[0x300:0x300 + len(release) + 1] = release.encode() + b"\0"
    with open(path, "wb") as f:
        f.write(image)
    return path


# Real-mode code: a jump to itself, a guest that hangs saying nothing; and
# an interrupt with an empty interrupt table (lidt of the zeros at 0x90),
# a triple fault, which qemu -no-reboot takes for the guest's end.
HANGS = b"\xeb\xfe"
RESETS = b"\x2e\x0f\x01\x1e\x90\x00\xcc"


def modules_root(folder, release, built_in):
    """A modules' root for `release` whose modules.builtin lists
    `built_in`."""
    modules = os.path.join(folder, "lib", "modules", release)
    os.makedirs(modules)
    with open(os.path.join(modules, "modules.builtin"), "w") as f:
        f.write("".join(f"kernel/stand-in/{module}.ko\n" for module in built_in))
    return folder


def package(folder, release, image):
    """A linux-image package of the stand-in `image`, every module built
    in, as dpkg-deb builds one."""
    tree = os.path.join(folder, "tree")
    modules_root(tree, release, kernels.MODULES)
    os.makedirs(os.path.join(tree, "boot"))
    os.rename(image, os.path.join(tree, "boot", "vmlinuz-" + release))
    os.makedirs(os.path.join(tree, "DEBIAN"))
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: linux-image-{release}\nVersion: 1\nArchitecture: amd64\n"
                "Maintainer: Quindarel <quindarel@localhost>\nDescription: a stand-in\n")
    deb = os.path.join(folder, f"linux-image-{release}_1_amd64.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "-Znone", "-b", tree, deb], check=True,
                   capture_output=True, timeout=120)
    return deb


def runs_left(cache, pid):
    return [name for name in os.listdir(cache) if name.startswith(f"run-{pid}-")]


class Lines(unittest.TestCase):
    maxDiff = None

    def test_a_kernels_line(self):
        """What the runner printed in a guest, as its one line: the cases
        that passed, failed and skipped, counted, and those left out of the
        run counted among the skipped; a class whose setUpClass failed or
        skipped counts once, and a case that ran with a subtest skipped
        counts as run, the subtest's reason given all the same."""
        with open(os.path.join(FIXTURES, "runner.out")) as f:
            output = f.read().splitlines()
        line = kernels.summary.kernel_line(
            "6.1.0-50-amd64", output, {"NtfsVolume": "this kernel has no ntfs3 module"})
        self.assertEqual(line, (
            "6.1.0-50-amd64: 2 passed, 2 failed, 3 skipped; failed: OneFile, Refused.test_no_path"
            "; skipped (needs root): BtrfsVolume"
            "; skipped (the kernel is not locked down):"
            " OnlyAnOpenJudges.test_debugfs_under_lockdown"
            "; skipped (the work folder's file system takes no set-uid bit):"
            " ReadAccess.test_the_verdict_is_the_opens (caller='set-uid')"
            "; skipped (this kernel has no ntfs3 module): NtfsVolume", 2))

    def test_the_cases_are_those_that_ask_the_kernel(self):
        """Every class or case marked @asks_the_kernel where it is defined
        is one of CASES, and nothing else is: a case left out would run on
        no other kernel, unseen."""
        marked = set()
        for path in glob.glob(os.path.join(END_TO_END, "*.py")):
            with open(path) as source:
                tree = ast.parse(source.read())
            for node in ast.walk(tree):
                if not isinstance(node, ast.ClassDef):
                    continue
                for item in [node] + node.body:
                    if isinstance(item, (ast.ClassDef, ast.FunctionDef)) and any(
                            isinstance(mark, ast.Name) and mark.id == "asks_the_kernel"
                            for mark in item.decorator_list):
                        marked.add(node.name if item is node else f"{node.name}.{item.name}")
        self.assertIn("ReadAccess", marked)
        self.assertEqual(sorted(kernels.CASES), sorted(marked))
        for module, cases in kernels.OPTIONAL_MODULES.items():
            self.assertEqual([case for case in cases if case not in kernels.CASES], [], module)

    def test_a_case_that_needs_an_absent_module_is_left_out(self):
        """Only the cases that need the module the kernel lacks, a class's
        own cases with it, each with why."""
        kept = kernels.OPTIONAL_MODULES
        kernels.OPTIONAL_MODULES = {"ntfs3": ["NtfsVolume"], "f2fs": ["F2fsVolume"]}
        try:
            self.assertEqual(
                kernels.left_out(["OneFile", "NtfsVolume", "NtfsVolume.test_x", "F2fsVolume",
                                  "NtfsVolumes"], ["ntfs3"]),
                {"NtfsVolume": "this kernel has no ntfs3 module",
                 "NtfsVolume.test_x": "this kernel has no ntfs3 module"})
        finally:
            kernels.OPTIONAL_MODULES = kept


class Deadlines(unittest.TestCase):
    maxDiff = None

    def test_a_guest_is_stopped_only_when_it_makes_no_progress(self):
        """Not for how long it has run: a guest an hour in, whose output
        grew just now, goes on, and so does one whose console grew; one
        that said nothing for longer than the limit is stopped, and its
        line says what it was waiting for; past the run's ceiling, any."""
        for stays_silent, ceiling, expected in [
                (0, 3600, None),
                (61, 3600, "no progress for 60 s, waiting for Report.test_sizes to end"),
                (0, -1, "at the run's ceiling of 45 minutes, waiting for Report.test_sizes to end")]:
            with self.subTest(stays_silent=stays_silent, ceiling=ceiling), \
                    tempfile.TemporaryDirectory(prefix="quindare-kernels-") as share:
                guest = kernels.Guest("6.1.0-50-amd64", share)
                guest.process = subprocess.Popen(["sleep", "600"])
                self.addCleanup(guest.process.wait)
                self.addCleanup(guest.process.kill)
                guest.started -= 3600
                for name, said in [("output", "test_sizes (reports.Report.test_sizes) ... \n"),
                                   ("console", "kernels: 1234 processes started, 56 s busy\n")]:
                    with open(os.path.join(share, name), "a") as f:
                        f.write(said)
                    guest.watch(60, time.monotonic() + 3600)
                    self.assertEqual((guest.stopped, guest.process.poll()), (None, None))
                guest.moved -= stays_silent
                guest.watch(60, time.monotonic() + ceiling)
                self.assertEqual(guest.process.poll() is not None, expected is not None)
                if expected:
                    self.assertEqual(guest.result(), (
                        "6.1.0-50-amd64: FAILED, the guest was stopped after 3600 s, " + expected,
                        "kernels: 1234 processes started, 56 s busy\n"
                        "test_sizes (reports.Report.test_sizes) ... \n", False))


    def test_a_kernel_that_panics_in_its_boot_is_booted_again(self):
        """A guest whose kernel panicked before its runner said anything
        is booted again, BOOTS times in all, and then fails as one with no
        result; one that panicked once its cases ran is not."""
        for output, boots in [("", kernels.BOOTS), ("test_sizes (reports.Report.test_sizes)", 1)]:
            with self.subTest(output=output), \
                    tempfile.TemporaryDirectory(prefix="quindare-kernels-") as share:
                guest = kernels.Guest("6.12.117+deb13-amd64", share)
                with open(guest.path("output"), "w") as f:
                    f.write(output)
                guest.boot = lambda: subprocess.Popen(
                    ["sh", "-c", 'echo "[ 1.2] Kernel panic - not syncing" >"$0"',
                     guest.path("console")])
                guest.start()
                booted = 0
                while guest.boots != booted:
                    booted = guest.boots
                    guest.process.wait()
                    guest.watch(60, time.monotonic() + 3600)
                self.assertEqual(guest.boots, boots)
                self.assertRegex(guest.result()[0], "FAILED, the guest ended with no result")


class Runs(unittest.TestCase):
    maxDiff = None

    def run_kernels(self, *runs, cache=None):
        """tools/kernels run with each list of words of `runs`, all at
        once, the kernels cached in `cache` where given: the status and
        standard output of each, once it has checked that no run left
        anything of its own in the cache."""
        environment = dict(os.environ)
        if cache:
            environment["QUINDAREL_KERNELS_CACHE"] = cache
        cache = cache or os.path.join(PROJECT, "build", "kernels")
        started = [subprocess.Popen([KERNELS] + words, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, text=True, env=environment)
                   for words in runs]
        ended = [(run.communicate()[0], run.returncode) for run in started]
        self.assertEqual([runs_left(cache, run.pid) for run in started], [[]] * len(runs),
                         "a run's folder was left behind")
        return [(status, out) for out, status in ended]

    def test_stand_ins_that_never_run_a_case(self):
        """A kernel that hangs, named by its package, where no package was
        extracted before, is stopped once it has said nothing for the time
        given, and says what it was waiting for; one that resets gives no
        result, and one without a module is never booted: each fails its
        run."""
        require_root()
        with tempfile.TemporaryDirectory(prefix="quindare-kernels-") as folder:
            hangs = package(folder, "0.0.0-hangs", stand_in_image(
                os.path.join(folder, "hangs"), "0.0.0-hangs", HANGS))
            resets = stand_in_image(os.path.join(folder, "resets"), "0.0.0-resets", RESETS)
            without_fuse = modules_root(os.path.join(folder, "without-fuse"), "0.0.0-no-fuse",
                                        [m for m in kernels.MODULES if m != "fuse"])
            no_fuse = stand_in_image(os.path.join(folder, "no-fuse"), "0.0.0-no-fuse", RESETS)
            ended = self.run_kernels(*[["--tool", "/bin/false", "--no-progress", "3", kernel]
                                       for kernel in (hangs, resets, f"{no_fuse}:{without_fuse}")],
                                     cache=os.path.join(folder, "cache"))
            expected = [r"0\.0\.0-hangs: FAILED, the guest was stopped after \d+ s, no progress "
                        r"for 3 s, waiting for its kernel to say anything",
                        r"0\.0\.0-resets: FAILED, the guest ended with no result after \d+ s",
                        r"0\.0\.0-no-fuse: FAILED, it has no module fuse"]
            for (status, out), line in zip(ended, expected):
                self.assertEqual(status, 1, out)
                self.assertRegex(out, f"^{line}\n$")

    def test_a_failing_tool_fails_the_run(self):
        """On Debian 11's kernel, a case that fails: its line, what it
        said before that, and status 1."""
        require_root()
        [(status, out)] = self.run_kernels(["--tool", "/bin/false", "--case",
                                            "Report.test_sizes", "bullseye"])
        self.assertEqual(status, 1, out)
        self.assertRegex(out, r"(?s)^--- 5\.10\.\S+: what it said\n=+\nFAIL: test_sizes .*"
                              r"\n5\.10\.\S+: 0 passed, 1 failed, 0 skipped; "
                              r"failed: Report\.test_sizes\n$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
