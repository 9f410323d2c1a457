#!/usr/bin/env python3
"""The summary of tools/test-all's presets, as CTest's logs of their runs
show them: a line for each preset, whether it passed, the tests that
failed and the cases of each that failed; then a line for each reason a
case was skipped for, once, with the presets it was skipped in and the
cases, a case skipped in only some of them followed by those in
brackets. Every line names the presets it is about, for grep.

    summary.py PRESET passed|FAILED TESTING_FOLDER [PRESET ...]
    summary.py --kernels passed|FAILED OUTPUT [OUTPUT ...]

With --kernels, the line of the kernels lane instead, from what
tools/kernels printed (OUTPUT, one file for each of its runs): each
kernel's line, which kernel_line() makes there, joined.

A case is skipped only when no test of the preset ran it: the end-to-end
script runs in more than one test, and a case it skips under a capped
address space has still run in the uncapped one. A case whose skip reason
begins "does not apply: " cannot run on this platform or this build (a
Windows case on Linux, a package this build does not make), and is no skip
at all."""

import ast
import collections
import os
import re
import sys

NOT_APPLICABLE = "does not apply: "

# CTest's log opens each test's part with "3/12 Testing: NAME" and names the
# command on a line of its own, every word in double quotes.
TESTING = re.compile(r"^\d+/\d+ Testing: (.+)$")
COMMAND = re.compile(r'^Command: (.*)$')
# unittest, run verbosely, opens a case with "test_name (module.Class.test_name)",
# a subtest with the same, indented and followed by its parameters, and a
# class whose setUpClass skipped with "setUpClass (module.Class)". The
# outcome follows " ... ": on the same line, on the next after the first
# line of the case's docstring, or on a line of its own after what the case
# wrote meanwhile.
CASE = re.compile(r"^(\s*)(\w+) \(\w+\.([\w.]+)\)( \(.*?\))?(?: \.\.\. (.*))?$")
OUTCOME = re.compile(r"^.*? \.\.\. (.*)$")
RESULT = re.compile(r"^(?:ok|FAIL|ERROR|expected failure|unexpected success|skipped .*)$")
# unittest's account of each failure, after the run: "FAIL: test_name
# (module.Class.test_name)", a subtest's parameters after it, or "ERROR:
# setUpClass (module.Class)", which is told as Class.setUpClass.
FAILURE = re.compile(r"^(?:FAIL|ERROR|UNEXPECTED SUCCESS): (\w+) \(\w+\.([\w.]+)\)")


def skip_reason(outcome):
    """The reason of a skip, or None for any other outcome."""
    if not outcome.startswith("skipped "):
        return None
    quoted = outcome[len("skipped "):]
    try:
        return str(ast.literal_eval(quoted))
    except (ValueError, SyntaxError):
        return quoted


class Part:
    """What one test's part of the log says: the cases that ran, and those
    skipped, each with its reason."""

    def __init__(self, test):
        self.test = test
        self.script = test
        self.ran = set()
        self.skipped = {}
        self.failed = []


# Scripts that run another's cases: the end-to-end run as a user other
# than root skips what needs root, which the run as root runs.
SAME_CASES = {"as_a_user.py": "end_to_end.py"}


def script_of(command, test):
    """The Python script whose cases a test runs; the test's own name for
    any other command."""
    for word in re.findall(r'"([^"]*)"', command):
        if word.endswith(".py"):
            return SAME_CASES.get(os.path.basename(word), os.path.basename(word))
    return test


def read_parts(log):
    parts = []
    part = None
    # The case whose outcome is still to come, and whether its docstring's
    # line is.
    case = None
    docstring = False
    for line in log:
        testing = TESTING.match(line)
        if testing:
            part = Part(testing.group(1))
            parts.append(part)
            case = None
            continue
        if part is None:
            continue
        failure = FAILURE.match(line)
        if failure:
            method, name = failure.groups()
            name = name if name.endswith("." + method) else f"{name}.{method}"
            if name not in part.failed:
                part.failed.append(name)
            case = None
            continue
        command = COMMAND.match(line)
        if command and not part.ran and not part.skipped:
            part.script = script_of(command.group(1), part.script)
            continue
        opened = CASE.match(line)
        if opened:
            indent, method, name, parameters, outcome = opened.groups()
            case = name + parameters if indent and parameters else name
            docstring = outcome is None
            if not docstring:
                case = settle(part, case, outcome)
            continue
        if case is None:
            continue
        if docstring:
            docstring = False
            outcome = OUTCOME.match(line)
            if outcome:
                case = settle(part, case, outcome.group(1))
                continue
        if RESULT.match(line):
            case = settle(part, case, line)
    return parts


def settle(part, case, outcome):
    """Records the case's outcome; returns the case while it is still open."""
    reason = skip_reason(outcome)
    if reason is not None:
        part.skipped[case] = reason
        return None
    # A subtest reports only when it did not pass, and then the case it
    # belongs to has run. A case that wrote something before its outcome
    # counts as run here too; should the outcome be a skip, the skip counts,
    # for a test that skipped a case is never where it ran.
    part.ran.add(case.split(" ", 1)[0])
    return None if RESULT.match(outcome) else case


