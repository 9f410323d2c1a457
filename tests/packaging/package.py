#!/usr/bin/env python3
"""The package that a build makes, made again by CPack into a folder of the
test's own and looked at as its user would: the release archive unpacked
elsewhere and run from there, the Windows ZIP's files, the Debian package's
and the RPM's fields and files, and lintian's and rpmlint's verdicts; and the
licence at the top of the tree, which says what packaging/copyright says."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

VERSION = "1.0.0.0"
# Debian's name for each machine that has a Debian package.
DEBIAN_ARCHITECTURES = {"x86_64": "amd64", "aarch64": "arm64"}
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PACKAGING = os.path.join(TOP, "packaging")
# A package this build does not make cannot apply to it: tools/summary.py
# leaves out a skip whose reason begins so.
NOT_MADE = "does not apply: this build makes no "


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--work", required=True, help="a folder the test may empty")
    parser.add_argument("--machine", required=True, help="the machine, as uname -m names it")
    parser.add_argument("--generators", required=True, nargs="+",
                        choices=["TGZ", "ZIP", "DEB", "RPM"])
    parser.add_argument("--emulator", action="append", default=[], metavar="WORD",
                        help="a word of the command that runs a build for another machine")
    return parser.parse_known_args()


OPTIONS, UNITTEST_ARGS = parse_options()


MADE = []


def make_package(name):
    if not MADE:
        shutil.rmtree(OPTIONS.work, ignore_errors=True)
        os.makedirs(OPTIONS.work)
        subprocess.run(["cpack", "--config", os.path.join(OPTIONS.build, "CPackConfig.cmake"),
                        "-B", OPTIONS.work], cwd=OPTIONS.build, check=True,
                       stdout=subprocess.DEVNULL)
        MADE.append(True)
    path = os.path.join(OPTIONS.work, name)
    if not os.path.isfile(path):
        raise AssertionError(f"CPack made no {name}: {sorted(os.listdir(OPTIONS.work))}")
    return path


def licence():
    with open(os.path.join(TOP, "LICENSE"), "rb") as f:
        return f.read()


class Licence(unittest.TestCase):
    def test_licence_is_the_one_packaging_copyright_grants(self):
        # Debian's format indents the text by one space and marks an empty
        # line with a dot; LICENSE is the same text as it is usually laid out.
        with open(os.path.join(PACKAGING, "copyright")) as f:
            copyright_file = f.read()
        holder = re.search(r"^Copyright: (.+)$", copyright_file, re.MULTILINE).group(1)
        grant = copyright_file.split("\nLicense: Expat\n", 1)[1]
        text = "".join("\n" if line == " .\n" else line[1:]
                       for line in grant.splitlines(keepends=True))
        self.assertEqual(licence().decode(),
                         f"MIT License\n\nCopyright (c) {holder}\n\n{text}")


@unittest.skipUnless("TGZ" in OPTIONS.generators, NOT_MADE + "release archive")
class ReleaseArchive(unittest.TestCase):
    top = f"Quindarel-{VERSION}-Linux-{OPTIONS.machine}"

    def test_unpacked_anywhere_it_runs(self):
        archive = make_package(self.top + ".tar.gz")
        with tarfile.open(archive) as tar:
            files = sorted(m.name for m in tar.getmembers() if m.isfile())
            modes = {m.name: m.mode for m in tar.getmembers() if m.isfile()}
            self.assertEqual(files, [self.top + "/" + f for f in [
                "bin/Quindare",
                "share/doc/quindarel/LICENSE",
                "share/doc/quindarel/README.md",
                "share/doc/quindarel/copyright",
                "share/man/man1/Quindare.1",
            ]])
            self.assertEqual(modes[self.top + "/bin/Quindare"], 0o755)
            self.assertEqual(tar.extractfile(self.top + "/share/doc/quindarel/LICENSE").read(),
                             licence())
            with tempfile.TemporaryDirectory(prefix="quindare-unpacked-") as elsewhere:
                tar.extractall(elsewhere)
                tool = os.path.join(elsewhere, self.top, "bin", "Quindare")
                with open(os.path.join(elsewhere, "data.txt"), "wb") as f:
                    f.write(b"unpacked\n")
                done = subprocess.run(OPTIONS.emulator + [tool, "data.txt"], cwd=elsewhere,
                                      capture_output=True,
                                      stdin=subprocess.DEVNULL, timeout=60, env={})
                self.assertEqual((done.stdout, done.stderr, done.returncode),
                                 (b"filename is data.txt\nGetFileSize=9\n"
                                  b"GetCompressedFileSize=9\n", b"", 0))


@unittest.skipUnless("ZIP" in OPTIONS.generators, NOT_MADE + "Windows ZIP")
class WindowsZip(unittest.TestCase):
    def test_the_tool_its_readme_and_its_licence(self):
        archive = make_package(f"Quindarel-{VERSION}-Windows.zip")
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(sorted(z.namelist()), ["LICENSE", "Quindare.exe", "README.md"])
            self.assertEqual(z.read("LICENSE"), licence())
            with open(os.path.join(OPTIONS.build, "Quindare.exe"), "rb") as f:
                self.assertEqual(z.read("Quindare.exe"), f.read())


@unittest.skipUnless("DEB" in OPTIONS.generators, NOT_MADE + "Debian package")
class DebianPackage(unittest.TestCase):
    architecture = DEBIAN_ARCHITECTURES.get(OPTIONS.machine)

    @classmethod
    def setUpClass(cls):
        cls.deb = make_package(f"quindarel_{VERSION}_{cls.architecture}.deb")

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
            "Architecture": self.architecture,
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


@unittest.skipUnless("RPM" in OPTIONS.generators, NOT_MADE + "RPM")
class RpmPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rpm = make_package(f"quindarel-{VERSION}-1.{OPTIONS.machine}.rpm")

    def query(self, *args):
        return subprocess.run(["rpm", "-qp", *args, self.rpm], capture_output=True, text=True,
                              check=True).stdout

    def test_fields(self):
        tags = ["NAME", "VERSION", "RELEASE", "ARCH", "LICENSE", "SUMMARY", "PACKAGER"]
        values = self.query("--queryformat", "\\n".join(f"%{{{t}}}" for t in tags))
        self.assertEqual(dict(zip(tags, values.split("\n"))), {
            "NAME": "quindarel",
            "VERSION": VERSION,
            "RELEASE": "1",
            "ARCH": OPTIONS.machine,
            "LICENSE": "MIT",
            "SUMMARY": "Show a file's size beside its compressed size",
            "PACKAGER": "The Quindarel developers <quindarel@example.com>",
        })
        self.assertIn("the space\nthe file takes on disk", self.query("--queryformat",
                                                                     "%{DESCRIPTION}"))
        # Generated from the binary: the C library and its symbol versions.
        requires = self.query("--requires").split("\n")
        self.assertIn("libc.so.6()(64bit)", requires)

    def test_files(self):
        files = [f for f in self.query("--list").split("\n")
                 if f and not f.startswith("/usr/lib/.build-id")]
        self.assertEqual(sorted(files), [
            "/usr/bin/Quindare",
            "/usr/share/doc/quindarel",
            "/usr/share/doc/quindarel/README.md",
            "/usr/share/licenses/quindarel",
            "/usr/share/licenses/quindarel/copyright",
            "/usr/share/man/man1/Quindare.1.gz",
        ])
        self.assertEqual(self.query("--licensefiles").split(),
                         ["/usr/share/licenses/quindarel/copyright"])

    def test_rpmlint_finds_no_error_or_warning_but_signature_and_url(self):
        done = subprocess.run(["rpmlint", "-c", os.path.join(PACKAGING, "rpmlint.toml"),
                               self.rpm], capture_output=True, text=True)
        # "quindarel.x86_64: E: no-signature" becomes "E: no-signature".
        tags = sorted(line.split(": ", 1)[1] for line in done.stdout.splitlines()
                      if line.startswith("quindarel."))
        self.assertEqual(tags, ["E: no-signature", "W: no-url-tag"])


def main():
    program = unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, exit=False, verbosity=2)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
