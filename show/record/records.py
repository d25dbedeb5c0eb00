"""The records of a traced run: each system call, signal and end of a
thread, read from strace's output (-f -ttt -T -yy, with -k the stack of
each call) or from the emulator's own log (qemu -d strace), with the
process and thread that made it, their roles, and the line of the suite's
source that made the call."""

import re
from dataclasses import dataclass, field, replace

from show import syscalls
from show.record import parts as _parts
from show.record.calls import base as _base

_LINE = re.compile(r"^(\d+)\s+(?:(\d+\.\d+) )?(.*)$")
_FRAME = re.compile(r"^ > (.*?)\((.*)\) \[0x([0-9a-f]+)\]$")
_DURATION = re.compile(r" <(\d+\.\d+)>$")
_RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)$")
# A line of strace's dump of the data a call moved (-e read=, -e write=):
# " | 00000  74 79 70 65 64 20 6c 69  6e 65 0a     typed line.  |", the
# bytes in hexadecimal in the 48 columns after the offset.
_DUMP = re.compile(r"^ \| [0-9a-f]{5}  ")

@dataclass(eq=False)
class Record:
    seq: int
    tid: int
    kind: str                 # call, signal or exit
    name: str = ""
    call: str = ""            # the call as the kernel received it, up to its closing parenthesis
    result: str = "?"         # what it returned ("?": it never did)
    t: float = None           # when it began (seconds since the epoch)
    end: float = None         # when it returned
    pid: int = None           # the process (thread group)
    frames: list = field(default_factory=list)   # (module, symbol, address)
    unfinished: bool = False  # other calls came between its start and its end
    pre: str = ""             # then: the call as it stood when it began to wait
    # Filled in from the run:
    run: int = None           # the number of the scene's run it belongs to
    terminal: str = ""        # the terminal of that run (a pair's A or B)
    program: str = ""         # the program the process runs
    started: str = ""         # that program where it is not the run's own: one the run started (ps, grep)
    role: str = ""
    site: str = ""            # FILE:LINE FUNCTION of the suite's code that made it
    via: str = ""             # the C library function it called there
    called: str = ""          # the function the source names there, where the compiler
                              # called another in its place (printf made puts)
    lib: str = ""             # another library between (a preloaded stand-in)
    at_exit: bool = False     # made by the C library's exit()
    startup: bool = False     # made by the loader or the C library before main (no stacks to tell)
    stack_lost: bool = False  # strace recorded no stack for it
    shown: bool = False       # the text trace shows it
    data: bytes = None        # all the bytes a read or write of the terminal moved (strace's dump)
    under_way: bool = False   # still under way where the log ends so far (StraceParser.snapshot)
    begun: int = None         # the seq of the line where the call began (that of its record: None)

    def text(self):
        return self.call if not self.returned and self.kind != "call" else f"{self.call} = {self.result}"

    @property
    def base(self):
        """The call's name as x86_64 names it."""
        return _base(self.name) if self.name else ""

    @property
    def returned(self):
        """False for a call that never returned (and for exit_group, which
        does not)."""
        return self.result != "?"

    @property
    def never_returned(self):
        """A call still waiting when its process ended (not the call that
        ended it)."""
        return self.kind == "call" and not self.returned and not self.name.startswith("exit") and not self.under_way

    @property
    def key(self):
        """What tells the record apart in its scene, the same while its call
        is under way and once it has returned: its run and the line where
        it began."""
        return (self.run, self.begun if self.begun is not None else self.seq)

    def made_by(self):
        """Who made the call, in words: FILE:LINE FUNCTION, the C library at
        exit, or that its stack was not recorded ("": not known)."""
        if self.site:
            return self.site
        if self.started:
            return ""
        if self.at_exit:
            return "(the C library, at exit)"
        return "(its stack was not recorded)" if self.stack_lost else ""

    @property
    def parts(self):
        """The call's text taken apart (show.record.parts.Parts)."""
        key = (self.call, self.result)
        cached = self.__dict__.get("_parts")
        if cached is None or cached[0] != key:
            cached = (key, _parts.parse(self.call, self.result))
            self.__dict__["_parts"] = cached
        return cached[1]

    def to_json(self):
        return {"run": self.run, "seq": self.seq, "t": self.t, "end": self.end, "pid": self.pid, "tid": self.tid,
                "kind": self.kind, "name": self.name, "base": self.base, "call": self.call, "result": self.result,
                "returned": self.returned, "site": self.site, "via": self.via, "called": self.called,
                "lib": self.lib, "at_exit": self.at_exit, "startup": self.startup, "stack_lost": self.stack_lost,
                "program": self.program, "started": self.started, "role": self.role, "terminal": self.terminal,
                "shown": self.shown, "parts": self.parts.to_json()}


