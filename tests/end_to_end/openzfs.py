#!/usr/bin/env python3
"""OpenZFS, the kernel's own ZFS, for the Debian kernels that tools/kernels
boots, and the rows of doc/file-systems.md that it makes in such a guest.

OpenZFS is a module of its own, and this machine's kernel loads none, so
it runs only in a guest. Its modules come from the suite's own zfs-dkms
(its source, in contrib), built for the guest's kernel against the
suite's headers for that release (linux-headers-RELEASE, its -common and
linux-kbuild) with the compiler the kernel was built with, as the headers
name it (Debian 12's gcc-12): where this machine's Debian has no such
compiler, the case does not apply to that kernel.
Its commands come from the suite's zfsutils-linux and its libraries, of
the same version as the modules. All of it is fetched by apt with a state
of its own and unpacked with dpkg-deb -x into build/kernels/openzfs/,
never installed: this machine's zpool and zfs are zfs-fuse's, and its
modules' folder is not the guest's kernel's. built() makes a release's
build once, under the lock tools/kernels holds over that cache, and says
how long it took; a later run finds it there.

In the guest, load() inserts the modules in the order their dependencies
ask, spl first, with transaction groups committed only when asked
(zfs_txg_timeout), and commands() runs the cached zpool and zfs with their
own libraries. The case OpenZfs runs tools/file-systems --openzfs there.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

from marks import NOT_APPLICABLE, asks_the_kernel

HERE = os.path.dirname(os.path.abspath(__file__))
PROJECT = os.path.dirname(os.path.dirname(HERE))
# The case's name, as tools/kernels takes it, and the variable by which it
# hands the guest the build's folder, or why there is none.
CASE = "OpenZfs"
BUILD_VARIABLE = "QUINDAREL_OPENZFS"
UNBUILT_VARIABLE = "QUINDAREL_OPENZFS_UNBUILT"
# The commands' package; it names its libraries' packages, each of its own
# version (their names carry the libraries' versions, which differ from
# one suite to another).
TOOLS = "zfsutils-linux"
COMMANDS = ("zpool", "zfs")
# Long enough that no transaction group commits by itself while a row is
# made: only `zpool sync`, or the dirty data passing its limit, commits.
TXG_TIMEOUT = 3600


def shown(apt, name):
    """`apt-cache show NAME`'s first stanza, with the state `apt` names,
    or an empty string where the suite has no such package."""
    done = subprocess.run(["apt-cache", *apt, "show", name], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)
    return done.stdout.split("\n\n")[0] if done.returncode == 0 else ""


def field(stanza, name):
    found = re.search(rf"^{name}: (.*)$", stanza, re.MULTILINE)
    return found.group(1) if found else ""


def fetched(folder, suite, mirror, apt_options, fresh=False):
    """The options of an apt of the suite's own in `folder` (main and
    contrib), whose lists are fetched once a day at most, or now where
    `fresh`, and the suite's zfs-dkms version."""
    for part in ["state/lists/partial", "cache/archives/partial", "packages"]:
        os.makedirs(os.path.join(folder, part), exist_ok=True)
    with open(os.path.join(folder, "list"), "w") as f:
        f.write(f"deb {mirror} {suite} main contrib\n")
    open(os.path.join(folder, "status"), "a").close()
    apt = apt_options(folder)
    stamp = os.path.join(folder, "updated")
    if fresh or not os.path.exists(stamp) or time.time() - os.path.getmtime(stamp) > 86400:
        subprocess.run(["apt-get", *apt, "update"], check=True, capture_output=True,
                       stdin=subprocess.DEVNULL)
        open(stamp, "w").close()
    return apt, field(shown(apt, "zfs-dkms"), "Version")


