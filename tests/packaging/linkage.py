#!/usr/bin/env python3
"""What the tool is built for and needs at run time, since start-up cost is its
performance: the static build nothing at all, no interpreter and no library,
and the glibc build the C library alone. Both are position-independent, so
that address-space randomisation applies to them, except the static build
against glibc's libc.a (riscv64): that library has no start file for a static
PIE, so it is a static executable at a fixed address.

A build for a distribution's package takes its hardening flags from
dpkg-buildflags: given --dpkg-buildflags, every flag it gives is on the
command lines that built the tool, and the binary shows what the linker's
flags ask for, every symbol bound at start (BIND_NOW) and the relocated data
read-only after it (GNU_RELRO)."""

import argparse
import os
import shlex
import subprocess
import sys


def readelf(option, path):
    return subprocess.run(["readelf", option, path], capture_output=True, text=True,
                          check=True).stdout


# readelf's names for each machine, as `uname -m` names it, and its byte order.
MACHINES = {
    "x86_64": ("Advanced Micro Devices X86-64", "ELF64", "little"),
    "aarch64": ("AArch64", "ELF64", "little"),
    "armv7l": ("ARM", "ELF32", "little"),
    "i686": ("Intel 80386", "ELF32", "little"),
    "ppc64le": ("PowerPC64", "ELF64", "little"),
    "s390x": ("IBM S/390", "ELF64", "big"),
    "riscv64": ("RISC-V", "ELF64", "little"),
}


def field(header, name):
    return next(line.split(":", 1)[1].strip() for line in header.splitlines()
                if line.strip().startswith(name + ":"))


def distribution_flags(options):
    """What dpkg-buildflags gives for the compiler and the linker, as it gives
    them for the build's source folder and machine, less what the packager
    gave instead."""
    env = dict(os.environ, DEB_BUILD_MAINT_OPTIONS=options.options)
    if options.host_arch:
        env["DEB_HOST_ARCH"] = options.host_arch

    def get(flag):
        return subprocess.run([options.dpkg_buildflags, "--get", flag], cwd=options.source,
                              env=env, capture_output=True, text=True, check=True).stdout.split()
    given = options.packager_gave or []
    compile_flags = [] if "CXXFLAGS" in given else get("CPPFLAGS") + get("CXXFLAGS")
    link_flags = [] if "LDFLAGS" in given else get("LDFLAGS")
    return compile_flags, link_flags


def missing_flags(options, tool):
    """The flags from dpkg-buildflags that a command building the tool lacks:
    one line for each such command, and the linker flags expected."""
    compile_flags, link_flags = distribution_flags(options)
    commands = subprocess.run([options.ninja, "-C", options.build, "-t", "commands",
                               os.path.basename(tool)],
                              capture_output=True, text=True, check=True).stdout.splitlines()
    compiles = [shlex.split(line) for line in commands if " -c " in line]
    # The tool's link is the last command that makes it.
    link = shlex.split(commands[-1]) if commands else []
    problems = [] if compiles else ["no compile command found"]
    for words in compiles:
        lacking = [flag for flag in compile_flags if flag not in words]
        if lacking:
            problems.append(f"compile of {words[-1]} lacks {lacking}")
    lacking = [flag for flag in link_flags if flag not in link]
    if lacking:
        problems.append(f"link lacks {lacking}")
    return problems, link_flags


def hardening_problems(tool, link_flags, dynamic, program):
    """What the binary lacks of what the linker flags ask for."""
    problems = []
    if "-Wl,-z,now" in link_flags:
        bound = [line for line in dynamic.splitlines()
                 if "(FLAGS)" in line and "BIND_NOW" in line.split()
                 or "(FLAGS_1)" in line and "NOW" in line.split()]
        if not bound:
            problems.append(f"{tool} does not bind every symbol at start (no BIND_NOW)")
    if "-Wl,-z,relro" in link_flags and "GNU_RELRO" not in program.split():
        problems.append(f"{tool} has no GNU_RELRO segment")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    form = parser.add_mutually_exclusive_group(required=True)
    form.add_argument("--static", action="store_true", help="a static PIE: needs nothing")
    form.add_argument("--static-exec", action="store_true",
                      help="a static executable at a fixed address: needs nothing")
    form.add_argument("--needs", action="append", metavar="LIBRARY",
                      help="a library it needs; given once for each, it needs exactly these")
    parser.add_argument("--machine", required=True, choices=MACHINES,
                        help="the machine it is for, as uname -m names it")
    flags = parser.add_argument_group("a distribution's flags")
    flags.add_argument("--dpkg-buildflags", metavar="PROGRAM",
                       help="check that the build took every flag this gives")
    flags.add_argument("--options", default="hardening=+all",
                       help="DEB_BUILD_MAINT_OPTIONS as the build had them")
    flags.add_argument("--host-arch", help="DEB_HOST_ARCH, for a build for another machine")
    flags.add_argument("--packager-gave", action="append", choices=["CXXFLAGS", "LDFLAGS"],
                       help="flags that the packager gave, not dpkg-buildflags")
    flags.add_argument("--source", help="the source folder, where the build ran dpkg-buildflags")
    flags.add_argument("--ninja", help="the build's ninja")
    flags.add_argument("--build", help="the build folder")
    parser.add_argument("tool")
    options = parser.parse_args()

    header = readelf("-h", options.tool)
    kind = field(header, "Type").split()[0]
    machine = (field(header, "Machine"), field(header, "Class"),
               field(header, "Data").split()[-2])
    program = readelf("-l", options.tool)
    interpreter = "INTERP" in program.split()
    dynamic = readelf("-d", options.tool)
    needed = [line.split("[", 1)[1].rstrip("]")
              for line in dynamic.splitlines() if "(NEEDED)" in line]
    print(f"{machine}, type {kind}, interpreter {interpreter}, NEEDED {needed}")
    problems = []
    if options.dpkg_buildflags:
        problems, link_flags = missing_flags(options, options.tool)
        problems += hardening_problems(options.tool, link_flags, dynamic, program)
        print(f"dpkg-buildflags's linker flags {link_flags}")
    for problem in problems:
        print(problem)

    if options.static or options.static_exec:
        wanted = kind == ("DYN" if options.static else "EXEC") and not interpreter and needed == []
    else:
        wanted = kind == "DYN" and interpreter and needed == options.needs
    sys.exit(0 if wanted and machine == MACHINES[options.machine] and not problems else 1)


if __name__ == "__main__":
    main()
