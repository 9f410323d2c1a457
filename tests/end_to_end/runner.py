#!/usr/bin/env python3
"""The runner, run as a developer runs it: a case by its name with the tool
given by a path relative to where it is run, and every module that defines
cases in the run. That a run whose cases fail ends in failure is a test of
ctest's own, end_to_end_fails_as_its_cases_do, which no status of this
run's could show."""

import ast
import os
import subprocess
import sys
import unittest

from harness import *
import progress
import end_to_end


@posix_only("the runner, run natively")
@natively_only
@in_the_uncapped_run
class Runner(Case):

    def runner(self, tool, names, cwd):
        """Runs the runner's cases `names` on `tool`, in `cwd`: its status
        and what it said."""
        done = progress.run([sys.executable, RUNNER, "--tool", tool] + names, cwd=cwd,
                            stdin=subprocess.DEVNULL, capture_output=True)
        return done.returncode, done.stderr.decode(errors="replace")

    def test_a_case_by_name_with_a_relative_tool(self):
        """As doc/contributing.md shows it, the tool named from the folder
        the runner starts in, while the cases run in a folder of their own."""
        build = os.path.dirname(os.path.dirname(TOOL))
        status, said = self.runner(os.path.relpath(TOOL, build), ["Report.test_sizes"], build)
        self.assertEqual(status, 0, said[-2000:])
        self.assertRegex(said, r"\nRan 1 test in .*\n\nOK\n")

    def test_every_module_with_cases_is_in_the_run(self):
        """A module left out of the run's subjects would have its cases run
        by no test."""
        defining = set()
        for name in sorted(os.listdir(HERE)):
            if not name.endswith(".py"):
                continue
            with open(os.path.join(HERE, name)) as source:
                tree = ast.parse(source.read())
            if any(isinstance(node, ast.ClassDef) and
                   any(isinstance(item, ast.FunctionDef) and item.name.startswith("test")
                       for item in node.body) for node in ast.walk(tree)):
                defining.add(name[:-len(".py")])
        self.assertIn("reports", defining)
        self.assertEqual(sorted(defining - set(end_to_end.SUBJECTS)), [])


if __name__ == "__main__":
    main()
