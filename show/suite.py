"""Facts about the suite that the whole show layer shares: where the
checkout or the installed copy and its builds are, where the show layer
writes what it makes, and how to tell an i386 program from another file.
Which programs there are: show/programs.py.

The show layer runs from a checkout (a clone, its builds in build/) or
from the copy that make install puts in PREFIX/lib/syslab (tools/install.sh,
doc/install.md): the same show/, tools/ and programs.ini, with each build
in a folder named after its preset, the sources of the x86_64 build in
src/, and the fetched libraries in mermaid/ and xterm/. An installed copy
is read-only for the accounts that use it."""

import os
from pathlib import Path

# The checkout, or the installed copy, this show layer belongs to.
TOP = Path(__file__).resolve().parent.parent

# The list of the files that make install put in place (tools/install.sh
# writes it, tools/show.sh looks for it too): an installed copy has it, a
# checkout never.
MANIFEST = "install_manifest.txt"
INSTALLED = (TOP / MANIFEST).is_file()


def build_dir(preset):
    """The build tree of a preset (SUITE_BUILD_TAG in front, as the
    presets put it), or the installed copy's build of that preset."""
    if INSTALLED:
        return TOP / preset
    return TOP / "build" / (os.environ.get("SUITE_BUILD_TAG", "") + preset)


def bin_dir(preset):
    return build_dir(preset) / "bin"


def shown(path):
    """A path as the show layer names it to the user: relative to the
    checkout when it lies in one, else whole."""
    path = Path(path)
    if INSTALLED or not path.is_relative_to(TOP):
        return str(path)
    return str(path.relative_to(TOP))


def shown_bin_dir(preset):
    """bin_dir as a help text names it: build/PRESET/bin in a checkout,
    the installed copy's full path."""
    return str(bin_dir(preset)) if INSTALLED else f"build/{preset}/bin"


def fetched(name):
    """The folder of a library that the setup fetches (mermaid, xterm):
    under build/ of a checkout, at the top of an installed copy."""
    return TOP / name if INSTALLED else TOP / "build" / name


def installed_sources():
    """The sources that the installed x86_64 build was built from, in
    their folders (elf/, common/, ...), or None in a checkout."""
    return TOP / "src" if INSTALLED else None


def command(tool):
    """How a learner calls a front end (tour, trace, pair, live): by the
    checkout's script, or by the command that make install puts on PATH."""
    return f"syslab-{tool}" if INSTALLED else f"tools/{tool}.sh"


def _own_place():
    """Whether what the show layer makes at run time may go into the
    checkout: not into an installed copy (the students', and the
    manifest's), nor into a checkout that this user cannot write to."""
    return not INSTALLED and os.access(TOP, os.W_OK)


def work_dir():
    """Where the show layer writes what it makes at run time (the i386
    runner's finding, the trace's texts and page): build/ of a checkout
    the user may write to, otherwise a place of the user's own,
    $XDG_CACHE_HOME/syslab (~/.cache/syslab)."""
    if _own_place():
        return TOP / "build"
    cache = os.environ.get("XDG_CACHE_HOME", "")
    return (Path(cache) if os.path.isabs(cache) else Path.home() / ".cache") / "syslab"


def pictures_dir():
    """Where the pictures of a scene go: doc/ of a checkout the user may
    write to (the README shows them from there), otherwise work_dir()."""
    return TOP / "doc" if _own_place() else work_dir()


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
