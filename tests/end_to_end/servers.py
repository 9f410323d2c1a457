"""The kernel's NFS server and an SMB server (Samba's smbd, or the kernel's
ksmbd with its user-space half), started over the loopback of a guest of
tools/kernels and nowhere else: this machine's own kernel, and its
network, are never served. Each start hands back what stops it, which
the caller's ExitStack runs however the case ends; a guest that is killed
takes everything with it.

The programs are this machine's own (tools/deps installs them, starting
no service); every file they keep goes under the folder a case gives."""

import os
import re
import shutil
import signal
import subprocess
import time

import progress

# Where tools/kernels mounts a guest's own folder: a request there is what
# tells a guest from this machine.
GUEST_REQUEST = "/quindarel-kernels/request.json"
# The port the mount daemon takes, so that an NFSv3 mount asks rpcbind for
# a port that is ours.
MOUNTD_PORT = "20048"
PASSWORD = "quindare"
# ksmbd-tools conflicts with samba as a package: tools/deps kernels unpacks
# it apart, here, and the guest runs it from here.
KSMBD_TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "build", "servers", "ksmbd-tools", "usr", "sbin")


def sbin(name):
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin:" +
                        KSMBD_TOOLS)


# Modules that a kernel has and that fail it, as measured.
BROKEN = {"6.1": {"ksmbd": "oopses at the first open (a NULL pointer written in "
                           "opinfo_put, from smb2_open; Debian's 6.1.176), and the cifs "
                           "client then waits 180 s"}}


def in_a_guest():
    return os.path.isfile(GUEST_REQUEST)


def unavailable(module, *programs):
    """Why a server or client cannot be had here, or None: outside a guest
    nothing is served; a kernel without the module (Debian 11's has no
    ksmbd, 11's and 12's no ntfs3) or a program not installed."""
    if not in_a_guest():
        return "servers run only in a guest of tools/kernels"
    if module and not os.path.isdir("/sys/module/" + module):
        return f"kernel {os.uname().release} has no {module} module"
    if module in BROKEN.get(kernel(), {}):
        return f"kernel {os.uname().release}'s {module} {BROKEN[kernel()][module]}"
    for program in programs:
        if not sbin(program):
            return f"{program} is not installed here (tools/deps kernels installs it)"
    return None


def kernel():
    """The running kernel as a row names it: its major and minor version."""
    return ".".join(os.uname().release.split(".")[:2])


def run(*command, input=b""):
    done = progress.run([sbin(command[0]) or command[0]] + list(command[1:]), input=input,
                        capture_output=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: status {done.returncode}: "
                           f"{done.stderr.decode(errors='replace').strip()}")
    return done.stdout


def loopback():
    run("ip", "link", "set", "lo", "up")


def started(stack, command, log=subprocess.DEVNULL):
    """A daemon kept in the foreground, killed when the stack unwinds."""
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                               start_new_session=True)

    def stop():
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
    stack.callback(stop)
    return process


def mounted_once(stack, kind, source, point):
    if not os.path.ismount(point):
        os.makedirs(point, exist_ok=True)
        run("mount", "-t", kind, source, point)
        stack.callback(progress.run, ["umount", point], capture_output=True)


