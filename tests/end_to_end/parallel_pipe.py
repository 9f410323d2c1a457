#!/usr/bin/env python3
"""Many copies of the tool at once, writing into one pipe, as `xargs -P`
runs them: every report must come out whole, never cut into by another's.

Each file's name tells its size, so a report that another run's lines cut
into, or that lost or gained a line, is seen at once."""

import argparse
import collections
import fcntl
import os
import random
import subprocess
import sys
import tempfile
import time

import progress

COPIES = 16
ROUNDS = 40


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", required=True, help="the built Quindare")
    parser.add_argument("--emulator", action="append", default=[], metavar="WORD",
                        help="a word of the command that runs a build for another machine")
    options = parser.parse_args()
    tool = os.path.abspath(options.tool)
    with tempfile.TemporaryDirectory(prefix="quindare-parallel-") as work:
        expected = {}
        for i in range(48):
            # Paths of many lengths, the longest near a whole page of report.
            folder = "/".join(["d" * 199] * (i // 3))
            name = os.path.join(folder, f"{i:02d}-" + "n" * (i * 5))
            size = i * 37
            os.makedirs(os.path.join(work, folder), exist_ok=True)
            with open(os.path.join(work, name), "wb") as f:
                f.write(b"x" * size)
            expected[name] = (f"filename is {name}\nGetFileSize={size}\n"
                              f"GetCompressedFileSize={size}\n").encode()
        for i in range(8):
            name = f"missing-{i}-" + "m" * (i * 30)
            expected[name] = (f"filename is {name}\nFILEHandle Error\n"
                              f"usage: {tool} <<file>>\n\n").encode()
        runs = list(expected) * ROUNDS
        random.Random(20261220).shuffle(runs)

        # A pipe of one page, the least Linux allows: it is full most of
        # the time, so writers wait on it together and a report that went
        # out in pieces would be cut into.
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
        with tempfile.TemporaryFile() as names, tempfile.TemporaryFile() as errors:
            names.write(b"".join(n.encode() + b"\0" for n in runs))
            names.seek(0)
            xargs = subprocess.Popen(["xargs", "-0", "-n", "1", "-P", str(COPIES)] + options.emulator + [tool],
                                     stdin=names, stdout=write_end, stderr=errors, cwd=work)
            os.close(write_end)
            # A slow reader, so that the pipe stays full.
            chunks = []
            while chunk := os.read(read_end, 4096):
                chunks.append(chunk)
                time.sleep(0.0005)
            os.close(read_end)
            output = b"".join(chunks)
            status = progress.wait(xargs, "xargs and its runs of the tool")
            errors.seek(0)
            complaints = errors.read()

    # xargs says 123 when some run ended in 1 to 125: the missing files' 2.
    problems = [] if status == 123 and complaints == b"" else \
        [f"xargs ended {status}: {complaints[:200]!r}"]
    seen = collections.Counter()
    position = 0
    while position < len(output) and len(problems) < 5:
        line_end = output.find(b"\n", position)
        first = output[position:line_end if line_end >= 0 else len(output)]
        name = first.decode(errors="replace").removeprefix("filename is ")
        report = expected.get(name)
        if report is None or not output.startswith(report, position):
            problems.append(f"at byte {position}: {output[position:position + 120]!r}")
            break
        seen[name] += 1
        position += len(report)
    if not problems and seen != collections.Counter(runs):
        problems.append("reports missing or doubled")
    print(f"{len(runs)} runs, {COPIES} at a time, {len(output)} bytes, "
          f"{sum(seen.values())} whole reports")
    for problem in problems:
        print(problem)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
