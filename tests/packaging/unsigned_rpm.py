#!/usr/bin/env python3
"""tools/unsigned-rpm on an RPM signed with an RSA key, whose header
signature rpm keeps in tag 268 (the release's throwaway key is ed25519,
tag 267, which tests/packaging/release.sh covers), and beside an rpmsign
whose --delsign leaves the signature in: an RPM built here, small, and
its signed copy, in a folder and a key ring of the test's own.

Skips (status 77) where rpmbuild, rpmsign or gpg is missing; fails
instead under CI."""

import os
import runpy
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
UNSIGNED_RPM = os.path.join(HERE, "..", "..", "tools", "unsigned-rpm")
SKIPPED = 77

# What rpmbuild builds the package from.
RECIPE = """\
Name: quindarel-signing-probe
Version: 1
Release: 1
Summary: a package to sign
License: MIT
BuildArch: noarch
%description
A package to sign.
%install
mkdir -p %{buildroot}/usr/share/quindarel-signing-probe
echo probe >%{buildroot}/usr/share/quindarel-signing-probe/file
%files
/usr/share/quindarel-signing-probe/file
"""


def signature_tags(path):
    """The tags of the RPM's signature header, as unsigned-rpm reads them."""
    reader = runpy.run_path(UNSIGNED_RPM, run_name="unsigned_rpm")["signature_header"]
    with open(path, "rb") as f:
        return {entry[0] for entry in reader(f.read())[0]}


class UnsignedRpm(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="quindare-unsigned-rpm-")
        cls.addClassCleanup(shutil.rmtree, cls.work)
        gnupg = os.path.join(cls.work, "gnupg")
        os.mkdir(gnupg, 0o700)
        cls.environment = dict(os.environ, GNUPGHOME=gnupg)
        # The agent that gpg starts goes with the key ring.
        cls.addClassCleanup(subprocess.run, ["gpgconf", "--kill", "all"], env=cls.environment,
                            capture_output=True)
        user = "Quindarel RSA test <rsa-test@quindarel.invalid>"
        cls.quiet(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", user, "rsa2048",
                   "sign", "never"])
        top = os.path.join(cls.work, "top")
        recipe = os.path.join(cls.work, "probe.rpmbuild")
        with open(recipe, "w") as f:
            f.write(RECIPE)
        cls.quiet(["rpmbuild", "--define", "_topdir " + top, "-bb", recipe])
        built = os.path.join(top, "RPMS", "noarch", "quindarel-signing-probe-1-1.noarch.rpm")
        cls.unsigned = os.path.join(cls.work, "unsigned.rpm")
        cls.signed = os.path.join(cls.work, "signed.rpm")
        shutil.copy(built, cls.unsigned)
        shutil.copy(built, cls.signed)
        # Debian 12's rpm calls a gpg2 that Debian no longer has.
        cls.quiet(["rpmsign", "--define", "__gpg " + shutil.which("gpg"),
                   "--define", "_gpg_name " + user, "--addsign", cls.signed])

    @classmethod
    def quiet(cls, command):
        done = subprocess.run(command, env=cls.environment, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f"{command[0]} ended in {done.returncode}: {done.stderr}")

    def unsign(self, environment=None):
        out = os.path.join(self.work, "out.rpm")
        if os.path.exists(out):
            os.unlink(out)
        done = subprocess.run([sys.executable, UNSIGNED_RPM, self.signed, self.unsigned, out],
                              env=environment or self.environment, capture_output=True,
                              text=True)
        written = None
        if os.path.exists(out):
            with open(out, "rb") as f:
                written = f.read()
        return done.returncode, done.stderr, written

    def test_an_rsa_signature_is_removed(self):
        """Signed by RSA, its header signature in tag 268: OUT is the
        unsigned RPM, byte for byte."""
        self.assertIn(268, signature_tags(self.signed))
        self.assertNotIn(268, signature_tags(self.unsigned))
        with open(self.unsigned, "rb") as f:
            unsigned = f.read()
        self.assertEqual(self.unsign(), (0, "", unsigned))

    def test_a_delsign_that_leaves_the_signature_fails(self):
        """An rpmsign whose --delsign ends in 0 and leaves the file as it
        was: status 2, said, nothing written."""
        fake = os.path.join(self.work, "fake-bin")
        os.makedirs(fake, exist_ok=True)
        rpmsign = os.path.join(fake, "rpmsign")
        with open(rpmsign, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(rpmsign, stat.S_IRWXU)
        environment = dict(self.environment, PATH=fake + os.pathsep + os.environ["PATH"])
        self.assertEqual(self.unsign(environment),
                         (2, f"tools/unsigned-rpm: rpmsign --delsign left a signature in "
                             f"{self.signed}\n", None))


def main():
    missing = [tool for tool in ("rpmbuild", "rpmsign", "gpg", "gpgconf") if not shutil.which(tool)]
    if missing:
        reason = f"{', '.join(missing)} not installed (Debian's rpm and gpg; tools/deps test)"
        if os.environ.get("CI"):
            print(reason + ", and CI must run this test", file=sys.stderr)
            return 1
        print("skipped: " + reason, file=sys.stderr)
        return SKIPPED
    program = unittest.main(argv=[sys.argv[0]], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
