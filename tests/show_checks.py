"""What the tests of the show layer (the tour, the trace, the page) share:
their list of failures, and what a run may leave behind, as they look for
it: the processes started for it carry the private TMPDIR that the test
gives it."""

import os
from pathlib import Path

failures = []


def fail(text):
    """Notes a failure and goes on, so that one run shows them all."""
    failures.append(text)
    print("FAIL: " + text, flush=True)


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
