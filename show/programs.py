"""The suite's programs, as their records in programs.ini tell them: the
one place the show layer learns what a program is built from, which calls
carry its facility, the roles of its threads and processes, what it
starts, and what it stores without a system call. CMake reads the same
file for the build."""

import configparser
from dataclasses import dataclass

from show import suite
from show.play import names

# The calls of the console, for the programs whose facility it is: the
# reads of standard input, the writes to standard output and error, the C
# library's look at what they are (fstat, and ioctl TCGETS on a terminal)
# and its seek back on standard input at the end.
CONSOLE = r"read~^read\(0[^0-9] write~^write\([12][^0-9] fstat~\([012][^0-9] ioctl~TCGETS lseek~\(0[^0-9]"


@dataclass(frozen=True)
class Store:
    """A store into shared memory, which makes no system call: where the
    diagram marks it ("map": after the mapping; "read": after the read of
    what the user typed), and its words."""
    where: str
    note: str


@dataclass(frozen=True)
class Program:
    name: str
    folder: str
    source: str
    calls: str                   # the facility's calls (show.record.calls reads them)
    threads: tuple = ()          # the roles of its threads, the main thread's first
    processes: tuple = ()        # the roles of its processes, its own first
    starts: tuple = ()           # the programs it starts
    started_calls: tuple = ()    # (program, calls) of each of those
    store: Store = None


def _words(value):
    return tuple(w.strip() for w in value.split(",") if w.strip())


def _read(path):
    ini = configparser.ConfigParser(interpolation=None, comment_prefixes=("#",), delimiters=("=",))
    ini.optionxform = str
    with open(path) as f:
        ini.read_file(f)
    programs = []
    for name in ini.sections():
        r = ini[name]
        # A pattern names a fixed name as {USE.KEY} (names.ini).
        calls = names.fill(r.get("calls", ""))
        starts = _words(r.get("starts", ""))
        programs.append(Program(
            name=name, folder=r["folder"], source=r["source"],
            calls=CONSOLE if calls == "console" else calls,
            threads=_words(r.get("threads", "")),
            processes=_words(r.get("processes", "")),
            starts=starts,
            started_calls=tuple((s, names.fill(r[f"calls.{s}"])) for s in starts),
            store=Store(r["store"], r["note"]) if "store" in r else None))
    return tuple(programs)


PROGRAMS = _read(suite.TOP / "programs.ini")
BY_NAME = {p.name: p for p in PROGRAMS}
NAMES = tuple(p.name for p in PROGRAMS)
# The folders of the sources, as the debug information names them, the
# console helpers' among them.
FOLDERS = ("common",) + tuple(dict.fromkeys(p.folder for p in PROGRAMS))
# The calls of every program a run makes or starts, by its name.
CALLS = {p.name: p.calls for p in PROGRAMS} | {s: c for p in PROGRAMS for s, c in p.started_calls}
