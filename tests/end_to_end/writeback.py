"""A run's own writeback, and data looked at before any writeback.

A global sync writes back every file system of the machine, and so the
dirty data of every other run on it: a run that waits for data of its own
to be on disk asks syncfs for the one file system that holds it. Python
3.11's os has no syncfs, so it is called through the C library.

Data looked at before writeback can still be written back by someone else
meanwhile: by the kernel's flusher, after 30 s, or by a sync of another
program on the machine, at any moment. FIEMAP, which writes nothing back,
tells whether every extent of a file is still delayed
(FIEMAP_EXTENT_DELALLOC), and writeback goes one way: a file delayed before
a look and after it was delayed throughout. A look that writeback came into
is tried again on a fresh file, a bounded number of times.

Set to a number of seconds, QUINDAREL_SYNC_EVERY starts, for the length of
such a look and its tries, a process that calls sync() at that interval:
the interference that a machine's other programs can bring, brought on
purpose, to measure how often it wins. It is off by default, since that
process writes back every other run's data too.
"""

import contextlib
import ctypes
import fcntl
import os
import signal
import struct
import subprocess
import sys

FS_IOC_FIEMAP = 0xC020660B
FIEMAP_EXTENT_DELALLOC = 0x4
SYNC_EVERY = "QUINDAREL_SYNC_EVERY"
# Beside a sync() every 10 ms, writeback from outside won 24 of 34 tries
# of the end-to-end case under qemu-user, its slowest build (measured): at
# that rate it wins all 30 about once in 35,000 runs.
TRIES = 30


def write_back(path):
    """Writes back the file system that `path`, a file or a folder of the
    caller's own, lies on, and no other: syncfs on a descriptor of it (an
    O_PATH one would not do: syncfs takes only a real open)."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        if ctypes.CDLL(None, use_errno=True).syncfs(descriptor) != 0:
            raise OSError(ctypes.get_errno(), "syncfs " + os.fsdecode(path))
    finally:
        os.close(descriptor)


def extent_flags(path, most=64):
    """The flags of each of the file's first `most` extents, as FIEMAP
    reports them without syncing the file first."""
    extent = 56  # struct fiemap_extent
    request = bytearray(struct.pack("=QQIIII", 0, (1 << 64) - 1, 0, 0, most, 0) +
                        bytes(extent * most))
    descriptor = os.open(path, os.O_RDONLY)
    try:
        fcntl.ioctl(descriptor, FS_IOC_FIEMAP, request)
    finally:
        os.close(descriptor)
    mapped = struct.unpack_from("=I", request, 20)[0]
    return [struct.unpack_from("=I", request, 32 + extent * i + 40)[0] for i in range(mapped)]


def all_delayed(path):
    """Whether every byte of the file still waits for writeback: no extent
    but delayed ones."""
    flags = extent_flags(path)
    return bool(flags) and all(each & FIEMAP_EXTENT_DELALLOC for each in flags)


def none_delayed(path):
    return not any(flags & FIEMAP_EXTENT_DELALLOC for flags in extent_flags(path))


# The process that QUINDAREL_SYNC_EVERY starts: it ends with its parent.
SYNC_LOOP = """\
import ctypes, signal, sys, time
libc = ctypes.CDLL(None)
libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
every = float(sys.argv[1])
while True:
    libc.sync()
    time.sleep(every)
"""


@contextlib.contextmanager
def outside_writeback():
    """For its length, a process that calls sync() every QUINDAREL_SYNC_EVERY
    seconds, where that is set; nothing otherwise."""
    every = os.environ.get(SYNC_EVERY)
    if not every:
        yield
        return
    loop = subprocess.Popen([sys.executable, "-c", SYNC_LOOP, every], stdin=subprocess.DEVNULL)
    try:
        yield
    finally:
        loop.send_signal(signal.SIGKILL)
        loop.wait()


def before_writeback(write, look, tries=TRIES):
    """look(path) on a file that write(attempt) makes afresh for each try,
    and whose data waited for writeback from before the look to after it:
    (what look returned, the path, how many tries writeback from outside
    won, which goes to standard error too), or an AssertionError saying
    that it won them all."""
    early = during = 0
    with outside_writeback():
        for attempt in range(tries):
            path = write(attempt)
            if not all_delayed(path):
                early += 1
                continue
            seen = look(path)
            if all_delayed(path):
                if attempt:
                    # The measure of how often it wins, for whoever reads the log.
                    print(f"writeback from outside won {attempt} of {attempt + 1} tries "
                          f"({early} before the look, {during} while it ran)",
                          file=sys.stderr, flush=True)
                return seen, path, attempt
            during += 1
    every = os.environ.get(SYNC_EVERY)
    raise AssertionError(
        f"writeback from outside this run won every one of {tries} tries, each on a fresh "
        f"file: {early} were written back before the look, {during} while it ran"
        + (f" (beside a sync() every {every} s, {SYNC_EVERY})" if every else
           ": something on the machine writes back without a pause"))
