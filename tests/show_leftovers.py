"""What a run of the show layer may leave behind, as the tests of the tour
and of the trace look for it: the processes started for it carry the
private TMPDIR that the test gives it."""

import os
from pathlib import Path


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
