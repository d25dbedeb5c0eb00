"""What the tests of the show layer (the tour, the trace, the page) share:
a TestCase whose checks go on after a failure, the settings they read
from the environment (ctest's registrations set them), how a module's
tests are run (a run whose tests were all skipped ends with ctest's skip
status, 77), and what a run may leave behind, as they look for it: the
processes started for it carry the private TMPDIR that the test gives it.

The show package comes from PYTHONPATH (the checkout), this module from
the tests' own directory (Python puts a script's directory on its path)."""

import os
import sys
import unittest
from pathlib import Path

# The status that ctest reads as a skip (SKIP_RETURN_CODE).
SKIPPED = 77


def setting(name, default=None):
    """The environment variable name (SUITE_SOURCE_DIR, SUITE_BIN, ...),
    or default; a missing one stops the test with a message saying so."""
    value = os.environ.get(name) or default
    if value is None:
        raise RuntimeError(f"{name} is not set: see the docstring of {Path(sys.argv[0]).name} for the command")
    return value


def source_dir():
    """The suite's source tree: SUITE_SOURCE_DIR, or the checkout that
    holds these tests."""
    return setting("SUITE_SOURCE_DIR", str(Path(__file__).resolve().parent.parent))


def user_env():
    """This environment as a user's shell has it for the suite's scripts:
    without the PYTHONPATH that gives the tests the show layer (a script
    finds its own)."""
    return {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}


class ShowTest(unittest.TestCase):
    """A test whose checks note a failure and go on, so that one run shows
    them all: each failed check is a subtest of its own."""

    def setUp(self):
        self.soft_failed = False

    def soft_fail(self, text):
        """Notes a failure and goes on."""
        self.soft_failed = True
        print("FAIL: " + text, flush=True)
        with self.subTest(text.split("\n")[0][:70]):
            self.fail(text)


def main():
    """Runs the module's tests (unittest's command line: a test by name,
    -k PATTERN); ends with 77 where every test that ran was skipped, 5
    where none was selected, 1 on a failure."""
    result = unittest.main(module="__main__", exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped and result.testsRun <= len(result.skipped):
        sys.exit(SKIPPED)
    sys.exit(0 if result.testsRun else 5)


def processes_with(tmp):
    """The processes whose environment holds TMPDIR=tmp."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if f"TMPDIR={tmp}".encode() in Path(f"/proc/{entry}/environ").read_bytes().split(b"\0"):
                    found.append(entry)
            except OSError:
                pass
    return found