def ran_elsewhere(key, parts, script):
    """Whether a test of this script ran the case: the case itself, a case of
    the class for a skipped class, the subtest's case for a subtest, where
    that test did not skip it."""
    case = key.split(" ", 1)[0]
    for part in parts:
        if part.script != script or key in part.skipped:
            continue
        if case in part.ran:
            return True
        if "." not in case and any(c.split(".", 1)[0] == case for c in part.ran):
            return True
    return False


def skips(parts):
    """reason -> cases skipped for it, in no test of the preset run."""
    found = collections.defaultdict(set)
    for part in parts:
        for key, reason in part.skipped.items():
            if reason.startswith(NOT_APPLICABLE):
                continue
            if not ran_elsewhere(key, parts, part.script):
                found[reason].add(key)
    return found


def kernel_line(release, output, left_out):
    """tools/kernels's line for a kernel, from what the end-to-end runner
    printed in its guest (`output`, its lines) and the cases left out of
    its run, each with why: the counts, the failed cases and each skip's
    reason; and how many failed."""
    part = read_parts([f"1/1 Testing: {release}"] + output)[0]
    # A kernel's line names a class whose setUpClass failed by the class.
    failed = {found.group(2) for line in output if (found := FAILURE.match(line))}
    reasons = collections.defaultdict(set)
    for key, reason in list(part.skipped.items()) + list(left_out.items()):
        reasons[reason].add(key)
    skipped = {key.split(" ", 1)[0] for keys in reasons.values() for key in keys}
    line = [f"{release}: {len(part.ran - failed)} passed, {len(failed)} failed, "
            f"{len(skipped - part.ran - failed)} skipped"]
    if failed:
        line.append("failed: " + ", ".join(sorted(failed)))
    for reason, keys in sorted(reasons.items()):
        line.append(f"skipped ({reason}): " + ", ".join(sorted(keys)))
    return "; ".join(line), len(failed)


# tools/kernels's line for a kernel: its cases' counts and skips, or why it
# has none.
KERNEL = re.compile(r"^\S+: (?:\d+ passed, \d+ failed, \d+ skipped|FAILED, ).*$")
SKIPPED = re.compile(r"^tools/kernels: skipped: (.*)$")


def kernels(result, *outputs):
    """The lane's line, from what each run of tools/kernels printed, each in
    a file of its own (CI runs two)."""
    lines, whys = [], []
    for output in outputs:
        with open(output, errors="replace") as f:
            said = f.read().splitlines()
        whys += [SKIPPED.match(line).group(1) for line in said if SKIPPED.match(line)]
        # A run's kernels' lines come last, after what failed cases said,
        # which could hold a line of the same shape.
        ended = []
        while said and KERNEL.match(said[-1]):
            ended.insert(0, said.pop())
        lines += ended
    if result == "skipped":
        return "kernels: skipped" + (f" ({whys[0]})" if whys else "")
    if not lines:
        return f"kernels: {result}, before any kernel booted (see its output)"
    return "; ".join([f"kernels: {result}"] + lines)


def preset_run(preset, result, testing):
    """A preset's line, and its skips: reason -> cases."""
    temporary = os.path.join(testing, "Temporary")
    try:
        with open(os.path.join(temporary, "LastTest.log"), errors="replace") as f:
            log = f.read().splitlines()
    except FileNotFoundError:
        return f"{preset}: {result}, before any test ran (see its configure or build step)", {}
    failed = []
    try:
        with open(os.path.join(temporary, "LastTestsFailed.log")) as f:
            failed = [line.strip().split(":", 1)[-1] for line in f if line.strip()]
    except FileNotFoundError:
        pass
    parts = read_parts(log)
    line = f"{preset}: {result}"
    if failed:
        cases = {part.test: part.failed for part in parts}
        line += "; failed: " + ", ".join(
            test + (f" ({', '.join(cases[test])})" if cases.get(test) else "")
            for test in failed)
    return line, skips(parts)


def summary(runs):
    """The summary's lines for `runs`, each (preset, result, testing)."""
    lines = []
    # reason -> case -> the presets that skipped it for that reason.
    skipped = collections.defaultdict(lambda: collections.defaultdict(list))
    order = [preset for preset, _, _ in runs]
    for preset, result, testing in runs:
        line, found = preset_run(preset, result, testing)
        lines.append(line)
        for reason, cases in found.items():
            for case in cases:
                skipped[reason][case].append(preset)
    for reason, cases in sorted(skipped.items()):
        presets = [p for p in order if any(p in each for each in cases.values())]
        listed = [case if cases[case] == presets else f"{case} [{', '.join(cases[case])}]"
                  for case in sorted(cases)]
        lines.append(f"skipped in {', '.join(presets)} ({reason}): " + ", ".join(listed))
    return lines


def main():
    if sys.argv[1] == "--kernels":
        print(kernels(*sys.argv[2:]))
        return
    words = sys.argv[1:]
    if not words or len(words) % 3:
        sys.exit(__doc__)
    print("\n".join(summary([tuple(words[i:i + 3]) for i in range(0, len(words), 3)])))


if __name__ == "__main__":
    main()
