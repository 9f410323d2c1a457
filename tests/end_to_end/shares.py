#!/usr/bin/env python3
"""Files on shares, through the kernel's own clients, served over a
guest's loopback (servers.py): the file-system table's rows of NFS, SMB
and ntfs3, what a server hears of a run, and the read verdict where the
server judges, with the kernel's answers as the oracle. They run only in
a guest of tools/kernels (its cases ShareRows, ServerHears and
ShareReadVerdict); this machine's kernel is never asked to serve."""

import contextlib
import errno
import os
import re
import subprocess
import sys
import unittest

from harness import *
import progress
import access
import open_only
import servers

PROJECT = os.path.dirname(os.path.dirname(HERE))
AS_NOBODY = open_only.AS_NOBODY
NOBODY, OWNER = 65534, 65533
# NFSv4's operations and NFSv3's procedures by number, as nfsd counts them.
NFS4_OPEN, NFS4_READ, NFS4_READ_PLUS = ("4", 18), ("4", 25), ("4", 68)
NFS3_READ = ("3", 6)
READS = {NFS4_OPEN: "OPEN", NFS4_READ: "READ", NFS4_READ_PLUS: "READ_PLUS", NFS3_READ: "READ"}


def require(reason):
    """Skips a case whose server or module cannot be had: outside a guest,
    or on a kernel without the module, as a case that does not apply;
    else, as skip_or_fail does."""
    if reason and (not servers.in_a_guest() or reason.startswith("kernel ")):
        raise unittest.SkipTest(NOT_APPLICABLE + reason)
    if reason:
        skip_or_fail(reason)


def as_caller(words):
    return [os.fsencode(word) for word in words]


class Shares(Case):
    """What each case shares: the servers and mounts, gone when it ends."""

    def setUp(self):
        # Outside a guest no case of these applies, whoever runs it.
        if not servers.in_a_guest():
            raise unittest.SkipTest(NOT_APPLICABLE + "servers run only in a guest of "
                                    "tools/kernels")
        require_root_for("serving files")
        self.stack = contextlib.ExitStack()
        self.addCleanup(self.stack.close)
        self.folder = os.path.join(WORK, self.id().rsplit(".", 1)[-1])
        os.makedirs(self.folder)
        os.chmod(self.folder, 0o755)

    def tmpfs(self, name):
        point = os.path.join(self.folder, name)
        os.makedirs(point, exist_ok=True)
        progress.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", point], check=True)
        self.stack.callback(progress.run, ["umount", point], capture_output=True)
        return point

    def files(self, folder, files):
        """Each (name, mode, owner) made in `folder`, five bytes long."""
        for name, mode, owner in files:
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(b"five\n")
            os.chown(path, owner, owner)
            os.chmod(path, mode)


