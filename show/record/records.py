"""The records of a traced run: each system call, signal and end of a
thread, read from strace's output (-f -ttt -T -yy, with -k the stack of
each call) or from the emulator's own log (qemu -d strace), with the
process and thread that made it, their roles, and the line of the suite's
source that made the call."""

import re
from dataclasses import dataclass, field

_LINE = re.compile(r"^(\d+)\s+(?:(\d+\.\d+) )?(.*)$")
_FRAME = re.compile(r"^ > (.*?)\((.*)\) \[0x([0-9a-f]+)\]$")
_DURATION = re.compile(r" <(\d+\.\d+)>$")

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
    program: str = ""         # the program the process runs
    role: str = ""
    site: str = ""            # FILE:LINE FUNCTION of the suite's code that made it
    via: str = ""             # the C library function it called there
    called: str = ""          # the function the source names there, where the compiler
                              # called another in its place (printf made puts)
    lib: str = ""             # another library between (a preloaded stand-in)
    at_exit: bool = False     # made by the C library's exit()

    def text(self):
        return self.call if self.result == "?" and self.kind != "call" else f"{self.call} = {self.result}"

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

def _signal(text):
    return re.sub(r"si_signo=[A-Z0-9]+, |, si_uid=\d+|, si_utime=\d+|, si_stime=\d+", "", text)

def _split_result(text):
    """(call, result) of a finished call's text."""
    at = text.rfind(") = ")
    if at < 0:
        return text, "?"
    return text[:at + 1], text[at + 4:]

def _whole_lines(lines):
    """strace's lines, each whole: where one process's frames cut into
    another's call as it was being written (its "<unfinished ...>" then
    never comes), the call is taken as unfinished and the frame apart."""
    for line in lines:
        line = line.rstrip("\n")
        cut = line.find(" > /")
        if cut > 0 and not line.startswith(" > "):
            yield line[:cut] + " <unfinished ...>"
            yield line[cut:]
        else:
            yield line

def parse_strace(lines):
    records = []
    pending = {}        # tid: the record of its unfinished call
    stackable = None    # the record that the frames which follow belong to
    for seq, line in enumerate(_whole_lines(lines)):
        if line.startswith(" > "):
            m = _FRAME.match(line)
            if m and stackable is not None:
                symbol = m.group(2)
                stackable.frames.append((m.group(1), symbol, int(m.group(3), 16)))
            continue
        m = _LINE.match(line)
        if not m:
            continue    # strace's own notes ("[ Process PID=... runs in 32 bit mode. ]")
        tid, when, rest = int(m.group(1)), float(m.group(2)) if m.group(2) else None, m.group(3)
        duration = None
        d = _DURATION.search(rest)
        if d:
            duration = float(d.group(1))
            rest = rest[:d.start()]
        if rest.startswith("--- "):
            records.append(Record(seq, tid, "signal", call=_signal(rest), t=when, end=when))
            stackable = None
            continue
        if rest.startswith("+++ "):
            records.append(Record(seq, tid, "exit", call=rest, t=when, end=when))
            continue
        if rest.endswith(" <unfinished ...>"):
            pre = rest[:-len(" <unfinished ...>")]
            name = pre[:pre.find("(")] if "(" in pre else pre
            pending[tid] = Record(seq, tid, "call", name=name, call=pre, t=when)
            continue
        r = re.match(r"^<\.\.\. (\w+) resumed>(.*)$", rest)
        if r:
            record = pending.pop(tid, None)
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
        if record.t is not None:
            record.end = record.t + duration if duration is not None else when
        records.append(record)
        # The frames that follow belong to this call, unless it never
        # returned (a thread ended while it waited); those of exit() and
        # exit_group(), taken as they began, come after the calls that
        # ended with them.
        if record.result != "?" or record.name.startswith("exit"):
            stackable = record
    # Calls still waiting when the run ended.
    for record in pending.values():
        record.call = _tidy(record.call)
        records.append(record)
    records.sort(key=lambda r: r.seq)
    return records

# ------------------------------------------------------------------ qemu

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
        # library's start-up, which ends when the loader gives back the
        # cache of library names (munmap) after asking for the stack limit.
        self.startup = first
        self.limit = False
        self.records = []

    @staticmethod
    def _fork(r):
        return r.name in ("fork", "vfork") or (r.name.startswith("clone") and "CLONE_THREAD" not in r.call)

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
        if self.startup:
            if re.match(r"^\d+ (ugetrlimit|prlimit64|getrlimit)\(", line):
                self.limit = True
            elif self.limit and re.match(r"^\d+ munmap\(", line):
                self.startup = False
            return
        if line.startswith(("--- ", "+++ ")):
            kind = "signal" if line.startswith("---") else "exit"
            self.records.append(Record(seq, self.tid, kind, call=_signal(line), pid=self.owner))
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
