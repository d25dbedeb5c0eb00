"""The system calls that carry each program's facility: what the trace
shows of each program, and what it asks strace to record. Each program's
calls are in its record (programs.ini, read by show/programs.py).

A call is named as x86_64 names it. The i386 forms, the emulator's names
and the C library's other ways of making it count as the same call (the
columns forms and as of show/syscalls.table). NAME~REGEX keeps only the
calls of that name whose line matches the regular expression, each
descriptor in the line followed by its file in angle brackets, as strace
-yy shows it: 3</dev/shm/vaxo>, 0<pipe:[4711]>,
4<TCP:[127.0.0.1:6440->127.0.0.1:41234]>. raw:NAME shows
the arguments of NAME as the numbers the program passed: strace is asked
for them undecoded (-e raw=NAME), which would otherwise read them as it
knows them (a thread id passed as an ioctl request would show as a
terminal's request).

Where a program's facility is not the console, the console's calls are
left out, but for the lines that a user types and the program shows
where they are the point."""

import re

from show import programs, syscalls

# The calls every run records besides its facility's: those that make and
# end processes and threads and that wait for them, and the sending of
# signals (the table's column recorded: always).
ALWAYS = tuple(sorted(syscalls.names(recorded="always")))

# The calls every run records to link each row of its terminal to the
# call whose bytes finished it: the writes of what the programs print and
# the reads of what the user types. The trace shows them only where they
# are the program's facility (Facility.shows). The table's column
# recorded: terminal.
TERMINAL = tuple(sorted(syscalls.names(recorded="terminal")))

# The name the trace shows a call by.
base = syscalls.base


class Facility:
    """The calls of one program's facility."""

    def __init__(self, program):
        self.wanted = []      # (name, compiled regex or None)
        self.raw = set()
        for word in programs.CALLS.get(program, "").split():
            if word.startswith("raw:"):
                self.raw.add(word[4:])
                continue
            name, _, regex = word.partition("~")
            self.wanted.append((name, re.compile(regex) if regex else None))

    def shows(self, name, text):
        b = base(name)
        return any(b == n and (r is None or r.search(text)) for n, r in self.wanted)

    def names(self):
        return {n for n, _ in self.wanted}


def raw_forms(programs):
    """The names, in every form, of the calls whose arguments these
    programs' runs show raw."""
    raw = set()
    for program in programs:
        raw |= Facility(program).raw
    return sorted(syscalls.forms(raw))


def to_record(names_run):
    """The strace expression of the calls to record for the runs of these
    programs (and what they start): a regular expression, since strace
    refuses a name that no architecture knows."""
    names = set(ALWAYS) | set(TERMINAL)
    for program in names_run:
        known = programs.BY_NAME.get(program)
        for p in (program,) + (known.starts if known else ()):
            names |= Facility(p).names()
    forms = syscalls.forms(names)
    return "/^(" + "|".join(sorted(forms)) + ")$"