@asks_the_kernel
class ShareRows(Shares):

    def test_the_table_rows_of_this_kernel(self):
        """tools/file-systems makes the rows of NFS, SMB and ntfs3 that name
        this kernel, and each says what doc/file-systems.md says."""
        require(servers.unavailable("nfsd", "exportfs", "rpc.nfsd", "rpc.mountd", "rpcbind"))
        done = progress.run([sys.executable, os.path.join(PROJECT, "tools", "file-systems"),
                             "--kernel-rows", "--check",
                             os.path.join(PROJECT, "doc", "file-systems.md"), "--",
                             os.fsdecode(TOOL)], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        print(done.stdout + done.stderr, file=sys.stderr)


@asks_the_kernel
class ServerHears(Shares):

    def test_nfsd_serves_no_open_and_no_read(self):
        """nfsd's count of each operation: a run of the tool adds no OPEN,
        READ or READ_PLUS (NFSv4.2) and no READ (NFSv3), only what stat
        asks; cat of the same file adds them."""
        require(servers.unavailable("nfsd", "exportfs", "rpc.nfsd", "rpc.mountd", "rpcbind"))
        root = self.tmpfs("root")
        export = os.path.join(root, "export")
        os.mkdir(export)
        servers.serve_nfs(self.stack, root, [(export, "rw,no_root_squash")])
        for version in ("3", "4.2"):
            with self.subTest(version=version):
                point = servers.mount_nfs(self.stack, version, root, export,
                                          os.path.join(self.folder, "v" + version))
                # Made on the server after the mount: the client knows
                # nothing of it until it asks.
                self.files(export, [("heard-" + version, 0o644, 0)])
                path = os.path.join(point, "heard-" + version).encode()
                told = servers.nfsd_heard(lambda: self.check([path], report(path, 5, 5), 0))
                print(f"nfsd heard of a run over NFS {version}: {told}", file=sys.stderr)
                self.assertTrue(told, "nfsd hears nothing of the run")
                self.assertEqual([READS[key] for key in told if key in READS], [], told)
                read = servers.nfsd_heard(lambda: progress.run(
                  ["cat", path], check=True, stdout=subprocess.DEVNULL))
                heard = {READS[key] for key in read if key in READS}
                self.assertTrue({"READ", "READ_PLUS"} & heard, f"nfsd counts no read: {read}")
                if version != "3":
                    self.assertIn("OPEN", heard, read)

    def test_samba_hears_no_create_for_the_data(self):
        """Samba's log, at the level that names each create and what it
        opened the file for: a run makes only creates that open it for
        neither reading nor writing (what the client's stat makes, for the
        attributes), and cat one that reads."""
        require(servers.unavailable("cifs", "smbd", "smbpasswd", "mount.cifs"))
        share = self.tmpfs("share")
        self.files(share, [("heard", 0o644, 0)])
        conf = servers.serve_samba(self.stack, os.path.join(self.folder, "samba"), share,
                                   level="1 smb2:10 locking:10 all:3")
        log = os.path.join(os.path.dirname(conf), "log")
        point = servers.mount_smb(self.stack, os.path.join(self.folder, "smb"))
        path = os.path.join(point, "heard").encode()
        pattern = rb"^\s*(smbd_smb2_create_send: name \[heard\]|\S+ opened file heard .*)$"
        told = requests_served(log, lambda: self.check([path], report(path, 5, 5), 0), pattern)
        print(f"Samba heard of a run: {told}", file=sys.stderr)
        creates = [line for line in told if line.startswith(b"smbd_smb2_create_send")]
        opens = re.findall(rb" opened file heard (read=\w+ write=\w+)", b"\n".join(told))
        self.assertTrue(creates, "Samba hears nothing of the run")
        self.assertEqual(opens, [b"read=No write=No"] * len(creates), told)
        read = requests_served(log, lambda: progress.run(
          ["cat", path], check=True, stdout=subprocess.DEVNULL), pattern)
        self.assertTrue([line for line in read if b" read=Yes " in line],
                        f"Samba heard no create for the data from cat: {read}")


# The files of the read verdict's exports: name, mode, owner (as group too).
FILES = [("roots-0600", 0o600, 0), ("roots-0644", 0o644, 0), ("nobodys-0600", 0o600, NOBODY),
         ("owners-0600", 0o600, OWNER)]
CALLERS = [("root", []), ("nobody", AS_NOBODY)]
# The ways the tool judges that ask the kernel something else, as
# open_only.py names them: its check, the same through /proc, the mode bits.
WAYS = open_only.WAYS
MODE_BITS = WAYS[2][0]
# CI's budget (tools/kernels --few-ways): the check and the mode bits, the
# ways that ask the kernel something of their own here, and NFSv4.2 alone
# where NFSv3 asks the same ACCESS.
FEW = bool(os.environ.get(access.FEW_WAYS_ASKED))
if FEW:
    WAYS = [WAYS[0], WAYS[2]]


@asks_the_kernel
class ShareReadVerdict(Shares):
    """Where the server judges a read, the tool's verdict is the kernel's
    permission check, which asks the server (NFS's ACCESS) or, on an SMB
    mount, the mode bits the mount shows; where the mode bits alone judge,
    the verdict is the check's on the same file where the server refuses
    nothing beyond them (its twin), as the documents say."""

    def setUp(self):
        super().setUp()
        self.tool = tool_for_nobody()

    def verdicts(self, words, paths):
        return open_only.verdicts(as_caller(words), paths)

    def tool_says(self, words, path, calls):
        command = as_caller(words) + tool_command([path], tool=self.tool)[0]
        if calls:
            command = with_errors(calls, "ENOSYS", command)
        return open_only.OnlyAnOpenJudges.run_tool(command, None)

    def expect(self, mounts, twins, staged):
        """For each mount, caller and file: the tool, in each way, says
        what the check says (the twin's, by the mode bits). `staged` (mount,
        caller, file) must show the check and the open apart, or the
        server's refusal, as the row means."""
        measured = {}
        for mount, point in mounts.items():
            for caller, words in CALLERS:
                paths = [os.path.join(point, name).encode() for name, _, _ in FILES]
                measured[mount, caller] = dict(zip(paths, self.verdicts(words, paths)))
        for (mount, caller, name), (check, opened) in staged.items():
            path = os.path.join(mounts[mount], name).encode()
            self.assertEqual(measured[mount, caller][path][:2], (check, opened),
                             f"{mount}, {caller}, {name}: the row stages otherwise")
        for (mount, caller), found in measured.items():
            for path, (check, opened, size, _) in found.items():
                twin = os.path.join(mounts[twins.get(mount, mount)].encode(),
                                    os.path.basename(path))
                for way, calls in WAYS:
                    judged = measured[twins.get(mount, mount), caller][twin][0] \
                        if way == MODE_BITS else check
                    expected = (report(path, size, size) + b"status 0\n" if judged == 0 else
                                refused(path, self.tool) + b"status 2\n")
                    with self.subTest(mount=mount, caller=caller, path=path, way=way):
                        self.assertEqual(
                            self.tool_says(dict(CALLERS)[caller], path, calls),
                            (expected, b""),
                            f"the check: {open_only.named(check)}, "
                            f"the open: {open_only.named(opened)}")

    def test_nfs_squashed(self):
        """Exports that squash root, or everyone, to nobody: root's
        capabilities do not reach the server, which refuses its check and
        its open alike; by the mode bits alone, root reads."""
        require(servers.unavailable("nfsd", "exportfs", "rpc.nfsd", "rpc.mountd", "rpcbind"))
        root = self.tmpfs("root")
        exports = {}
        # Each a file system of its own: a folder of the export root's is
        # served, over NFSv4, with the root's options.
        for name in ("plain", "root_squash", "all_squash"):
            exports[name] = self.tmpfs(os.path.join("root", name))
            self.files(exports[name], FILES)
        servers.serve_nfs(self.stack, root, [(folder, "rw," + options) for folder, options in
                                             zip(exports.values(),
                                                 ["no_root_squash", "root_squash",
                                                  "all_squash"])])
        for version in ("4.2",) if FEW else ("3", "4.2"):
            with self.subTest(version=version):
                mounts = {name: servers.mount_nfs(self.stack, version, root, folder,
                                                  os.path.join(self.folder, f"{name}-{version}"))
                          for name, folder in exports.items()}
                self.expect(mounts, {"root_squash": "plain", "all_squash": "plain"}, {
                    ("plain", "root", "roots-0600"): (0, 0),
                    ("root_squash", "root", "roots-0600"): (errno.EACCES, errno.EACCES),
                    ("all_squash", "root", "roots-0600"): (errno.EACCES, errno.EACCES),
                    ("all_squash", "root", "nobodys-0600"): (0, 0),
                })

    def test_nfs_mode_changed_on_the_server(self):
        """A file whose mode the server changed after the client cached its
        attributes: the check answers from what the client holds, the open
        (NFSv4's OPEN) asks the server."""
        require(servers.unavailable("nfsd", "exportfs", "rpc.nfsd", "rpc.mountd", "rpcbind"))
        root = self.tmpfs("root")
        export = os.path.join(root, "export")
        os.mkdir(export)
        self.files(export, [("changed", 0o644, OWNER)])
        servers.serve_nfs(self.stack, root, [(export, "rw,no_root_squash")])
        point = servers.mount_nfs(self.stack, "4.2", root, export,
                                  os.path.join(self.folder, "cached"), ",actimeo=600")
        path = os.path.join(point, "changed").encode()
        self.assertEqual(self.verdicts(AS_NOBODY, [path])[0][:2], (0, 0))
        os.chmod(os.path.join(export, "changed"), 0o600)
        check, opened, size, _ = self.verdicts(AS_NOBODY, [path])[0]
        print(f"mode changed on the server: the check {open_only.named(check)}, "
              f"the open {open_only.named(opened)}", file=sys.stderr)
        self.assertEqual(opened, errno.EACCES, "the server's open lets nobody read")
        expected = (report(path, size, size) + b"status 0\n" if check == 0 else
                    refused(path, self.tool) + b"status 2\n")
        for way, calls in WAYS:
            with self.subTest(way=way):
                self.assertEqual(self.tool_says(AS_NOBODY, path, calls), (expected, b""),
                                 f"the check: {open_only.named(check)}")

    def test_smb_with_and_without_noperm(self):
        """A Samba share whose user is nobody, mounted with the mode bits
        the mount gives (0600, root's) and with noperm: without noperm the
        client judges by those, with it the client grants and the server
        refuses the open of root's 0600 file."""
        require(servers.unavailable("cifs", "smbd", "smbpasswd", "mount.cifs"))
        share = self.tmpfs("share")
        self.files(share, FILES)
        servers.serve_samba(self.stack, os.path.join(self.folder, "samba"), share, user="nobody")
        options = ",file_mode=0600,dir_mode=0755"
        mounts = {name: servers.mount_smb(self.stack, os.path.join(self.folder, name), "nobody",
                                          options + extra)
                  for name, extra in [("perm", ""), ("noperm", ",noperm")]}
        self.expect(mounts, {"noperm": "perm"}, {
            ("perm", "root", "roots-0600"): (0, errno.EACCES),
            ("perm", "nobody", "roots-0644"): (errno.EACCES, errno.EACCES),
            ("noperm", "nobody", "roots-0600"): (0, errno.EACCES),
            ("noperm", "nobody", "roots-0644"): (0, 0),
        })


if __name__ == "__main__":
    main()