_FIELDS = ("run", "seq", "t", "end", "pid", "tid", "kind", "name", "call", "result", "site", "via", "called", "lib",
           "at_exit", "startup", "stack_lost", "program", "started", "role", "terminal", "shown")


def from_json(d):
    """A Record as SCENE.json holds it (what to_json wrote; the fields it
    lacks take their defaults)."""
    r = Record(d["seq"], d["tid"], d["kind"])
    for k in _FIELDS:
        if k in d and d[k] is not None:
            setattr(r, k, d[k])
    r.t, r.end = _number(d.get("t")), _number(d.get("end"))
    return r


def _number(v):
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def _tidy(text):
    """A call as strace wrote it, easier to read: no padding before the
    result, no directory after AT_FDCWD nor device numbers after a
    terminal, and of clone3's structure only the flags."""
    text = re.sub(r"\)  +=", ") =", text)
    text = re.sub(r"<char \d+:\d+>", "", text)
    text = re.sub(r"AT_FDCWD<[^>]*>", "AT_FDCWD", text)
    if text.startswith("clone3("):
        text = re.sub(r", child_tid=[^}]*[}]( => [{][^}]*[}])?", ", ...}", text)
    return text

def _tidy_signal(text):
    """A signal's line without the fields that say nothing here."""
    return re.sub(r"si_signo=[A-Z0-9]+, |, si_uid=\d+|, si_utime=\d+|, si_stime=\d+", "", text)

def _split_result(text):
    """(call, result) of a finished call's text."""
    at = text.rfind(") = ")
    if at < 0:
        return text, "?"
    return text[:at + 1], text[at + 4:]

def _whole(line):
    """strace's line, whole: where one process's frames cut into another's
    call as it was being written (its "<unfinished ...>" then never comes),
    the call is taken as unfinished and the frame apart."""
    line = line.rstrip("\n")
    if line.startswith(" > "):
        return [line]
    # A frame runs to the line's end; " > /" within a call's string (data
    # written, a file's name) is no frame.
    cut = line.find(" > /")
    while cut > 0:
        if _FRAME.match(line[cut:]):
            return [line[:cut] + " <unfinished ...>", line[cut:]]
        cut = line.find(" > /", cut + 1)
    return [line]


