"""What a case says of itself, apart from harness.py, which reads the
cases' command line when it is imported: so that a module that the host's
side of tools/kernels imports too (openzfs.py) can say it."""

# A case that cannot apply to the platform under test says so first in its
# reason, and tools/summary.py leaves it out of the skips: only a case that
# could have run here and did not is one.
NOT_APPLICABLE = "does not apply: "


def asks_the_kernel(case):
    """Marks a class of cases, or a case, whose answer is the kernel's:
    tools/kernels runs each on other kernels (its CASES, which its own
    test compares with these marks)."""
    return case
