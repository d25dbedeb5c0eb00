"""The order of a scene's events by what caused what: the order in which
the diagram places its arrows, the step player shows them with the
terminals' rows, and the row links put what was typed among what was
printed.

Each call has two events, its begin and its end (a signal one); each run
its start and, once it has ended, its end; each line or key typed one.
Strace stamps each with the time it saw it, and a loaded machine stamps
late, the more so between the tracers of two runs: times alone would
show a receive before the send it took. So the events are ordered by
their causes, which the records tell:

  - within one thread, its own events in their order (a call begins,
    then ends; a signal comes between the calls, or within the call it
    interrupted); a run's start before its events, its end after;
  - a child's first event after the begin of the fork or clone that made
    it; vfork's end after its child's execve or end;
  - a receive's end after the begin of the send it took: a message queue's
    mq_timedreceive after the mq_timedsend of the same bytes on the same
    queue; a read of a pipe or a TCP connection after the writes of its
    bytes (their place in the stream), its end of file after the ends of
    the processes that wrote; an accept after the connect to its port;
  - a futex wait's end after the wake that woke it (on the same word of
    the same process, from another thread, while the wait was under way),
    and the wake after the wait's begin;
  - a wait4's end, and a SIGCHLD, after the child's end; a signal after
    the kill that sent it, or after the key that the terminal turned into
    it;
  - a read of the terminal after the typing of the bytes it took (what is
    typed into a terminal is a stream, which its run's reads take in
    turn), and a line typed once the program waited for it after the begin
    of the read that took it; a read that found the end of input after
    the ^D;
  - a call that never returned ends after the call that ended its
    process.

A topological sort then takes, among the events whose causes have all
come, the earliest by its time (without times, the emulator's log: by
run, then by the order of the lines). Where a cause of its kind was
looked for and not found, an event is ordered by time alone: fallbacks
counts those, unexplained() says what was missing.

An Order is made of a scene's records at once (the trace: of()), or grown
(the live page): add() what came, then grow() places the events whose
causes have come after those placed before. An event whose cause is
looked for and not found waits one grow() for it (it may be in a log not
read yet), then goes by its time. Where a cause comes for an event placed
already, grow() places again the events from it on, and says from
where."""

import bisect
import heapq
import re

from show import syscalls
from show.record import escapes
from show.record.objects import target

_MAKERS = syscalls.names(event="make")
_REAPS = syscalls.names(event="reap")
_SIGNALS = syscalls.names(event="signal")
_IN = syscalls.names(data="in")
_OUT = syscalls.names(data="out")
# vfork returns only once its child has run another program or ended.
_CHILD_WAITS = syscalls.names(event="make", kind="child")
_CONNECTS = syscalls.names(object="socket", kind="output")
_ACCEPTS = syscalls.names(object="socket", data="in")

# The signals that a terminal sends for a key, by the key.
KEY_SIGNALS = {"^C": "SIGINT"}
KEYS = ("^C", "^D")

B, E = "B", "E"


def bytes_of(r):
    """All the bytes a call moved: strace's dump of them, else its string
    where it is whole (None: not known), as long as the call says: what it
    returned where its data comes in, the argument after the data where it
    goes out (a message's length; its result is 0)."""
    if r.data is not None:
        return r.data
    key = (r.call, r.result)
    cached = r.__dict__.get("_bytes")
    if cached is not None and cached[0] == key:
        return cached[1]
    strings = r.parts.strings
    data = None
    if strings and not strings[0][1]:
        data = escapes.unescape(strings[0][0])
        n = r.result.split(" ")[0]
        if r.base in _OUT:
            after = re.search(r'"(?:[^"\\]|\\.)*", (\d+)', r.parts.plain_args)
            n = after.group(1) if after else ""
        data = data[:int(n)] if n.isdigit() else data
    r.__dict__["_bytes"] = (key, data)
    return data


def _count(r):
    """The number a call returned, where it is one (None: failed, or not
    returned)."""
    value = r.result.split(" ")[0].split("<")[0]
    return int(value) if value.isdigit() else None