class StraceParser:
    """strace's output read as it is written: feed() takes one line and
    gives back the records it finished. A call is finished once the line
    after its frames has come (its stack is whole), an unfinished call once
    it is resumed; close() gives the rest, the calls still waiting when the
    output ended among them. Records come in the order of their lines but
    for those still waiting at the end: sorted by seq, they are what
    parse_strace gives."""

    def __init__(self):
        self.seq = 0
        self.pending = {}       # tid: the record of its unfinished call
        self.stackable = None   # the record that the frames which follow belong to
        self.held = []          # records given back once no frame can follow for them
        self.dumped = None      # the call whose line came last: the dump that follows is its data

    def feed(self, line):
        if _DUMP.match(line):
            if self.dumped is not None:
                self.dumped.data = (self.dumped.data or b"") + bytes.fromhex(line[10:58].replace(" ", ""))
            return []
        out = []
        for piece in _whole(line):
            out += self._piece(piece, self.seq)
            self.seq += 1
        return out

    def close(self):
        out, self.held, self.stackable = self.held, [], None
        for record in self.pending.values():
            record.call = _tidy(record.call)
            out.append(record)
        self.pending = {}
        return out

    def snapshot(self, partial=""):
        """What close() would give now, as copies, the parser going on: the
        calls whose frames may still come, and those still waiting, marked
        under_way, as a reader of the output so far sees them. partial: the
        line strace has begun and not ended yet, which for a process alone
        is the call it waits in ("read(0</dev/pts/1>, ": strace ends the
        line once the call returns, or writes "<unfinished ...>" after it
        once another thread's line must come)."""
        out = [replace(r, frames=list(r.frames)) for r in self.held]
        out += [replace(r, call=_tidy(r.call), under_way=True) for r in self.pending.values()]
        m = _LINE.match(partial) if partial and not partial.startswith((" > ", " | ")) else None
        if m and "(" in m.group(3) and not m.group(3).startswith(("<... ", "--- ", "+++ ")):
            rest = m.group(3)
            out.append(Record(self.seq, int(m.group(1)), "call", name=rest[:rest.find("(")], call=_tidy(rest.rstrip()),
                              t=float(m.group(2)) if m.group(2) else None, begun=self.seq, under_way=True))
        return out

    def release(self):
        """The records held for frames that may still follow, given back
        now that the same thread's next call has begun (the live page reads
        a log whose last line strace is still writing)."""
        out, self.held, self.stackable = self.held, [], None
        return out

    def _stack_to(self, record):
        """The frames that follow belong to record (None: to none): the
        records held until now are finished."""
        out, self.held = self.held, []
        self.stackable = record
        return out

    def _piece(self, line, seq):
        if not line.startswith(" > "):
            self.dumped = None
        if line.startswith(" > "):
            m = _FRAME.match(line)
            if m and self.stackable is not None:
                self.stackable.frames.append((m.group(1), m.group(2), int(m.group(3), 16)))
            return []
        m = _LINE.match(line)
        if not m:
            return []   # strace's own notes ("[ Process PID=... runs in 32 bit mode. ]")
        tid, when, rest = int(m.group(1)), float(m.group(2)) if m.group(2) else None, m.group(3)
        duration = None
        d = _DURATION.search(rest)
        if d:
            duration = float(d.group(1))
            rest = rest[:d.start()]
        if rest.startswith("--- "):
            out = self._stack_to(None)
            return out + [Record(seq, tid, "signal", call=_tidy_signal(rest), t=when, end=when)]
        if rest.startswith("+++ "):
            self.held.append(Record(seq, tid, "exit", call=rest, t=when, end=when))
            return self._release()
        if rest.endswith(" <unfinished ...>"):
            pre = rest[:-len(" <unfinished ...>")]
            name = pre[:pre.find("(")] if "(" in pre else pre
            self.pending[tid] = Record(seq, tid, "call", name=name, call=pre, t=when, begun=seq)
            return []
        r = _RESUMED.match(rest)
        if r:
            record = self.pending.pop(tid, None)
            if record is None:   # begun before the tracer came
                record = Record(seq, tid, "call", name=r.group(1), call=r.group(1) + "(", t=when)
            record.unfinished = True
            record.pre = _tidy(record.call)
            text = record.call + r.group(2)
        else:
            name = rest[:rest.find("(")] if "(" in rest else rest
            record = Record(seq, tid, "call", name=name, t=when)
            text = rest
        record.seq = seq
        record.call, record.result = _split_result(_tidy(text))
        self.dumped = record
        if record.t is not None:
            record.end = record.t + duration if duration is not None else when
        # The frames that follow belong to this call, unless it never
        # returned (a thread ended while it waited); those of exit() and
        # exit_group(), taken as they began, come after the calls that
        # ended with them.
        if record.returned or record.name.startswith("exit"):
            out = self._stack_to(record)
            self.held.append(record)
            return out
        self.held.append(record)
        return self._release()

    def _release(self):
        """Records held behind none that frames may still reach go at once."""
        if self.stackable is None:
            out, self.held = self.held, []
            return out
        return []


def parse_strace(lines):
    """The records of strace's whole output, in the order of their lines."""
    parser = StraceParser()
    records = []
    for line in lines:
        records += parser.feed(line)
    records += parser.close()
    records.sort(key=lambda r: r.seq)
    return records

# ------------------------------------------------------------------ qemu

# The calls that make a process or a thread (the table's column event).
_MAKERS = syscalls.names(event="make")


class Startup:
    """Where the start-up of a program's main thread (the loader, the C
    library's set-up before main) ends in a record without stacks: with
    the first call that the table of system calls marks end (munmap: the
    loader gives back its cache of library names) after one it marks limit
    (the look at the stack limit). made() is given the thread's calls in
    order."""

    # Every name of those calls, for a tracer that must record them.
    NAMES = tuple(sorted(syscalls.forms(syscalls.names(startup=("limit", "end")))))
    _LIMIT = syscalls.names(startup="limit")
    _END = syscalls.names(startup="end")

    def __init__(self):
        self.limit = False
        self.over = False

    def made(self, name):
        """True when the call of that name is one of the start-up (its
        last among them)."""
        if self.over:
            return False
        b = _base(name)
        if b in self._LIMIT:
            self.limit = True
        elif self.limit and b in self._END:
            self.over = True
        return True

