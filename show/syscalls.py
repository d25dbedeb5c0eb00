"""The one table of the system calls that the show layer knows
(syscalls.table, whose header says what each column means), read and
checked once. Each reader takes its sets from it through names(): the
calls that make processes, that bring data in, that every run records,
...; base() gives the name the trace shows a call by, and waiting() the
calls in which a thread waits, by their numbers in /proc (which the C++
test driver is given too, by tests/CMakeLists.txt)."""

import re
from dataclasses import dataclass
from pathlib import Path

TABLE = Path(__file__).with_name("syscalls.table")

COLUMNS = ("name", "forms", "as", "kind", "data", "bytes", "waits", "event", "object", "label", "recorded",
           "startup", "x86_64", "i386")
# The numberings of /proc/TID/syscall, in the order of the columns.
ABIS = ("x86_64", "i386")
# What a thread blocked in a call waits for; the other kinds are those of
# calls that have no numbers.
WAIT_KINDS = ("input", "child", "sleep", "wake")
KINDS = WAIT_KINDS + ("output", "object", "process", "other")
# The values of the columns that take one of a few ("": "-").
VALUES = {"kind": KINDS, "data": ("in", "out", ""), "bytes": ("stream", "buffer", "vector", ""),
          "waits": ("others", "long", ""), "event": ("make", "reap", "signal", "own", ""),
          "object": ("path", "queue", "socket", ""), "recorded": ("always", "terminal", ""),
          "startup": ("limit", "end", "")}
# The columns that a call the trace takes for another leaves to it.
TRACE_COLUMNS = ("data", "bytes", "waits", "event", "object", "label", "recorded", "startup")

_NAME = re.compile(r"[a-z_][a-z0-9_]*")
_NUMBER = re.compile(r"(?:([a-z_][a-z0-9_]*)=)?([0-9]+)")


@dataclass(frozen=True)
class Call:
    """One row of the table ("" or () where it says "-")."""
    name: str
    forms: tuple
    shown_as: str      # the column "as"
    kind: str
    data: str
    bytes: str
    waits: str
    event: str
    object: str
    label: str
    recorded: str
    startup: str
    numbers: tuple     # (abi, the kernel's name, number) for each of its numbers


@dataclass(frozen=True)
class WaitingCall:
    """One number by which /proc/TID/syscall shows a thread that waits."""
    abi: str      # "x86_64" or "i386"
    number: int   # in /proc/TID/syscall
    kernel: str   # the name in the kernel's table
    name: str     # the name asked for: the call's, whatever form the number is
    kind: str     # "input", "child", "sleep" or "wake"


def _row(fields):
    """A Call of a row's fields, or the reason it is none."""
    if len(fields) != len(COLUMNS):
        return f"{len(fields)} columns, not {len(COLUMNS)} ({', '.join(COLUMNS)})"
    values = {c: "" if v == "-" else v for c, v in zip(COLUMNS, fields)}
    name = values["name"]
    forms = tuple(values["forms"].split(",")) if values["forms"] else ()
    for n in (name, values["as"], *forms):
        if n and not _NAME.fullmatch(n):
            return f"{n!r} is not a call's name"
    for column, allowed in VALUES.items():
        if values[column] not in allowed:
            return f"{column} is {values[column]!r}, not one of {', '.join(a or '-' for a in allowed)}"
    if values["label"] and not _NAME.fullmatch(values["label"]):
        return f"{values['label']!r} is not a formatter's name"
    if values["as"] and any(values[c] for c in TRACE_COLUMNS):
        return f"a call taken for {values['as']} leaves {', '.join(TRACE_COLUMNS)} to it"
    numbers = []
    for abi in ABIS:
        for entry in values[abi].split(",") if values[abi] else ():
            m = _NUMBER.fullmatch(entry)
            if not m:
                return f"{abi}: {entry!r} is not NUMBER or FORM=NUMBER"
            kernel = m.group(1) or name
            if kernel not in (name, *forms):
                return f"{abi}: {kernel} is not one of its forms"
            numbers.append((abi, kernel, int(m.group(2))))
    if numbers and values["kind"] not in WAIT_KINDS:
        return f"a call with numbers waits: its kind is one of {', '.join(WAIT_KINDS)}"
    if numbers and not values["as"] and not values["waits"]:
        return "a call with numbers waits: waits is others or long"
    return Call(name, forms, values["as"], values["kind"], values["data"], values["bytes"], values["waits"],
                values["event"], values["object"], values["label"], values["recorded"], values["startup"],
                tuple(numbers))


def read(path=TABLE):
    """The calls of the table, in the file's order. A malformed row raises
    ValueError naming its line."""
    calls, lines, owner = [], {}, {}
    for at, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        call = _row(line.split())
        if isinstance(call, str):
            raise ValueError(f"{path}:{at}: not a row: {call}: {line!r}")
        for n in (call.name, *call.forms):
            if n in owner:
                raise ValueError(f"{path}:{at}: {n} stands in the row of {owner[n]} already: {line!r}")
            owner[n] = call.name
        calls.append(call)
        lines[call.name] = (at, line)
    by_name = {c.name: c for c in calls}
    for c in calls:
        other = by_name.get(c.shown_as) if c.shown_as else None
        if c.shown_as and (other is None or other.shown_as):
            at, line = lines[c.name]
            raise ValueError(f"{path}:{at}: as {c.shown_as}: no row of that name that stands for itself: {line!r}")
    return calls


def waiting(calls):
    """The numbers of the calls in which a thread waits, by numbering, kind
    and number (as the driver's table has them)."""
    rows = [WaitingCall(abi, number, kernel, c.name, c.kind) for c in calls for abi, kernel, number in c.numbers]
    return sorted(rows, key=lambda r: (ABIS.index(r.abi), WAIT_KINDS.index(r.kind), r.number))


CALLS = read()
BY_NAME = {c.name: c for c in CALLS}

# Each other name of a call, and each call taken for another, with the
# name the trace shows it by.
ALIASES = {n: c.shown_as or c.name for c in CALLS for n in (c.name, *c.forms) if n != (c.shown_as or c.name)}


def base(name):
    """The name the trace shows a call by (as x86_64 names it), whatever
    name it was made under; a call the table does not know keeps its own
    (in lower case: the emulator writes a few in capitals)."""
    name = name.lower()
    return ALIASES.get(name, name)


def names(**wanted):
    """The names of the calls whose columns have the values given (a value,
    or a tuple of values any of which will do): names(event="make")."""
    def fits(c, column, value):
        return getattr(c, column) in (value if isinstance(value, tuple) else (value,))
    return frozenset(c.name for c in CALLS if all(fits(c, k, v) for k, v in wanted.items()))


def forms(wanted):
    """Every name under which the calls named may be made: their names,
    their other forms, and the calls taken for them."""
    wanted = set(wanted)
    return wanted | {other for other, name in ALIASES.items() if name in wanted}