def serve_nfs(stack, root, exports):
    """nfsd serving `exports`, each (folder, options) under `root`, the
    export root (fsid 0), to 127.0.0.1: NFSv3 through rpcbind and a mount
    daemon on a port of ours, NFSv4 through the root. The grace period,
    during which an open waits, is the shortest nfsd takes."""
    loopback()
    mounted_once(stack, "nfsd", "nfsd", "/proc/fs/nfsd")
    mounted_once(stack, "rpc_pipefs", "sunrpc", "/var/lib/nfs/rpc_pipefs")
    os.makedirs("/run/rpcbind", exist_ok=True)
    rpcbind = started(stack, [sbin("rpcbind"), "-f", "-w"])
    for name in ("nfsv4gracetime", "nfsv4leasetime"):
        with open("/proc/fs/nfsd/" + name, "w") as f:
            f.write("10")
    stack.callback(progress.run, [sbin("exportfs"), "-ua"], capture_output=True)
    run("exportfs", "-i", "-o", "ro,fsid=0,crossmnt,no_subtree_check,insecure",
        "127.0.0.1:" + root)
    for number, (folder, options) in enumerate(exports, 1):
        run("exportfs", "-i", "-o", f"{options},fsid={number},no_subtree_check,insecure",
            "127.0.0.1:" + folder)
    mountd = started(stack, [sbin("rpc.mountd"), "-F", "-p", MOUNTD_PORT, "--no-udp"])
    stack.callback(progress.run, [sbin("rpc.nfsd"), "0"], capture_output=True)

    # rpc.nfsd registers with rpcbind, which may not be listening yet.
    def nfsd_started():
        try:
            run("rpc.nfsd", "--no-udp", "4")
            return True
        except RuntimeError:
            time.sleep(0.2)
            return False
    progress.until(nfsd_started, "rpc.nfsd registering with rpcbind", [rpcbind.pid])

    # An NFSv3 mount asks rpcbind for the mount daemon and nfsd, and fails
    # (EPROTONOSUPPORT) where one has not registered yet.
    def registered():
        if mountd.poll() is not None:
            return True
        listed = progress.run([sbin("rpcinfo"), "-p", "127.0.0.1"], capture_output=True,
                              text=True).stdout
        if all(re.search(rf"^\s*{number}\s+3\s+tcp\b", listed, re.M)
               for number in (100003, 100005)):
            return True
        time.sleep(0.2)
        return False
    progress.until(registered, "nfsd and rpc.mountd registering with rpcbind",
                   [rpcbind.pid, mountd.pid])
    if mountd.poll() is None:
        return
    raise RuntimeError(f"rpc.mountd ended with status {mountd.returncode}")


def mount_nfs(stack, version, root, folder, point, options=""):
    """`folder` of the export under `root` mounted at `point` over NFS
    `version` ("3" or "4.2")."""
    os.makedirs(point, exist_ok=True)
    if version == "3":
        command = ["mount", "-t", "nfs", "-o",
                   f"vers=3,proto=tcp,mountproto=tcp,mountport={MOUNTD_PORT},nolock" + options,
                   "127.0.0.1:" + folder, point]
    else:
        command = ["mount", "-t", "nfs4", "-o", f"vers={version}" + options,
                   "127.0.0.1:/" + os.path.relpath(folder, root), point]
    run(*command)
    stack.callback(progress.run, ["umount", "-f", point], capture_output=True)
    return point


def nfsd_counts():
    """nfsd's count of each operation it served so far: NFSv3's procedures
    as ("3", number), NFSv4's operations as ("4", number)."""
    counts = {}
    with open("/proc/net/rpc/nfsd") as f:
        for line in f:
            words = line.split()
            if words and words[0] in ("proc3", "proc4ops"):
                # The first figure is how many follow.
                for number, count in enumerate(words[2:]):
                    counts[(words[0][4], number)] = int(count)
    return counts


def nfsd_heard(run_it):
    """The operations nfsd served while `run_it` ran, with how many times."""
    before = nfsd_counts()
    run_it()
    after = nfsd_counts()
    return {key: after[key] - before.get(key, 0) for key in after
            if after[key] != before.get(key, 0)}


SMB_CONF = """[global]
server role = standalone server
interfaces = lo
bind interfaces only = yes
smb ports = 445
disable netbios = yes
server min protocol = SMB3_11
passdb backend = tdbsam:{folder}/passdb.tdb
private dir = {folder}/private
lock directory = {folder}/lock
state directory = {folder}/state
cache directory = {folder}/cache
pid directory = {folder}/run
ncalrpc dir = {folder}/ncalrpc
log file = {folder}/log
max log size = 0
log level = {level}
debug hires timestamp = no
load printers = no
printcap name = /dev/null
disable spoolss = yes
rpc start on demand helpers = no
[share]
path = {share}
read only = no
"""


