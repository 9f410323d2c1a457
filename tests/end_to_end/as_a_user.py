#!/usr/bin/env python3
"""The end-to-end run, as root starts it, run again by a user other than
root, in a copy of the cases and of the tool that this user owns, as a
newcomer's clone in their home is theirs:

    as_a_user.py --tool BUILD/Quindare [the runner's options]

A case that needs root skips there, as it says; one that reaches for what
only root may reach (a file in a closed folder, a device, a mount) fails
the run, and with it this test, where the run as root alone would pass.
Run by another user, this is that run already, and it skips (status 77),
or fails under CI, which runs the tests as root.

The user is an id of its own, USER, which no account of a Debian machine
has (above its dynamic accounts' range, below nobody's), with its own
group and no other: nothing of the machine is made for it, on CI's fresh
machine or on a developer's, and two runs at once each use their own
copy. The copy, and the work folder of the user's run inside it, are
removed however this run ends (clean_up_after).
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import clean_up_after

USER = 65532
SKIPPED = 77


def reachable(folder):
    """Whether every user may go through each folder down to `folder`."""
    path = os.path.abspath(folder)
    while True:
        if not os.stat(path).st_mode & 0o001:
            return False
        if path == "/":
            return True
        path = os.path.dirname(path)


def main():
    words = sys.argv[1:]
    if os.geteuid() != 0:
        reason = "the run as a user other than root is the end-to-end run itself here"
        if os.environ.get("CI"):
            print(reason + ", and CI, as root, must run it as another user", file=sys.stderr)
            return 1
        print("skipped: " + reason, file=sys.stderr)
        return SKIPPED
    tool = words.index("--tool") + 1
    # The run's own temporary folder, where that user may reach it; else
    # the machine's, which every user may.
    parent = tempfile.gettempdir()
    if not reachable(parent):
        parent = "/tmp"
    copy = tempfile.mkdtemp(prefix="quindare-as-a-user-", dir=parent)
    keeper = clean_up_after.watch(copy)
    cases = os.path.join(copy, "end_to_end")
    shutil.copytree(HERE, cases, ignore=shutil.ignore_patterns("__pycache__"))
    os.mkdir(os.path.join(copy, "build"))
    words[tool] = shutil.copy(words[tool], os.path.join(copy, "build"))
    os.mkdir(os.path.join(copy, "tmp"))
    for where, folders, names in os.walk(copy):
        for name in [where] + [os.path.join(where, n) for n in folders + names]:
            os.lchown(name, USER, USER)
    os.chmod(copy, 0o755)
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("CI", "HOME", "TMPDIR", "USER", "LOGNAME")}
    environment.update(HOME=copy, TMPDIR=os.path.join(copy, "tmp"))
    print(f"the end-to-end run as user {USER}, in {copy}", file=sys.stderr, flush=True)
    done = subprocess.run(["setpriv", f"--reuid={USER}", f"--regid={USER}", "--clear-groups",
                           "--", sys.executable, os.path.join(cases, "end_to_end.py")] + words,
                          cwd=copy, env=environment, stdin=subprocess.DEVNULL)
    os.close(keeper)
    return 0 if done.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
