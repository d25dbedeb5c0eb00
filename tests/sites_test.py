#!/usr/bin/python3
"""The table of each program's call sites (show/record/sitetable.py): as
the build wrote it beside the programs, and as the show layer makes it
again. A program runs under strace -k as the trace runs it, the stack of
one of its calls is read, and the call is placed (show.record.sites.place)
at the line of the source that makes it, with the C library function
called there, from the build's table as it is; an address that is no
call's is placed nowhere; a copy of a program whose table is missing,
older than it, another program's or unreadable has it made again, and
nothing is written beside it.

    PYTHONPATH=$PWD SUITE_SOURCE_DIR=$PWD SUITE_BIN=build/x86_64/bin \\
        /usr/bin/python3 tests/sites_test.py"""

import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

import show_checks
from show import programs
from show.record import records, sites, sitetable


@dataclass(frozen=True)
class Call:
    """A call that a program makes: how it is run, how its record is
    found, and where it is made."""
    name: str
    program: str
    args: tuple
    typed: str          # its standard input
    syscall: str        # the system call traced
    seen: str           # a piece of that call's line, as strace writes it
    source: str         # the source file, below the checkout
    line_text: str      # a piece of the line that makes the call (its first such line)
    function: str
    via: str            # the C library function called there, as the source names it


# One row per call.
CALLS = [
    Call("fopen", "identview", ("/nonexistent",), "", "openat", '"/nonexistent"',
         "elf/identview.cpp", "fopen(argv[1]", "main", "fopen"),
    Call("scanf", "bit_toggle", (), "5\n", "read", "read(0", "bits/bit_toggle.cpp", 'scanf("%lld"', "main", "scanf"),
    Call("fflush", "bit_toggle", (), "5\n", "write", "Enter the num", "bits/bit_toggle.cpp", "fflush(stdout)",
         "main", "fflush"),
]


def _missing(table, other):
    table.unlink(missing_ok=True)


def _older(table, other):
    """The table of the program as the build made it, older than the copy
    (a program linked again after its table was made)."""


def _another_programs(table, other):
    shutil.copy2(other, table)


def _another_layout(table, other):
    table.write_text('{"format": 0, "calls": []}\n')


def _cut_short(table, other):
    text = table.read_text()
    table.write_text(text[:len(text) // 2])


# One row per table that a copy of identview finds beside it (at first a
# copy of the build's table, older than the copy of the program).
STALE = [
    ("missing", _missing),
    ("older than its program", _older),
    ("another program's", _another_programs),
    ("of another layout", _another_layout),
    ("cut short", _cut_short),
]


def line_of(path, text):
    """The number of the first line of the file that holds text."""
    for n, line in enumerate(Path(path).read_text().splitlines(), 1):
        if text in line:
            return n
    raise AssertionError(f"{path} has no line with {text!r}")


class SitesTest(show_checks.ShowTest):
    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        self.src = Path(show_checks.source_dir()).resolve()
        self.bin = Path(show_checks.setting("SUITE_BIN")).resolve()
        # Resolved: strace names each module of a stack by its real path.
        self.work = str(Path(tempfile.mkdtemp(prefix="syslab-sites-test.")).resolve())

    def tearDown(self):
        shutil.rmtree(self.work)

    def traced(self, program, call):
        """The record of the call, from a run of program (a path) under
        strace -k."""
        log = Path(self.work, "log")
        subprocess.run(["strace", "-f", "-k", "-qq", "-e", f"trace={call.syscall}", "-o", str(log), "--",
                        str(program), *call.args], input=call.typed, text=True, capture_output=True)
        found = records.parse_strace(log.read_text(errors="replace").splitlines(True))
        log.unlink()
        mine = [r for r in found if r.kind == "call" and call.seen in r.call]
        if len(mine) != 1:
            raise AssertionError(f"{program}: {len(mine)} records of {call.syscall} with {call.seen!r}: "
                                 f"{[r.call for r in found]}")
        return mine[0]

    def placed(self, program, call):
        """The call's record, placed, and the return address of its
        innermost frame in the program."""
        r = self.traced(program, call)
        address = next((a for module, _, a in r.frames if module == str(program)), None)
        if address is None:
            raise AssertionError(f"{program}: no frame of the program in {r.frames}")
        sites.place([r], program, sites.source_root(program))
        return r, address

    def expected(self, call):
        return f"{Path(call.source).name}:{line_of(self.src / call.source, call.line_text)} {call.function}"

    def test_tables_of_the_build(self):
        """Each program of the build has its table, made from it as it is."""
        paths = [self.bin / name for name in programs.NAMES]
        self.assertEqual(sites.missing(paths), [])
        for name in programs.NAMES:
            with self.subTest(name):
                self.assertEqual(sites.source_root(self.bin / name).built.resolve(), self.src)

    def test_calls_at_their_lines(self):
        """From the build's table, as it is: not made again."""
        for call in CALLS:
            with self.subTest(call.name):
                program = self.bin / call.program
                table = sitetable.path_of(program)
                before = table.stat().st_mtime_ns
                r, _ = self.placed(program, call)
                self.assertEqual((r.site, r.via), (self.expected(call), call.via))
                self.assertEqual(table.stat().st_mtime_ns, before)

    def test_address_of_no_call(self):
        """An address inside a call instruction, not after one: no site,
        no function called."""
        call = CALLS[0]
        program = self.bin / call.program
        r = self.traced(program, call)
        r.frames = [(module, symbol, a - 1 if module == str(program) else a) for module, symbol, a in r.frames]
        sites.place([r], program, sites.source_root(program))
        self.assertEqual((r.site, r.via), ("", ""))

    def test_tables_made_again(self):
        call = CALLS[0]
        built = self.bin / call.program
        other = sitetable.path_of(self.bin / "bit_toggle")
        for name, spoil in STALE:
            with self.subTest(name):
                folder = Path(self.work, name.replace(" ", "_").replace("'", ""))
                folder.mkdir()
                program = folder / built.name
                table = sitetable.path_of(program)
                shutil.copy2(sitetable.path_of(built), table)
                shutil.copy(built, program)
                self.assertLess(table.stat().st_mtime_ns, program.stat().st_mtime_ns)
                spoil(table, other)
                left = {p.name: p.read_bytes() for p in folder.iterdir()}
                r, address = self.placed(program, call)
                self.assertEqual((r.site, r.via), (self.expected(call), call.via))
                made = sitetable.table(program)
                st = program.stat()
                self.assertEqual(made.made_from, (st.st_size, st.st_mtime_ns))
                self.assertIn(address, made.calls)
                self.assertEqual({p.name: p.read_bytes() for p in folder.iterdir()}, left)


if __name__ == "__main__":
    show_checks.main()