def serve_samba(stack, folder, share, user="root", level="1"):
    """Samba's smbd sharing `share` as "share", its configuration, state
    and log (at debug `level`) under `folder`, with `user` known by
    PASSWORD: the configuration's path."""
    loopback()
    for name in ("private", "lock", "state", "cache", "run", "ncalrpc"):
        os.makedirs(os.path.join(folder, name), exist_ok=True)
    conf = os.path.join(folder, "smb.conf")
    with open(conf, "w") as f:
        f.write(SMB_CONF.format(folder=folder, share=share, level=level))
    run("smbpasswd", "-c", conf, "-a", "-s", user, input=f"{PASSWORD}\n{PASSWORD}\n".encode())
    smbd = started(stack, [sbin("smbd"), "--foreground", "--no-process-group", "-s", conf])
    wait_for_port(smbd, 445, "smbd")
    return conf


def wait_for_port(process, port, name):
    """Until something listens on `port`, over IPv4 or IPv6 (ksmbd takes
    an IPv6 socket that takes both), or `process` ends."""
    def listening():
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            with open(table) as f:
                if re.search(r"^\s*\d+: [0-9A-F]+:%04X [0-9A-F]+:0000 0A" % port, f.read(),
                             re.M):
                    return True
        return process.poll() is not None
    progress.until(listening, f"{name} listening on port {port}", [process.pid])
    if process.poll() is None:
        return
    raise RuntimeError(f"{name} ended with status {process.returncode} before it listened")


def ksmbd_options(users, conf):
    """ksmbd-tools' options for the user database `users` and the
    configuration `conf`, of ksmbd.adduser and of ksmbd.mountd: 3.5
    (Debian 13) names the database --pwddb for both, where 3.4 (Debian 12)
    has --import-users and --users, as each one's help says."""
    said = progress.run([sbin("ksmbd.adduser"), "--help"], capture_output=True, text=True)
    if "--pwddb" in said.stdout + said.stderr:
        return [f"--pwddb={users}", f"--config={conf}"], [f"--pwddb={users}", f"--config={conf}"]
    return [f"--import-users={users}", f"--config={conf}"], [f"--users={users}",
                                                              f"--config={conf}"]


def serve_ksmbd(stack, folder, share, user="root"):
    """The kernel's ksmbd sharing `share` as "share", its user-space
    daemon's configuration under `folder`."""
    loopback()
    os.makedirs(folder, exist_ok=True)
    conf = os.path.join(folder, "ksmbd.conf")
    users = os.path.join(folder, "ksmbdpwd.db")
    with open(conf, "w") as f:
        f.write("[global]\n\tbind interfaces only = yes\n\tinterfaces = lo\n"
                f"[share]\n\tpath = {share}\n\tread only = no\n")
    adding, serving = ksmbd_options(users, conf)
    run("ksmbd.adduser", *adding, "-a", user, "-p", PASSWORD)
    stack.callback(progress.run, [sbin("ksmbd.control"), "-s"], capture_output=True)
    mountd = started(stack, [sbin("ksmbd.mountd"), "-n", *serving])
    wait_for_port(mountd, 445, "ksmbd.mountd")


def mount_smb(stack, point, user="root", options=""):
    """The share at `point` through the kernel's cifs client, SMB 3.1.1."""
    os.makedirs(point, exist_ok=True)
    run("mount", "-t", "cifs", "//127.0.0.1/share", point, "-o",
        f"vers=3.1.1,username={user},password={PASSWORD}" + options)
    stack.callback(progress.run, ["umount", "-f", point], capture_output=True)
    return point
