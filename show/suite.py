"""Facts about the suite that the whole show layer shares: where the
checkout and its builds are, and how to tell an i386 program from another
file. Which programs there are: show/programs.py."""

import os
from pathlib import Path

# The checkout this show layer belongs to.
TOP = Path(__file__).resolve().parent.parent



def build_dir(preset):
    """The build tree of a preset (SUITE_BUILD_TAG in front, as the
    presets put it)."""
    return TOP / "build" / (os.environ.get("SUITE_BUILD_TAG", "") + preset)


def bin_dir(preset):
    return build_dir(preset) / "bin"


def is_i386(path):
    """True when path is a 32-bit little-endian x86 ELF file."""
    try:
        with open(path, "rb") as f:
            head = f.read(20)
    except OSError:
        return False
    # The ELF magic, ELFCLASS32, ELFDATA2LSB, and e_machine EM_386 (3).
    return len(head) == 20 and head[:6] == b"\x7fELF\x01\x01" and head[18:20] == b"\x03\x00"


def say(tool, text):
    """One line on standard error, in the name of a tool of the suite."""
    import sys
    print(f"{tool}: {text}", file=sys.stderr, flush=True)
