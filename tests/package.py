#!/usr/bin/env python3
"""The package that a build makes, made again by CPack into a folder of the
test's own and looked at as its user would: the release archive unpacked
elsewhere and run from there, or the Debian package's fields, its files and
lintian's verdict."""

import argparse
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

VERSION = "1.0.0.0"


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--work", required=True, help="a folder the test may empty")
    parser.add_argument("--generator", required=True, choices=["TGZ", "DEB"])
    return parser.parse_known_args()


OPTIONS, UNITTEST_ARGS = parse_options()


def make_package(name):
    shutil.rmtree(OPTIONS.work, ignore_errors=True)
    os.makedirs(OPTIONS.work)
    subprocess.run(["cpack", "--config", os.path.join(OPTIONS.build, "CPackConfig.cmake"),
                    "-B", OPTIONS.work], cwd=OPTIONS.build, check=True, stdout=subprocess.DEVNULL)
    path = os.path.join(OPTIONS.work, name)
    if not os.path.isfile(path):
        raise AssertionError(f"CPack made no {name}: {sorted(os.listdir(OPTIONS.work))}")
    return path


@unittest.skipUnless(OPTIONS.generator == "TGZ", "the release archive")
class ReleaseArchive(unittest.TestCase):
    top = f"Quindarel-{VERSION}-Linux-x86_64"

    def test_unpacked_anywhere_it_runs(self):
        archive = make_package(self.top + ".tar.gz")
        with tarfile.open(archive) as tar:
            files = sorted(m.name for m in tar.getmembers() if m.isfile())
            modes = {m.name: m.mode for m in tar.getmembers() if m.isfile()}
            self.assertEqual(files, [self.top + "/" + f for f in [
                "bin/Quindare",
                "share/doc/quindarel/README.md",
                "share/doc/quindarel/copyright",
                "share/man/man1/Quindare.1",
            ]])
            self.assertEqual(modes[self.top + "/bin/Quindare"], 0o755)
            with tempfile.TemporaryDirectory(prefix="quindare-unpacked-") as elsewhere:
                tar.extractall(elsewhere)
                tool = os.path.join(elsewhere, self.top, "bin", "Quindare")
                with open(os.path.join(elsewhere, "data.txt"), "wb") as f:
                    f.write(b"unpacked\n")
                done = subprocess.run([tool, "data.txt"], cwd=elsewhere, capture_output=True,
                                      stdin=subprocess.DEVNULL, timeout=60, env={})
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"filename is data.txt\nGetFileSize=9\n"
                                  b"GetCompressedFileSize=9\n", b"", 0))


@unittest.skipUnless(OPTIONS.generator == "DEB", "the Debian package")
class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = make_package(f"quindarel_{VERSION}_amd64.deb")

    def dpkg_deb(self, action, *args):
        return subprocess.run(["dpkg-deb", action, self.deb, *args], capture_output=True,
                              text=True, check=True).stdout

    def test_fields(self):
        fields = {name: self.dpkg_deb("--field", name).strip()
                  for name in ["Package", "Version", "Architecture", "Section", "Priority",
                               "Maintainer", "Depends"]}
        depends = fields.pop("Depends")
        self.assertEqual(fields, {
            "Package": "quindarel",
            "Version": VERSION,
            "Architecture": "amd64",
            "Section": "utils",
            "Priority": "optional",
            "Maintainer": "The Quindarel developers <quindarel@example.com>",
        })
        # Computed from the binary, so a versioned dependency on the C library.
        self.assertRegex(depends, r"^libc6 \(>= [0-9.]+\)$")

    def test_files(self):
        listing = [line.split()[-1] for line in self.dpkg_deb("--contents").splitlines()]
        files = sorted(p for p in listing if not p.endswith("/"))
        self.assertEqual(files, [
            "./usr/bin/Quindare",
            "./usr/share/doc/quindarel/changelog.gz",
            "./usr/share/doc/quindarel/copyright",
            "./usr/share/man/man1/Quindare.1.gz",
        ])

    def test_lintian_finds_no_error_or_warning(self):
        done = subprocess.run(["lintian", "--fail-on", "error,warning", "--display-level",
                               ">=warning", self.deb], capture_output=True, text=True)
        # Beside its tags, lintian only warns that it runs as root.
        tags = [line for line in (done.stdout + done.stderr).splitlines()
                if "root privileges" not in line]
        self.assertEqual((tags, done.returncode), ([], 0))


def main():
    program = unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
