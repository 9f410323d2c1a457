#!/usr/bin/env python3
"""Quindare run as a calling script runs it, on files made here: every
subject's cases, as ctest runs them.

    end_to_end.py --tool BUILD/Quindare [OPTIONS] [NAME ...] [-k PATTERN]

A NAME is a module, a class or a case, as unittest takes it
(Report.test_sizes, paths.PosixPaths, volumes); -k runs the cases whose
names hold PATTERN. A module also runs alone, with the same options:
reports.py --tool BUILD/Quindare. harness.py says what the options are.
"""

import importlib
import unittest

import harness

# One module for each subject; each case is known here by its class's name,
# as unittest finds it in the module it runs.
SUBJECTS = ["reports", "memory", "one_file", "paths", "access", "open_only", "untouched", "volumes",
            "kernel_volumes", "openzfs", "shares", "clean_up", "sharing", "runner", "windows", "waits"]

def gather(subjects):
    """Each subject's module, and every case class it defines."""
    found = {}
    for subject in subjects:
        module = importlib.import_module(subject)
        found[subject] = module
        found.update((name, value) for name, value in vars(module).items()
                     if isinstance(value, type) and issubclass(value, unittest.TestCase) and
                     value.__module__ == subject)
    return found


globals().update(gather(SUBJECTS))


if __name__ == "__main__":
    harness.main()