def _stream(name):
    """(the stream a descriptor's file reads, the one it writes) for a
    pipe or a TCP connection ("TCP:[A->B]" reads what B->A writes), or
    None."""
    if name.startswith("pipe:["):
        return name, name
    m = re.match(r"^TCP:\[(.*)->(.*)\]$", name)
    if m:
        return f"TCP:[{m.group(2)}->{m.group(1)}]", name
    return None


def _port(text):
    m = re.search(r"htons\((\d+)\)", text) or re.search(r"TCP:\[[^\]]*?:(\d+)(?:->|\])", text)
    return m.group(1) if m else None


def _word(r):
    """The futex word of a futex call."""
    return r.parts.args.split(",")[0]


class Order:
    """The events of a scene's records, runs and typed lines, in the order
    of their causes (see above). runs: its Runs; typed: its Typed; timed:
    whether the records have times."""

    def __init__(self, runs=(), typed=(), timed=True, typing=True):
        self.timed = timed
        self.typing = typing       # what was typed is known (the live page knows only keystrokes)
        self.runs = {}
        self.typed = []
        self.records = {}          # key: the record (its latest form)
        self.placed = []           # the events in order
        self.rank = {}             # event: its index in placed
        self.times = []            # the running maximum of the placed events' times
        self.after = {}            # event: the events that must come after it
        self.waiting = {}          # event: how many of its causes have not come
        self.key_of = {}           # event: its key for the sort (its time)
        self.pending = set()       # events not placed yet
        self.sought = {}           # event: the cause looked for and not found ("": found)
        self.patience = {}         # event: the grows it has waited for its cause
        self.took = {}             # index of a line or key typed: the record of the first call that took it
        self.woke = {}             # the key of a futex wake: the records of the waits it woke
        self.woken = {}            # the key of a futex wait: the record of the wake that woke it
        self._late = []            # (u, v): v was placed before a cause u that came after it
        self._last = {}            # (run, tid): its last event so far
        self._first = {}           # (run, tid): its first event
        self._wanting = {}         # what would give a cause: the records that look for it
        self._sends = {}           # queue: {their bytes: [send records not taken yet]}
        self._written = {}         # stream: [(offset, write record)]
        self._length = {}          # stream: the bytes written to it so far
        self._read_at = {}         # stream: the offset its reads have reached; (stream, key): a read's
        self._writers = {}         # stream: the (run, pid) of the processes that wrote to it
        self._connects = {}        # port: [connect records not taken yet]
        self._exits = {}           # (run, pid): the record of its exit_group
        self._futexes = {}         # (run, pid, word): its futex calls
        self._makers = {}          # run: its calls that make a process or thread
        self._input = {}           # run: [(offset, typed index)] of what was typed into its terminal
        self._input_length = {}
        self._keys = {}            # (run, key): [typed indexes of that key not taken yet]
        for run in runs:
            self.add_run(run)
        for t in typed:
            self.add_typed(t)

    # ---- what there is to order

    def add_run(self, run):
        """A run, or a run again once it has ended."""
        if run.number not in self.runs:
            self.runs[run.number] = run
            self._event(("S", run.number), self._run_key(run, "start"))
        self.runs[run.number] = run
        if run.status is not None and ("X", run.number) not in self.key_of:
            self._event(("X", run.number), self._run_key(run, "end"))
            for (number, _), last in self._last.items():
                if number == run.number:
                    self._edge(last, ("X", run.number))

    def add_typed(self, t):
        """A line or key typed into a terminal (its runs are known)."""
        self.typed.append(t)
        k = len(self.typed) - 1
        run = self._run_typed(t)
        self._event(("T", k), (t.t, run, -1, 0) if self.timed and t.t is not None else (float(run), run, -1, 0))
        if run == 0:
            return
        if t.text in KEYS:
            self._keys.setdefault((run, t.text), []).append(k)
        else:
            at = self._input_length.get(run, 0)
            self._input.setdefault(run, []).append((at, k))
            self._input_length[run] = at + len(t.text.encode()) + 1

    def add(self, records):
        """Records of the scene's runs, new or once more (a call under way
        comes again once it has ended, with the same key)."""
        for r in sorted(records, key=lambda r: (r.run, r.begun if r.begun is not None else r.seq)):
            known = self.records.get(r.key)
            if known is not None and not known.under_way:
                continue
            self.records[r.key] = r
            b, e = (B, r.key), (E, r.key)
            if known is None:
                self._event(b, self._key(r, "t"))
            ends = r.kind == "call" and not r.under_way
            if ends:
                self._event(e, self._key(r, "end"))
                self._edge(b, e)
            if known is None:
                self._thread(r)
            elif ends:
                # A call that was under way has ended: its end follows what
                # its thread did meanwhile (a signal), and takes its place.
                thread = (r.run, r.tid)
                last = self._last.get(thread)
                if last is not None and last != b:
                    self._edge(last, e)
                self._last[thread] = e
                if ("X", r.run) in self.key_of:
                    self._edge(e, ("X", r.run))
            if r.kind != "call" or ends:
                self._causes(r)
            elif known is None and r.base == "futex":
                # A wait still under way, which a wake may have woken already.
                self._futex(r)

    # ---- placing

    def grow(self, final=False):
        """Places the events whose causes have come, each after them, the
        earliest by time first; an event whose cause was looked for and not
        found waits one grow (none where final: the scene's records are
        all there). The index of the first placed event whose place may
        have changed, where a cause came for an event placed already (None:
        those placed before stay)."""
        moved = None
        for u, v in self._late:
            if v in self.rank and (u not in self.rank or self.rank[u] > self.rank[v]):
                moved = self.rank[v] if moved is None else min(moved, self.rank[v])
        self._late = []
        if moved is not None:
            self._unplace(moved)
        ready = [(self.key_of[e], e) for e in self.pending if self.waiting[e] == 0 and self._free(e, final)]
        heapq.heapify(ready)
        while True:
            while ready:
                _, e = heapq.heappop(ready)
                if e not in self.pending:
                    continue
                self._place(e)
                for v in self.after.get(e, ()):
                    if v in self.pending:
                        self.waiting[v] -= 1
                        if self.waiting[v] == 0 and self._free(v, final):
                            heapq.heappush(ready, (self.key_of[v], v))
            if not final or not self.pending:
                break
            # Causes that contradict each other: the earliest left goes next.
            e = min(self.pending, key=lambda x: self.key_of[x])
            self.waiting[e] = 0
            self.sought[e] = self.sought.get(e) or "causes that contradict each other"
            heapq.heappush(ready, (self.key_of[e], e))
        for e in self.pending:
            if self.sought.get(e):
                self.patience[e] = self.patience.get(e, 0) + 1
        return moved

    def _free(self, e, final):
        """Whether an event may be placed once its causes have come: unless
        it waits for a cause not found yet."""
        return final or not self.sought.get(e) or self.patience.get(e, 0) >= 1

    @property
    def fallbacks(self):
        """How many events were ordered by time alone, a cause of their kind
        looked for and not found."""
        return sum(1 for why in self.sought.values() if why)

    def unexplained(self):
        """What was looked for and not found, one line for each such event."""
        return sorted(why for why in self.sought.values() if why)

    # ---- where things stand

    def place(self, r, key="t"):
        """The place of a record's begin (key "t") or end ("end"; its begin
        where it has none): a tuple that sorts as the order goes (None: not
        placed)."""
        k = self.rank.get((E, r.key)) if key == "end" else None
        if k is None:
            k = self.rank.get((B, r.key))
        return (k, 0.0) if k is not None else None

    def run_start(self, number):
        k = self.rank.get(("S", number))
        return (k, 0.0) if k is not None else None

    def run_end(self, number):
        k = self.rank.get(("X", number))
        return (k, 0.0) if k is not None else None

    def typed_place(self, k):
        at = self.rank.get(("T", k))
        return (at, 0.0) if at is not None else None

    def first(self, run, tid):
        """The first event of a thread (None: none yet)."""
        return self._first.get((run, tid))

    def at_time(self, t):
        """The place of what has only its time (a row of the tour's own):
        after the events placed up to the last that came no later."""
        return (bisect.bisect_right(self.times, t) - 0.5, 0.0)

    # ---- events and edges

    def _key(self, r, which):
        if self.timed:
            v = r.t if which == "t" or r.end is None else (max(r.end, r.t) if r.t is not None else r.end)
            if v is not None:
                return (v, r.run, r.seq, 0 if which == "t" else 1)
        return (float(r.run), r.run, r.seq, 0 if which == "t" else 1)

    def _run_key(self, run, which):
        v = run.start if which == "start" else run.end
        far = -1e18 if which == "start" else 1e18
        if self.timed and isinstance(v, (int, float)):
            return (v, run.number, far, 0)
        return (float(run.number), run.number, far, 0)

    def _run_typed(self, t):
        """The number of the run that what was typed went to (0: none)."""
        return next((run.number for run in self.runs.values() if run.terminal == t.terminal
                     and isinstance(run.start, (int, float)) and t.t is not None and run.start <= t.t
                     and (run.end is None or t.t <= run.end)), 0)

    def _event(self, e, key):
        if e in self.key_of:
            return
        self.key_of[e] = key
        self.pending.add(e)
        self.waiting[e] = 0

    def _edge(self, u, v):
        """u must come before v."""
        if u == v or u not in self.key_of or v not in self.key_of:
            return
        after = self.after.setdefault(u, set())
        if v in after:
            return
        after.add(v)
        if v in self.rank:
            # v is placed: it stays where it is unless u must move before it.
            if u not in self.rank or self.rank[u] > self.rank[v]:
                self._late.append((u, v))
        elif u not in self.rank:
            self.waiting[v] += 1

    def _place(self, e):
        self.pending.discard(e)
        self.rank[e] = len(self.placed)
        self.placed.append(e)
        t = self.key_of[e][0]
        self.times.append(max(t, self.times[-1]) if self.times else t)

    def _unplace(self, k):
        """The events from index k on are placed again."""
        for e in self.placed[k:]:
            del self.rank[e]
            self.pending.add(e)
        del self.placed[k:]
        del self.times[k:]
        for e in self.pending:
            self.waiting[e] = 0
        for u, vs in self.after.items():
            if u in self.rank:
                continue
            for v in vs:
                if v in self.pending:
                    self.waiting[v] += 1

    def _found(self, e, u):
        """e's cause is u."""
        self._edge(u, e)
        self.sought[e] = ""

    def _want(self, r, e, why, what, how):
        """e, an event of r, had its cause looked for and not found (why, in
        words): how(r) looks again when what comes."""
        if e in self.sought and not self.sought[e]:
            return
        self.sought[e] = why
        self._wanting.setdefault(what, []).append((r, how))

    def _again(self, what):
        """What the records that looked for it waited for has come: each
        looks again."""
        for r, how in self._wanting.pop(what, []):
            how(r)

    # ---- threads

    def _thread(self, r):
        """r's place among its thread's events: after the one before it (its
        records come in the order their calls began), a signal within the
        call it interrupted."""
        thread = (r.run, r.tid)
        b = (B, r.key)
        last = self._last.get(thread)
        previous = self.records.get(last[1]) if last is not None else None
        if r.kind == "signal" and previous is not None and last[0] == E and self.timed \
                and previous.t is not None and r.t is not None and previous.t <= r.t < (previous.end or r.t):
            # Delivered while the call waited: between its begin and its end.
            self._edge((B, previous.key), b)
            self._edge(b, last)
            return
        if last is not None:
            self._edge(last, b)
        self._edge(("S", r.run), b)
        self._last[thread] = (E, r.key) if (E, r.key) in self.key_of else b
        if ("X", r.run) in self.key_of:
            self._edge(self._last[thread], ("X", r.run))
        if last is None:
            self._first[thread] = b
            self._child(r)

    # ---- causes

    def _causes(self, r):
        """The causes of r's events that other records, or the typing,
        give, and those r gives others."""
        if r.kind == "signal":
            self._signal(r)
            return
        if r.kind != "call":
            return
        b = r.base
        if b in _MAKERS:
            self._makers.setdefault(r.run, []).append(r)
            self._maker(r)
        if b in _REAPS:
            self._reaped(r)
        if b == "exit_group":
            self._exits[r.run, r.pid] = r
            self._again(("end", r.run, r.pid))
        if b == "execve" and r.result.startswith("0"):
            self._again(("exec", r.run, r.pid))
        if b == "futex":
            self._futex(r)
        if b in _SIGNALS:
            self._again(("kill", r.run, r.pid))
        if b in _CONNECTS:
            port = _port(r.call)
            if port is not None:
                self._connects.setdefault(port, []).append(r)
                self._again(("connect", port))
        if b in _ACCEPTS and _count(r) is not None:
            self._accept(r)
        elif b in _IN or b in _OUT:
            self._moved(r, b in _IN)
        if r.never_returned:
            self._never(r)

    def _child(self, r):
        """The first event of a thread or process other than its run's own
        comes after the begin of the call that made it."""
        run = self.runs.get(r.run)
        if run is None or run.pid is None or r.tid == run.pid:
            return
        e = (B, r.key)
        maker = next((m for m in self._makers.get(r.run, ()) if _count(m) == r.tid), None)
        if maker is None:
            # vfork's child runs before vfork returns: the one under way.
            maker = next((m for m in self.records.values() if m.run == r.run and m.under_way
                          and m.kind == "call" and m.base in _MAKERS), None)
        if maker is not None:
            self._found(e, (B, maker.key))
        else:
            self._want(r, e, f"the call that made thread {r.tid} (run {r.run})", ("made", r.run, r.tid), self._child)

    def _maker(self, m):
        child = _count(m)
        if child is None:
            return
        self._again(("made", m.run, child))
        if m.base in _CHILD_WAITS:
            self._vfork(m)

    def _vfork(self, m):
        """vfork returns once its child runs another program or ends."""
        child = _count(m)
        e = (E, m.key)
        for x in self.records.values():
            if x.run == m.run and x.pid == child and x.kind == "call" and not x.under_way and (
                    (x.base == "execve" and x.result.startswith("0")) or x.base == "exit_group"):
                self._found(e, (E, x.key) if x.base == "execve" else (B, x.key))
                return
        self._want(m, e, f"the execve or end of vfork's child {child} (run {m.run})", ("exec", m.run, child),
                   self._vfork)
        self._wanting.setdefault(("end", m.run, child), []).append((m, self._vfork))

    def _reaped(self, r):
        child = _count(r)
        if child is None:
            return
        e = (E, r.key)
        end = self._end_of(r.run, child)
        if end is not None:
            self._found(e, end)
        else:
            self._want(r, e, f"the end of child {child} (run {r.run})", ("end", r.run, child), self._reaped)

    def _end_of(self, run, pid):
        """The event where a process ended: its exit_group's begin."""
        ender = self._exits.get((run, pid))
        return (B, ender.key) if ender is not None else None

    def _never(self, r):
        e = (E, r.key)
        end = self._end_of(r.run, r.pid)
        if end is not None and end != (B, r.key):
            self._found(e, end)
        else:
            self._want(r, e, f"the call that ended process {r.pid} (run {r.run})", ("end", r.run, r.pid),
                       self._never)

    def _signal(self, r):
        e = (B, r.key)
        m = re.match(r"--- (SIG\w+) \{(.*)\} ---", r.call)
        if not m:
            return
        name, fields = m.group(1), m.group(2)
        pid = re.search(r"si_pid=(\d+)", fields)
        if name == "SIGCHLD" and pid:
            end = self._end_of(r.run, int(pid.group(1)))
            if end is not None:
                self._found(e, end)
            else:
                self._want(r, e, f"the end of child {pid.group(1)} (run {r.run})", ("end", r.run, int(pid.group(1))),
                           self._signal)
            return
        key = next((k for k, s in KEY_SIGNALS.items() if s == name), None)
        if "SI_KERNEL" in fields and key is not None and self.typing:
            typed = self._keys.get((r.run, key))
            if typed:
                k = typed.pop(0)
                self.took[k] = r
                self._found(e, ("T", k))
            else:
                self._want(r, e, f"the key {key} (run {r.run})", ("typed", r.run), self._signal)
            return
        if pid:
            sender = next((x for x in self.records.values() if x.run == r.run and x.kind == "call"
                           and x.base in _SIGNALS and x.pid == int(pid.group(1)) and name in x.call), None)
            if sender is not None:
                self._found(e, (B, sender.key))
            else:
                self._want(r, e, f"the kill that sent {name} (run {r.run})", ("kill", r.run, int(pid.group(1))),
                           self._signal)

    # ---- futexes

    def _futex(self, r):
        """A futex call: a wake pairs with the waits it woke, a wait that
        was woken with its wake. A wait still under way (the live page) may
        be paired already: its wake has come, and woke it."""
        word = _word(r)
        calls = self._futexes.setdefault((r.run, r.pid, word), {})
        calls[r.key] = r
        args = r.parts.args
        if "WAKE" in args and _count(r) and not r.under_way:
            for wait in sorted((x for x in calls.values() if "WAIT" in x.parts.args
                                and (x.result == "0" or x.under_way)), key=lambda x: self.key_of[(B, x.key)]):
                if self._woke_it(r, wait):
                    self._pair(r, wait)
            self._again(("wake", r.run, r.pid, word))
        elif "WAIT" in args and r.result == "0":
            self._futex_again(r)

    def _futex_again(self, r):
        """A wait looks for the wake that woke it."""
        word = _word(r)
        wake = self.woken.get(r.key) or next((w for w in self._futexes.get((r.run, r.pid, word), {}).values()
                                              if "WAKE" in w.parts.args and not w.under_way
                                              and self._woke_it(w, r)), None)
        if wake is not None:
            self._pair(wake, r)
        else:
            self._want(r, (E, r.key), f"the wake of futex {word} (run {r.run})", ("wake", r.run, r.pid, word),
                       self._futex_again)

    def _woke_it(self, w, r):
        """Whether the wake w can have woken the wait r: of another thread,
        r under way while w was (one tracer stamps both: its stamps keep
        their order), r woken by no other wake, nor w out of wakes."""
        if w.tid == r.tid or r.key in self.woken or len(self.woke.get(w.key, ())) >= (_count(w) or 0):
            return False
        if not self.timed or None in (w.t, r.t):
            return True
        return r.t <= (w.end if w.end is not None else w.t) and (r.end is None or r.end >= w.t)

    def _pair(self, w, r):
        if self.woken.get(r.key) is not w:
            self.woke.setdefault(w.key, []).append(r)
            self.woken[r.key] = w
            self._edge((B, r.key), (B, w.key))
        if (E, r.key) in self.key_of:
            self._found((E, r.key), (B, w.key))

    # ---- what moves between processes

    def _moved(self, r, inward):
        thing = target(r)
        if thing is None:
            return
        kind = thing.key.split(":")[0]
        if kind == "queue":
            if inward:
                self._received(r)
            elif _count(r) is not None:
                data = bytes_of(r)
                self._sends.setdefault(thing.key, {}).setdefault(data, []).append(r)
                self._again(("send", thing.key, data))
                self._again(("send", thing.key, None))
        elif kind in ("pipe", "socket") and r.parts.fds:
            ends = _stream(r.parts.fds[0][1])
            n = _count(r)
            if ends is None or n is None:
                return
            if inward:
                self._read(r)
                return
            stream = ends[1]
            self._written.setdefault(stream, []).append((self._length.get(stream, 0), r))
            self._length[stream] = self._length.get(stream, 0) + n
            self._writers.setdefault(stream, set()).add((r.run, r.pid))
            self._again(("write", stream))
        elif kind == "terminal" and inward:
            self._typed_into(r)

    def _received(self, r):
        """A message received: after the send of the same bytes on the same
        queue (another process's first: the suite's own never take their
        messages back)."""
        if _count(r) is None or (E, r.key) in self.sought and not self.sought[(E, r.key)]:
            return
        queue = target(r).key
        e = (E, r.key)
        data = bytes_of(r)
        sends = self._sends.get(queue, {})
        alike = sends.get(data, []) if data is not None else [s for same in sends.values() for s in same]
        send = next((s for s in alike if s.pid != r.pid), None) or next(iter(alike), None)
        if send is None:
            self._want(r, e, f"the send on {queue} of what was received", ("send", queue, data), self._received)
            return
        sends[bytes_of(send)].remove(send)
        self._found(e, (B, send.key))

    def _read(self, r):
        """A read of a pipe or a TCP connection: after the writes of its
        bytes, by their places in the stream; its end of file after the ends
        of the processes that wrote."""
        stream = _stream(r.parts.fds[0][1])[0]
        e = (E, r.key)
        n = _count(r)
        if n == 0:
            ends = [self._end_of(run, pid) for run, pid in sorted(self._writers.get(stream, ()))]
            if ends and None not in ends:
                for end in ends:
                    self._found(e, end)
            else:
                for run, pid in sorted(self._writers.get(stream, ())):
                    if self._end_of(run, pid) is None:
                        self._wanting.setdefault(("end", run, pid), []).append((r, self._read))
                self._want(r, e, f"the end of the writers of {stream}", ("write", stream), self._read)
            return
        at = self._read_at.get((stream, r.key))
        if at is None:
            at = self._read_at.get(stream, 0)
            self._read_at[stream] = at + n
            self._read_at[stream, r.key] = at
        if self._length.get(stream, 0) < at + n:
            self._want(r, e, f"the writes of {stream} that it read", ("write", stream), self._read)
            return
        written = self._written.get(stream, [])
        # The writes that hold its bytes: from the last that began before
        # its end, back to the one that holds its first byte.
        k = bisect.bisect_left(written, at + n, key=lambda ow: ow[0])
        while k > 0:
            k -= 1
            offset, w = written[k]
            if offset + (_count(w) or 0) <= at:
                break
            self._found(e, (B, w.key))

    def _accept(self, r):
        port = _port(r.result) or _port(r.call)
        e = (E, r.key)
        connects = self._connects.get(port, [])
        if connects:
            self._found(e, (B, connects.pop(0).key))
        else:
            self._want(r, e, f"the connect to port {port}", ("connect", port), self._accept)

    # ---- what was typed

    def _typed_into(self, r):
        """A read of the terminal takes what was typed into it, in turn (a
        stream of the lines typed, each with its line end); one that found
        the end of input, the ^D typed."""
        e = (E, r.key)
        n = _count(r)
        if n is None or not self.typing:
            return
        if n == 0:
            typed = self._keys.get((r.run, "^D"))
            if typed:
                k = typed.pop(0)
                self.took[k] = r
                self._found(e, ("T", k))
            else:
                self._want(r, e, f"the ^D that ended the input (run {r.run})", ("typed", r.run), self._typed_into)
            return
        stream = ("typed", r.run)
        at = self._read_at.get((stream, r.key))
        if at is None:
            at = self._read_at.get(stream, 0)
            self._read_at[stream] = at + n
            self._read_at[stream, r.key] = at
        if self._input_length.get(r.run, 0) < at + n:
            self._want(r, e, f"the typing of what it read (run {r.run})", ("typed", r.run), self._typed_into)
            return
        for offset, k in self._input.get(r.run, []):
            line = len(self.typed[k].text.encode()) + 1
            if offset < at + n and offset + line > at:
                self._found(e, ("T", k))
                if k not in self.took:
                    self.took[k] = r
                    if not self.typed[k].ahead:
                        # Typed once the program waited for it: after it began to.
                        self._edge((B, r.key), ("T", k))


def of(recording):
    """The Order of a recording's events, all placed."""
    order = Order(recording.runs, recording.typed, recording.timed)
    order.add(recording.records)
    order.grow(final=True)
    return order
