"""Waits that end on no progress, not on a clock.

On a busy machine (load 51 on 15 cores, measured) every step of a run
takes many times its usual length, and a fixed limit stops steps that
work. A step is stopped here only once neither it nor what it waits on
has moved for QUIET seconds: no process of it given the processor or
waiting for it, no CPU time used, no byte read or written, no output.
That is a hang (a FUSE daemon that never answers, a mount held busy),
and the message says what was awaited, for how long in all, and since
when nothing moved.

What bounds a whole run is ctest's limit for each test and CI's own,
90 minutes: QUIET is well inside both, so that a hang still fails the
run with its message, not with CI's.
"""

import os
import signal
import subprocess
import time

QUIET = 120
# How often a wait looks again.
PAUSE = 0.02


def tree(pid):
    """`pid` and every process below it, children before theirs."""
    found, queue = [], [pid]
    while queue:
        parent = queue.pop(0)
        found.append(parent)
        try:
            for task in os.listdir(f"/proc/{parent}/task"):
                with open(f"/proc/{parent}/task/{task}/children") as listed:
                    queue += [int(child) for child in listed.read().split()]
        except OSError:
            continue
    return found


def activity(pids):
    """What changes while any of the processes `pids`, or one below them,
    moves: each one's CPU time and bytes read and written, or a token of
    its own while it is runnable, which a starved process is."""
    seen = []
    for pid in {below for pid in pids for below in tree(pid)}:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if fields[0] == "R":
                return None
            moved = [fields[11], fields[12]]
            try:
                with open(f"/proc/{pid}/io") as f:
                    moved += [line.split()[1] for line in f if line.startswith(("rchar", "wchar"))]
            except OSError:
                pass
            seen.append((pid, *moved))
        except (OSError, IndexError):
            continue
    return sorted(seen)


class NoProgress(AssertionError):
    pass


def watcher(what, pids=(), moved=None, quiet=QUIET):
    """A step to take at each look of a wait: it raises NoProgress, saying
    that `what` was awaited, once nothing has moved for `quiet` s, as
    moved() tells it (None, or a new answer, for progress) or else the
    activity of the processes `pids`."""
    start = time.monotonic()
    state = {"last": start, "before": object()}

    def step():
        now = moved() if moved else activity(pids)
        if now is None or now != state["before"]:
            state.update(before=now, last=time.monotonic())
        elif time.monotonic() - state["last"] > quiet:
            raise NoProgress(f"{what}: nothing moved for {quiet} s, after "
                             f"{time.monotonic() - start:.0f} s of waiting in all")
    return step


def until(done, what, pids=(), moved=None, quiet=QUIET):
    """Waits until done() is true, by progress (watcher): its answer."""
    step = watcher(what, pids, moved, quiet)
    while not (answer := done()):
        step()
        time.sleep(PAUSE)
    return answer


def ended(pid):
    """Whether the process has gone, or is a zombie, its end done."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def stop(process):
    """Kills `process` (a Popen) and every process below it, and waits for
    their ends: a hung step's helpers go with it. One that the kill cannot
    end (held in the kernel) is left once it does nothing more."""
    below = tree(process.pid)[::-1]
    for pid in below:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()
    try:
        until(lambda: all(ended(pid) for pid in below), "the stopped step's processes ending",
              below)
    except NoProgress:
        pass


def wait(process, what, also=(), quiet=QUIET):
    """Waits for `process` (a Popen) to end while it, or one of the
    processes `also` (a daemon it asks), moves; kills it once nothing has
    for `quiet` s, and raises NoProgress: its status otherwise."""
    step = watcher(what, [process.pid, *also], quiet=quiet)
    while True:
        # Back at once when it ends, not at the next look.
        try:
            return process.wait(timeout=PAUSE)
        except subprocess.TimeoutExpired:
            pass
        try:
            step()
        except NoProgress:
            stop(process)
            raise


def run(command, what=None, also=(), check=False, capture_output=False, text=False,
        input=None, quiet=QUIET, **options):
    """subprocess.run, its end awaited by progress (wait) in place of a
    timeout: a CompletedProcess."""
    if capture_output:
        options.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if input is not None:
        options["stdin"] = subprocess.PIPE
    what = what or "the command " + " ".join(os.fsdecode(word) for word in command)
    with subprocess.Popen(command, text=text, **options) as process:
        out = err = None
        if subprocess.PIPE not in (options.get("stdin"), options.get("stdout"),
                                   options.get("stderr")):
            wait(process, what, also, quiet)
        else:
            # communicate() gathers what the process says while the wait
            # watches it, and may be called again after its own timeout.
            step = watcher(what, [process.pid, *also], quiet=quiet)
            while True:
                try:
                    out, err = process.communicate(input, timeout=PAUSE * 5)
                    break
                except subprocess.TimeoutExpired:
                    input = None
                try:
                    step()
                except NoProgress:
                    stop(process)
                    process.communicate()
                    raise
        done = subprocess.CompletedProcess(command, process.returncode, out, err)
    if check:
        done.check_returncode()
    return done
