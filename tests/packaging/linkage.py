#!/usr/bin/env python3
"""What the tool is built for and needs at run time, since start-up cost is its
performance: the static build nothing at all, no interpreter and no library,
and the glibc build the C library alone. Both are position-independent, so
that address-space randomisation applies to them, except the static build
against glibc's libc.a (riscv64): that library has no start file for a static
PIE, so it is a static executable at a fixed address."""

import argparse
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
    parser.add_argument("tool")
    options = parser.parse_args()

    header = readelf("-h", options.tool)
    kind = field(header, "Type").split()[0]
    machine = (field(header, "Machine"), field(header, "Class"),
               field(header, "Data").split()[-2])
    program = readelf("-l", options.tool)
    interpreter = "INTERP" in program.split()
    needed = [line.split("[", 1)[1].rstrip("]")
              for line in readelf("-d", options.tool).splitlines() if "(NEEDED)" in line]
    print(f"{machine}, type {kind}, interpreter {interpreter}, NEEDED {needed}")

    if options.static or options.static_exec:
        wanted = kind == ("DYN" if options.static else "EXEC") and not interpreter and needed == []
    else:
        wanted = kind == "DYN" and interpreter and needed == options.needs
    sys.exit(0 if wanted and machine == MACHINES[options.machine] else 1)


if __name__ == "__main__":
    main()
