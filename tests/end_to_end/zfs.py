"""A zfs-fuse daemon of a test's own, for a pool in an image file.

Debian's zfs-fuse (0.7, pool version 23) serves every pool of the machine
through one socket, so one daemon runs at a time: a test starts its own only
when none runs, and then every pool in it is the test's. The daemon is
started without the kernel's attribute cache (-a 0 -e 0, where Debian's
/etc/zfs/zfsrc asks for an hour), so that a figure the pool has committed is
the one a stat sees. It leaves the test's process tree as it starts; its pid
is kept in FOLDER/zfs-fuse.pid, by which stop() and the clean-up after a test
find it however the test ended.
"""

import os
import shutil
import signal
import socket
import subprocess
import time

SOCKET = "/run/zfs/zfs_socket"
PID_FILE = "zfs-fuse.pid"
# So the end-to-end run with a capped address space, which runs beside the
# one without, leaves ZFS to that one.
IN_THE_UNCAPPED_RUN = "one zfs-fuse daemon at a time: ZFS runs in the uncapped run"


def command(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")


def run(name, *args):
    """Runs one of zfs-fuse's commands, zpool or zfs, which must succeed."""
    subprocess.run([command(name)] + list(args), check=True, capture_output=True, timeout=60)


def running():
    """Whether a daemon answers on the machine's socket."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(SOCKET)
            return True
        except OSError:
            return False


def unavailable():
    """Why no daemon of a test's own can be started here, or None."""
    if not command("zfs-fuse"):
        return "zfs-fuse is not installed (Debian's zfs-fuse; tools/deps test)"
    if running():
        return (f"a zfs-fuse daemon already serves this machine's pools ({SOCKET}); "
                "one runs at a time, so the test leaves it alone")
    return None


def start(folder):
    """Starts the daemon, its pid in `folder`, and waits until it answers."""
    pid_file = os.path.join(folder, PID_FILE)
    subprocess.run([command("zfs-fuse"), "--pidfile", pid_file, "--no-kstat-mount",
                    "-a", "0", "-e", "0"], check=True, capture_output=True, timeout=60)
    deadline = time.monotonic() + 30
    while not running():
        if time.monotonic() > deadline:
            raise RuntimeError("zfs-fuse started, and its socket never answered")
        time.sleep(0.05)


def ours(folder):
    """The pid of the daemon this folder's test started, while it runs."""
    try:
        with open(os.path.join(folder, PID_FILE)) as f:
            pid = int(f.read().split()[0])
        with open(f"/proc/{pid}/comm") as f:
            return pid if f.read().strip() == "zfs-fuse" else None
    except (OSError, ValueError, IndexError):
        return None


def stop(folder):
    """Destroys every pool of the daemon this folder's test started, which
    unmounts their datasets, so that no later daemon finds them in its
    cache, and then ends it."""
    pid = ours(folder)
    if pid is None:
        return
    listed = subprocess.run([command("zpool"), "list", "-H", "-o", "name"],
                            capture_output=True, text=True, timeout=60)
    for pool in listed.stdout.split():
        subprocess.run([command("zpool"), "destroy", "-f", pool], capture_output=True,
                       timeout=60)
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 20
    while ours(folder) == pid and time.monotonic() < deadline:
        time.sleep(0.05)
    if ours(folder) == pid:
        os.kill(pid, signal.SIGKILL)
