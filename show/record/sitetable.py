"""The table of a program's call sites, made once from its machine code and
its debug information, so that placing a call in the source needs no
symbolizer beside the trace: for each call instruction of the program's
code (its .text), by the address a stack shows for it (the return
address, that of the instruction after the call), the frames that
llvm-symbolizer gives for the call (--inlining: file, line, function,
innermost first) and the function it calls, as the machine code names it;
and the source file of the program's main, which tells where the sources
are.

The build writes the table beside each program whose calls it traces with
their stacks (bin/NAME.sites, CMakeLists.txt). table() reads it, and makes
it with the same function where it is missing or was made from another
file than the program there now (a build made by hand, a copy); that one
it keeps for the process alone: the show layer writes nothing beside the
programs it runs, which may be anybody's (an installed copy).

    python3 -m show.record.sitetable PROGRAM OUT
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from show import suite

# The table's layout; a table of another is made again.
FORMAT = 1


@dataclass(frozen=True)
class Call:
    """One call instruction of the program."""
    callee: str    # the function it calls, as the machine code names it (fopen64); "" for a call through a pointer
    frames: tuple  # ((file, line, function), ...), innermost first, as llvm-symbolizer gives them


@dataclass(frozen=True)
class Table:
    made_from: tuple   # (size, mtime_ns) of the program file it was made from
    main: str | None   # the source file of the function main; "" without debug information, None without main
    calls: dict        # return address: Call


class Unmade(Exception):
    """The table cannot be made here (the message says why)."""


def symbolizer():
    for name in ("llvm-symbolizer", "llvm-symbolizer-14"):
        if shutil.which(name):
            return shutil.which(name)
    for path in sorted(Path("/usr/lib").glob("llvm-*/bin/llvm-symbolizer")):
        return str(path)
    return None


def path_of(program):
    """Where the table of a program lies: beside it."""
    return Path(f"{program}.sites")


def _identity(program):
    st = os.stat(program)
    return (st.st_size, st.st_mtime_ns)


# In objdump -d: the head of a function (0000000000001150 <main>:), and an
# instruction, its address, its bytes and its text.
_FUNCTION = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
_INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f]{2}(?: [0-9a-f]{2})*)\s*\t(.*)$")
# A call, whatever prefixes it has (notrack, bnd).
_CALL = re.compile(r"^(?:[a-z0-9.]+\s+)*?call[q]?\s")
# A call to a named function: call 1030 <fopen64@plt>. Not a call into the
# middle of one (<f+0x10>), nor through a pointer (call *0x2fe2(%rip)).
_NAMED_CALL = re.compile(r"call\s+\S+\s+<([^>@+]+)(@plt)?(\+0x[0-9a-f]+)?>")


def _code(program):
    """The call instructions of the program's .text, [(return address,
    callee)], and the address of its function main (None without symbols),
    from its disassembly, each instruction's bytes on its line. The return
    address is the call's address plus its length: a call that never
    returns may be the last instruction of the section."""
    text = subprocess.run(["objdump", "-d", "--insn-width=16", "-j", ".text", str(program)],
                          capture_output=True, text=True).stdout
    calls, main_at = [], None
    for line in text.splitlines():
        m = _INSTRUCTION.match(line)
        if not m:
            f = _FUNCTION.match(line)
            if f and f.group(2) == "main":
                main_at = int(f.group(1), 16)
            continue
        if not _CALL.match(m.group(3)):
            continue
        named = _NAMED_CALL.match(m.group(3))
        callee = named.group(1) if named and not named.group(3) else ""
        calls.append((int(m.group(1), 16) + len(m.group(2).split()), callee))
    return calls, main_at


def _frames(program, addresses):
    """[[(file, line, function), ...] innermost first] for each address."""
    tool = symbolizer()
    if tool is None:
        raise Unmade("llvm-symbolizer is not installed: run tools/setup.sh as root "
                     "(it installs the Debian package llvm-14)")
    asked = "".join(f"{program} {hex(a)}\n" for a in addresses)
    said = subprocess.run([tool, "--inlining", "--functions=short", "--output-style=JSON"], input=asked,
                          capture_output=True, text=True).stdout.splitlines()
    out = []
    for k in range(len(addresses)):
        entry = json.loads(said[k]) if k < len(said) and said[k] else {}
        out.append(tuple((s.get("FileName", ""), s.get("Line", 0), s.get("FunctionName", ""))
                         for s in entry.get("Symbol", [])))
    return out


def make(program):
    """The table of the program as it is now."""
    made_from = _identity(program)
    calls, main_at = _code(program)
    # The symbolizer is asked where each call instruction is (its return
    # address less one byte), and where main starts.
    asked = [a - 1 for a, _ in calls] + ([main_at] if main_at is not None else [])
    frames = _frames(program, asked)
    main_file = None
    if main_at is not None:
        main_file = frames[-1][-1][0] if frames[-1] else ""
    return Table(made_from, main_file, {a: Call(callee, f) for (a, callee), f in zip(calls, frames)})


def write(table, out):
    """Writes the table to out, whole or not at all (a reader may be
    reading the one there)."""
    out = Path(out)
    data = {"format": FORMAT, "made_from": list(table.made_from), "main": table.main,
            "calls": [[a, c.callee, [list(f) for f in c.frames]] for a, c in sorted(table.calls.items())]}
    fd, temporary = tempfile.mkstemp(dir=out.parent, prefix=f".{out.name}.")
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(data, f, separators=(",", ":"))
            f.write("\n")
        os.chmod(temporary, 0o644)
        os.replace(temporary, out)
    except BaseException:
        os.unlink(temporary)
        raise


def read(path):
    """The table written at path, or None (none there, one of another
    layout, or one cut short)."""
    try:
        with open(path) as f:
            data = json.load(f)
        if data["format"] != FORMAT:
            return None
        calls = {a: Call(callee, tuple(tuple(f) for f in frames)) for a, callee, frames in data["calls"]}
        return Table(tuple(data["made_from"]), data["main"], calls)
    except (OSError, ValueError, LookupError, TypeError):
        return None


def fresh(program):
    """True when the table beside the program was made from it as it is."""
    table = read(path_of(program))
    return table is not None and table.made_from == _identity(program)


# The tables read or made so far, by program.
_tables = {}


def table(program):
    """The table of the program's call sites: the one beside it, or, where
    that is missing or was made from another file, one made now."""
    program = Path(program)
    now = _identity(program)
    known = _tables.get(program)
    if known is not None and known.made_from == now:
        return known
    known = read(path_of(program))
    if known is None or known.made_from != now:
        known = make(program)
    _tables[program] = known
    return known


def main(argv):
    if len(argv) != 2:
        suite.say("sitetable", "usage: python3 -m show.record.sitetable PROGRAM OUT")
        return 2
    try:
        write(make(argv[0]), argv[1])
    except (Unmade, OSError) as e:
        suite.say("sitetable", str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
