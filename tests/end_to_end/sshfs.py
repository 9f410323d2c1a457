"""A folder mounted through sshfs with no SSH daemon: `sshfs -o passive`
speaks SFTP on its standard input and output, and two pipes join them to an
sftp-server of the caller's own (Debian's openssh-sftp-server), which serves
the folder on this machine. Nothing listens on a port, and openssh-server,
which would start the machine's own SSH server on installing, is not needed.

The server logs every request it serves (`-l DEBUG3`) to a file of the
caller's. Unmounting ends both: sshfs once its mount goes, the server once
sshfs closes its end. A test that is killed leaves the mount to the clean-up
that watches its folder (clean_up_after.py), and the processes go with it.
"""

import os
import shutil
import subprocess
import sys

import progress

SFTP_SERVER = "/usr/lib/openssh/sftp-server"


def unavailable():
    """Why a folder cannot be mounted so here, or None."""
    if not shutil.which("sshfs"):
        return "sshfs is not installed (Debian's sshfs; tools/deps test)"
    if not os.access(SFTP_SERVER, os.X_OK):
        return f"{SFTP_SERVER} is not installed (Debian's openssh-sftp-server; tools/deps test)"
    return None


def mount(folder, point, log):
    """Mounts `folder` at `point`, served by a server that logs to `log`, an
    open file; gives the server and sshfs once the mount answers. The
    server starts in `folder`, whose path its command line then names."""
    reason = unavailable()
    if reason:
        raise RuntimeError(reason)
    to_server, from_client = os.pipe()
    to_client, from_server = os.pipe()
    try:
        server = subprocess.Popen([SFTP_SERVER, "-e", "-l", "DEBUG3", "-d", folder],
                                  stdin=to_server, stdout=from_server, stderr=log)
        # In passive mode sshfs stays in the foreground, serving the mount.
        client = subprocess.Popen(["sshfs", "-o", "passive", ":" + folder, point],
                                  stdin=to_client, stdout=from_client,
                                  stderr=subprocess.DEVNULL)
    finally:
        # Each end is the two processes' alone, so that one's end is the
        # other's end of input.
        for end in (to_server, from_client, to_client, from_server):
            os.close(end)
    try:
        progress.until(lambda: os.path.ismount(point) or client.poll() is not None,
                       "sshfs mounting " + folder, [client.pid, server.pid])
    except progress.NoProgress:
        unmount(point, (server, client))
        raise
    if not os.path.ismount(point):
        unmount(point, (server, client))
        raise RuntimeError(f"sshfs never mounted {folder} (status {client.returncode})")
    return server, client


def unmount(point, processes):
    """Unmounts `point` and waits for both processes to end."""
    progress.run(["umount", point], capture_output=True)
    for process in processes:
        try:
            progress.wait(process, "sshfs and its server ending after the unmount")
        except progress.NoProgress as error:
            print(error, file=sys.stderr, flush=True)