class _QemuLog:
    """The emulator writes a call in pieces: "PID NAME(" and the arguments
    as the call begins, " = RESULT" and the line's end as it returns. A
    forked child writes to its parent's file, so the pieces of two
    processes mix: a call of one can stand inside or right behind the
    arguments of the other's, and a result can land behind another
    process's call. So each line is taken apart: the calls it holds, in
    the order they began, then its result, which goes to the latest call
    still waiting for one. The exception is the zero that a child gets back
    from fork or vfork: it comes before anything else the child writes."""

    def __init__(self, tid, first):
        self.tid = tid
        self.owner = None
        self.stack = []
        self.births = 0
        self.maybe = None
        self.dangling = 0
        self.seen = set()
        # The main thread's file begins with the loader's and the C
        # library's start-up.
        self.startup = Startup() if first else None
        self.records = []

    @staticmethod
    def _fork(r):
        return _base(r.name) in _MAKERS and "CLONE_THREAD" not in r.call

    def _call(self, piece, seq):
        m = re.match(r"^(\d+) (.*)$", piece)
        if not m:
            return None    # a piece of no call: pieces of two processes mixed beyond reading
        pid, text = int(m.group(1)), m.group(2)
        if self.owner is None:
            self.owner = pid
        if pid not in self.seen:
            self.seen.add(pid)
            # A new process: its zero from fork came before, maybe behind a
            # call of its parent, which then still waits for its own result.
            if pid != self.owner and self.births > 0 and self.maybe is not None:
                self.maybe.result = "?"
                self.stack.append(self.maybe)
                self.births -= 1
            self.maybe = None
        if text.startswith("Unknown syscall"):
            return None
        name = text[:text.find("(")].lower()
        r = Record(seq, self.tid if pid == self.owner else pid, "call", name=name, call=text, pid=pid)
        self.records.append(r)
        if self._fork(r):
            self.births += 1
        if not name.startswith("exit"):
            self.stack.append(r)
        return r

    def _result(self, value, own):
        if value == "0" and self.births > 0 and own is None:
            self.births -= 1   # a child's zero from fork
            return
        if not self.stack:
            return
        r = self.stack.pop()
        r.result = value
        if own is not None and r is own and value == "0" and self.births > 0:
            self.maybe = r     # may be a child's zero instead
        if self._fork(r) and value.startswith("-"):
            self.births -= 1   # no child came

    def line(self, line, seq):
        if self.startup is not None and not self.startup.over:
            call = re.match(r"^\d+ (\w+)\(", line)
            if call:
                self.startup.made(call.group(1))
            return
        if line.startswith(("--- ", "+++ ")):
            kind = "signal" if line.startswith("---") else "exit"
            self.records.append(Record(seq, self.tid, kind, call=_tidy_signal(line), pid=self.owner))
            return
        calls = []
        m = re.match(r"^\d+ [A-Za-z_]\w*\(", line)
        if m:
            host, rest = line[:m.end()], line[m.end():]
        elif re.match(r"^-?\d", line) and self.dangling > 0:
            # The value of a result whose " = " stood on an earlier line.
            self.dangling -= 1
            self._result(line, None)
            return
        elif line.startswith(" = "):
            host, rest = "", line
        else:
            return     # not a line of the log
        while host:
            m = re.search(r"\d+ [A-Za-z_]\w*\(", rest)
            if not m:
                break
            end = _closing(rest, m.end() - 1)
            if end < 0 or (m.start() > 0 and re.match(r"\w", rest[m.start() - 1])):
                host += rest[:m.end()]
                rest = rest[m.end():]
                continue
            calls.append(rest[m.start():end + 1])
            host += rest[:m.start()]
            rest = rest[end + 1:]
        host += rest
        value = ""
        if host:
            at = host.rfind(") = ")
            if at < 0 and host.startswith(" = "):
                value, host = host[3:], ""
            elif at >= 0:
                value, host = host[at + 4:], host[:at + 1]
        # The emulator writes " = " and the value apart: another process's
        # " = " can stand before a call's closing parenthesis or before its
        # own " = ", its value then on a line of its own.
        if host.endswith(" = )"):
            host = host[:-4] + ")"
            self.dangling += 1
        if value.startswith(" = "):
            value = value[3:]
            self.dangling += 1
        own = self._call(host, seq) if host else None
        for c in calls:
            self._call(c, seq)
        if value:
            self._result(value, own if not calls else None)

def _closing(s, at):
    """The position of the parenthesis that closes the one at at (-1: not
    on this line); quoted strings are skipped."""
    depth, quoted, i = 0, False, at
    while i < len(s):
        c = s[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1

def parse_qemu(files):
    """The records of one run from the emulator's logs, one file per
    thread, the main thread's first (a forked child goes on in its
    parent's file)."""
    records, seq = [], 0
    for k, (tid, path) in enumerate(files):
        log = _QemuLog(tid, k == 0)
        with open(path, errors="replace") as f:
            for line in f:
                seq += 1
                log.line(line.rstrip("\n"), seq)
        records += log.records
    return records