def downloaded(apt, folder, names):
    """The .deb files of `names`, downloaded into `folder`."""
    os.makedirs(folder, exist_ok=True)
    done = subprocess.run(["apt-get", *apt, "download", *names], cwd=folder,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise RuntimeError(f"apt-get download {' '.join(names)}: {done.stderr.strip()}")
    return [os.path.join(folder, name) for name in sorted(os.listdir(folder))]


def load_order(modules):
    """The module files of the folder `modules`, each after those it depends
    on (modinfo's depends), as insmod needs them."""
    depends = {}
    for name in sorted(os.listdir(modules)):
        if name.endswith(".ko"):
            said = subprocess.run(["modinfo", "-F", "depends", os.path.join(modules, name)],
                                  check=True, capture_output=True, text=True).stdout
            depends[name[:-3]] = [d for d in said.strip().split(",") if d]
    order = []

    def place(name, seen=()):
        if name in order:
            return
        if name not in depends or name in seen:
            raise RuntimeError(f"{modules}: {name} is needed, and not built or in a cycle")
        for needed in depends[name]:
            place(needed, seen + (name,))
        order.append(name)
    for name in depends:
        place(name)
    return [name + ".ko" for name in order]


def missing_compiler(release, compiler):
    """Why a kernel built with `compiler`, which is not installed, gets no
    OpenZFS: it does not apply where this machine's Debian has no such
    compiler (Debian 12 has no gcc-10 and no gcc-14)."""
    policy = subprocess.run(["apt-cache", "policy", compiler], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL).stdout
    candidate = re.search(r"Candidate: (\S+)", policy)
    if not candidate or candidate.group(1) == "(none)":
        return (f"{NOT_APPLICABLE}{release} is built with {compiler}, which this machine's "
                "Debian does not have")
    return f"{release} is built with {compiler}, which is not installed here (apt-get install)"


def row_name(version, release):
    """How the table's rows name OpenZFS `version` on the kernel `release`."""
    kernel = ".".join(release.split(".")[:2])
    return f"OpenZFS {version.split('-')[0]} on Linux {kernel}"


def measured_rows(version, release):
    """Why OpenZFS `version` on `release` is not built, or None: the table
    has rows only for what a maintainer measured (Debian 12's zfs-dkms on
    its kernel), and another suite's version, built where the machine has
    that kernel's compiler (Debian 13's gcc-14), would fail for want of
    rows rather than for anything the tool does."""
    name = row_name(version, release)
    with open(os.path.join(PROJECT, "doc", "file-systems.md")) as f:
        if f"| {name}," in f.read():
            return None
    return f"{NOT_APPLICABLE}doc/file-systems.md has no rows of {name}, which is not measured"


def built(cache, suite, release, mirror, apt_options, cores, log):
    """The folder of OpenZFS built for the kernel `release` of `suite`:
    its modules in modules/ with their load order, its commands in root/,
    and build.json saying what was built and how long it took. Made when
    the cache has none; the caller holds the cache's lock."""
    top = os.path.join(cache, "openzfs")
    apt, version = fetched(os.path.join(top, suite), suite, mirror, apt_options)
    if not shown(apt, f"linux-headers-{release}"):
        # The kernel's own lists, fetched at another time, may name a newer
        # release than these.
        apt, version = fetched(os.path.join(top, suite), suite, mirror, apt_options, True)
    if not version:
        raise RuntimeError(f"{suite}'s contrib has no zfs-dkms")
    measured = measured_rows(version, release)
    if measured:
        raise RuntimeError(measured)
    folder = os.path.join(top, f"{release}_zfs-{version}")
    if os.path.exists(os.path.join(folder, "build.json")):
        return folder
    making = folder + ".partial"
    shutil.rmtree(making, ignore_errors=True)
    try:
        return made(apt, suite, version, release, folder, making, cores, log)
    finally:
        # What a failed build leaves, some 400 MB: its error says why.
        shutil.rmtree(making, ignore_errors=True)


def made(apt, suite, version, release, folder, making, cores, log):
    """OpenZFS `version` built for `release` in `making`, and moved to
    `folder` once whole."""
    headers = f"linux-headers-{release}"
    needs = field(shown(apt, headers), "Depends")
    common = re.search(r"(linux-headers-[^\s,]+-common)", needs)
    kbuild = re.search(r"(linux-kbuild-[^\s,]+)", needs)
    if not (common and kbuild):
        raise RuntimeError(f"{suite} has no {headers} naming its -common and kbuild packages")
    # The headers name the compiler the kernel was built with, and a module
    # built with another may not load: the kernel's own is needed.
    compiler = re.search(r"linux-compiler-(gcc-\d+)-", needs)
    if compiler and not shutil.which(compiler.group(1)):
        raise RuntimeError(missing_compiler(release, compiler.group(1)))
    theirs = re.findall(rf"([^\s,|]+) \(= {re.escape(version)}\)",
                        field(shown(apt, TOOLS), "Depends"))
    names = [headers, common.group(1), kbuild.group(1)] + [
        f"{name}={version}" for name in ["zfs-dkms", TOOLS] + theirs]
    log(f"OpenZFS {version}: fetching its source, its tools and {headers}")
    debs = downloaded(apt, os.path.join(making, "packages"), names)
    root = os.path.join(making, "root")
    for deb in debs:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    shutil.rmtree(os.path.join(making, "packages"))
    # The commands run with this machine's own C library and the rest of
    # theirs (libtirpc, libssl, libudev...), in the guest as here.
    for name in COMMANDS:
        said = subprocess.run(["ldd", os.path.join(root, "sbin", name)],
                              env={"LD_LIBRARY_PATH": libraries(making)}, capture_output=True,
                              text=True).stdout
        missing = re.findall(r"^\s*(\S+) => not found", said, re.MULTILINE)
        if missing:
            raise RuntimeError(f"{name} {version} needs {', '.join(missing)}, not installed "
                               "here")
    # The headers' Makefile includes its -common by its installed path.
    obj = os.path.join(root, "usr", "src", headers)
    with open(os.path.join(obj, "Makefile")) as f:
        text = f.read()
    with open(os.path.join(obj, "Makefile"), "w") as f:
        f.write(text.replace("include /usr/src/", f"include {root}/usr/src/"))
    source = os.path.join(root, "usr", "src", common.group(1))
    zfs_source = os.path.join(root, "usr", "src", "zfs-" + version.split("-")[0])
    work = os.path.join(making, "build")
    shutil.copytree(zfs_source, work, symlinks=True)
    log(f"OpenZFS {version}: building its modules for {release} on {cores} cores")
    took = {}
    for step, command in [
            ("configure", ["./configure", "--with-config=kernel", f"--with-linux={source}",
                           f"--with-linux-obj={obj}"]),
            ("make", ["make", "-C", "module", f"-j{cores}"])]:
        started = time.monotonic()
        done = subprocess.run(command, cwd=work, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
        took[step] = round(time.monotonic() - started, 1)
        if done.returncode != 0:
            said = (done.stdout + done.stderr).strip().splitlines()
            error = next((line for line in said if "error" in line), said[-1] if said else "")
            raise RuntimeError(f"OpenZFS {version} for {release}: {step} failed with status "
                               f"{done.returncode}: {error.strip()}\n" + "\n".join(said[-30:]))
    modules = os.path.join(making, "modules")
    os.makedirs(modules)
    for at, _, files in os.walk(os.path.join(work, "module")):
        for name in files:
            if name.endswith(".ko"):
                # As dkms installs them: without their debugging sections,
                # a tenth of the size.
                subprocess.run(["strip", "--strip-debug", "-o", os.path.join(modules, name),
                                os.path.join(at, name)], check=True)
    order = load_order(modules)
    # Only the modules and the commands stay: the headers and the build
    # take some 400 MB.
    shutil.rmtree(work)
    shutil.rmtree(os.path.join(root, "usr", "src"))
    shutil.rmtree(os.path.join(root, "usr", "lib", kbuild.group(1)), ignore_errors=True)
    with open(os.path.join(making, "build.json"), "w") as f:
        json.dump({"version": version, "release": release, "order": order, "cores": cores,
                   "seconds": took}, f)
    os.rename(making, folder)
    log(f"OpenZFS {version} for {release}: configured in {took['configure']} s, "
        f"built in {took['make']} s")
    return folder


def described(folder):
    with open(os.path.join(folder, "build.json")) as f:
        return json.load(f)


def load(folder):
    """Inserts the build's modules, in order, where the zfs module is not
    loaded yet: transaction groups then commit only when asked."""
    if os.path.exists("/sys/module/zfs"):
        return
    for name in described(folder)["order"]:
        parameters = [f"zfs_txg_timeout={TXG_TIMEOUT}"] if name == "zfs.ko" else []
        done = subprocess.run(["insmod", os.path.join(folder, "modules", name), *parameters],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"insmod {name}: {done.stderr.strip()}")


def libraries(folder):
    return os.path.join(folder, "root", "lib", "x86_64-linux-gnu")


def commands(folder):
    """The build's zpool and zfs, each as the words that run it, with the
    build's own libraries: the machine's commands of those names are
    zfs-fuse's, and its libraries of those names, if any, another
    version's."""
    return {name: ["env", f"LD_LIBRARY_PATH={libraries(folder)}",
                   os.path.join(folder, "root", "sbin", name)] for name in COMMANDS}


def release_name(folder):
    """How the table's rows name this build and the kernel it runs on."""
    build = described(folder)
    return row_name(build["version"], build["release"])


@asks_the_kernel
class OpenZfs(unittest.TestCase):
    """The OpenZFS rows of doc/file-systems.md, made in this guest by
    tools/file-systems and checked against what the table says."""

    def test_the_table_rows(self):
        import harness
        folder = os.environ.get(BUILD_VARIABLE)
        if not folder:
            # tools/kernels hands a guest one or the other; a run that is no
            # such guest has no kernel that could load the modules.
            why = os.environ.get(UNBUILT_VARIABLE) or (
                f"{NOT_APPLICABLE}OpenZFS runs only in a guest of tools/kernels, "
                "which builds it for the guest's kernel")
            if why.startswith(NOT_APPLICABLE):
                self.skipTest(why)
            harness.skip_or_fail(why)
        tool = os.fsdecode(harness.TOOL)
        done = subprocess.run(
            [sys.executable, os.path.join(PROJECT, "tools", "file-systems"),
             "--check", os.path.join(PROJECT, "doc", "file-systems.md"), "--openzfs", folder,
             "--", tool], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        print(done.stdout + done.stderr, file=sys.stderr)
