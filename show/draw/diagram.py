"""A scene as a sequence diagram, in Mermaid's text, drawn from the records
of its runs (its Recording, show.record.recording).

Lanes: the user at each terminal; each process and each thread, named by
its program and role; and between them the kernel objects they meet
through (the queue, the shared memory and the semaphore, the pipe, the TCP
connection, a file). A lane lasts as long as its process or thread: a later
run, a second child or a second worker has a lane of its own, which starts
where the command or the call that made it is drawn, and each lane ends
where the last arrow of its process or thread is drawn (a child's status
reaching its parent's wait4, a run's exit status).

Arrows: a call goes from its process to the object where it writes, sends
or maps, and from the object to its process where it reads or receives;
what is typed goes from the user to the read(0) that receives it, what a
program prints from the program to the user. Making a thread or a process
is an arrow to the new lane; a child's exit reaches its parent's wait4, a
signal its receiver, a futex wake the thread that waited. Consecutive
calls alike (show.record.merge) are one arrow.

Waiting: a call that blocked is an activation bar on its lane from the
call to its return, and the arrow that ends it says how long it waited. A
thread still waiting when its process ends keeps its bar until then; the
call that ended the process ends it too.

Each label is the call in short with its FILE:LINE (show.draw.labels);
the full calls and their results are in the diagram's titles (shown as
tooltips on the page) and in the text trace. The lanes are made in
show.draw.lanes, the text in show.draw.mermaid.

Order: each message stands where the scene's order of causes puts the
event it shows (show.record.order): a call's begin, or its end where it
brings something in (data, a connection, a wake-up, a child's end).

The diagram grows with that order: Builder.grow() draws the events placed
since it last did, each record's statements made once, and
Builder.text() writes the Mermaid text of all it has drawn. The trace
grows it once with a whole scene; the live page at each drawing, with
what its logs gained. A call still under way there is drawn waiting: an
open bar on its lane, labelled with what it waits in ("waiting in
read(0)…"), which its return closes with its result."""
import re
import signal

from show import programs, syscalls
from show.draw import labels, mermaid
from show.draw.labels import label, site, title, via, waited
from show.draw.lanes import Lanes
from show.draw.mermaid import Act, Msg, Note
from show.record import merge
from show.record.objects import target, thing_of

text = mermaid.text
short = labels.short

# The keys of the terminal that send a signal to its foreground programs.
_KEYS = {"SIGINT": "Ctrl-C", "SIGQUIT": "Ctrl-\\", "SIGTSTP": "Ctrl-Z"}
# The calls that make, wait for and signal processes: drawn whether the
# text shows them or not (the table's column event); those that signal.
_PROCESS_CALLS = syscalls.names(event=("make", "reap", "signal"))
_SIGNALS = syscalls.names(event="signal")


class Arrow:
    """What one arrow shows: one call, or consecutive calls alike."""

    def __init__(self, records, lane, target=None, inward=False, blocked=False):
        self.records = records
        self.lane = lane
        self.target = target       # the object's or user's Lane; None: the call stays on its lane
        self.inward = inward       # from the object to the thread
        self.blocked = blocked

    @property
    def first(self):
        return self.records[0]

    @property
    def last(self):
        return self.records[-1]


class Builder:
    """A scene's diagram, grown as the events of its records are placed in
    the order of their causes: grow(runs) draws the events the order placed
    since the last grow (runs: the scene's Runs so far), text() gives the
    Diagram of all that is drawn."""

    def __init__(self, order, was_waiting=()):
        self.order = order         # the scene's events in the order of their causes (show.record.order)
        self.runs = {}             # number: the Run
        self.pair = False
        self.points = []           # (place, serial, [statement]); a place: (event, how far after it)
        self.current = ()          # the (run, seq) of the records being drawn, which their messages show
        self.lanes = Lanes(self.runs, self.at)
        self.task_lane = self.lanes.task_lane
        self.stamps = merge.Stamps([])   # when the drawn records' threads began or ended calls
        self.mapped = {}           # lane: the shared memory it mapped, until its first read
        self.waits = {}            # the key of a futex wait drawn as a wait: its arrow
        self.waiting = {}          # the key of a call drawn while under way: its arrow
        self.was_waiting = set(was_waiting)   # the keys of the calls drawn while under way, ever
        self.deferred = set()      # the keys of calls under way that cannot wait: drawn once returned
        self.making = {}           # the key of a call under way that makes a lane not seen yet: its message
        self.seen = 0              # how many of the order's placed events are drawn
        self.commands = set()      # the runs whose command is drawn
        self.statuses = set()      # the runs whose exit status is drawn
        self.drawable = False      # some call is drawn

    @property
    def records(self):
        """Every record of the scene so far (the call that ended a process,
        a child's exit status: what a drawing looks up)."""
        return self.order.records.values()

    def grow(self, runs):
        """Draws what the order placed since the last grow."""
        for run in runs:
            self.runs[run.number] = run
        self.pair = self.lanes.pair = any(run.terminal for run in self.runs.values())
        placed = self.order.placed
        events, self.seen = placed[self.seen:], len(placed)
        new, ended = [], []
        for kind, key in events:
            r = self.order.records.get(key) if kind in "BE" else None
            if r is None:
                continue
            if kind == "B" and _drawn(r, self.runs):
                if r.under_way and not _waits(r):
                    # Caught on its way (a write, a wake): drawn once it has returned.
                    self.deferred.add(key)
                else:
                    new.append(r)
            elif kind == "E" and key in self.waiting:
                ended.append(r)
            elif kind == "E" and key in self.deferred:
                self.deferred.discard(key)
                new.append(r)
        for r in new:
            if (r.run, r.pid, r.tid) not in self.task_lane:
                self.lanes.task(r)
                _made_now(self, r)
            else:
                self.lanes.task(r)
        for r in new:
            if not r.under_way:
                self.stamps.add(r)
        for it in _arrows(self, new):
            r = it.first
            if r.under_way:
                _waiting(self, it)
            elif r.key in self.was_waiting:
                # Drawn waiting before the order had to be drawn again: so again.
                _waiting(self, it)
                _ended(self, r)
            else:
                _draw(self, it)
        for r in ended:
            _ended(self, r)
        self.current = ()
        _runs(self)
        self.drawable = self.drawable or any(r.kind == "call" for r in new)

    def text(self):
        """The Diagram drawn so far, or None where it has nothing."""
        if not self.drawable:
            return None
        rank = self.order.rank
        self.lanes.name()
        for lane in self.lanes.all():
            lane.first = self._resolve(self.lanes.first_of.get(lane.id)) if lane.id in self.lanes.first_of else ()
        points = [(self._resolve(place), serial, group) for place, serial, group in self.points
                  if place[0] in rank]
        return mermaid.write(points, self.lanes.all(), self.pair)

    def _resolve(self, place):
        return (self.order.rank[place[0]], place[1])

    def at(self, r, key="t"):
        """The place of a record's begin, or end: the event it is in the
        scene's order of causes (show.record.order)."""
        end = ("E", r.key)
        if key == "end" and end in self.order.key_of:
            return (end, 0.0)
        return (("B", r.key), 0.0)

    def run_end(self, number):
        return (("X", number), 0.0)

    def add(self, place, *statements):
        for s in statements:
            if isinstance(s, Msg) and not s.records:
                s.records = self.current
        self.points.append((place, len(self.points), list(statements)))

    def user(self, terminal):
        return self.lanes.user(terminal)

    def thing(self, thing, terminal, place):
        return self.lanes.thing(thing, terminal, place)


def _waits(r):
    """Whether a call under way waits for others (input, a child, a
    wake-up, its time), and so is drawn waiting."""
    return r.base in merge.WAIT_FOR_OTHERS and (r.base != "futex" or "WAIT" in r.call)


def _drawn(r, runs):
    """True for a record the diagram shows: those the text trace shows, the
    calls that make, wait for and signal processes, and the start of a
    program that a run started (an execve that succeeded in a process of
    the run, which then runs another program)."""
    if r.startup:
        return False
    if r.kind == "call" and r.base == "execve":
        return r.result.startswith("0") and (r.run not in runs or r.program != runs[r.run].program)
    return r.shown or (r.kind == "call" and r.base in _PROCESS_CALLS)


def diagram(recording):
    """The Diagram of a scene's records (its Recording), or None when it
    has none to draw: the page says why (empty_note)."""
    if recording.skipped:
        return None
    builder = Builder(recording.ordered())
    builder.grow(recording.runs)
    return builder.text()


def empty_note(recording):
    """The one line a section shows instead of a diagram."""
    if recording.skipped:
        return f"Not played: {recording.skipped}."
    unlogged = [run.unlogged for run in recording.runs if run.unlogged]
    if unlogged:
        return f"No system call was recorded: {unlogged[0]}."
    if recording.stuck:
        return f"No system call was recorded: the scene stopped ({recording.stuck})."
    return "No system call was recorded in this scene's runs."


def _arrows(b, records):
    """New records (in the order their begins are placed) as arrows:
    consecutive calls alike (show.record.merge) are one; a call under way
    is one alone."""
    for r in records:
        if r.kind == "call" and r.base == "openat" and not r.result.startswith("-"):
            # The file as the program named it ("/bin/ls"), whatever its
            # descriptor shows later ("/usr/bin/ls").
            opened = r.parts.strings[0][0] if r.parts.strings else None
            got = r.parts.fds[-1][1] if r.parts.fds else None
            if opened is not None and got is not None and thing_of(opened) and thing_of(got):
                b.lanes.alias[thing_of(got).key] = thing_of(opened).key
    arrows = []
    runs = merge.runs_of(records, whole_functions=True, stamps=b.stamps)
    # A call drawn waiting stands alone, as it did.
    runs = [part for run in runs for part in ([[x] for x in run] if len(run) > 1 and any(
        x.key in b.was_waiting for x in run) else [run])]
    for run in runs:
        r = run[0]
        lane = b.task_lane[(r.run, r.pid, r.tid)]
        to, inward = None, False
        if r.kind == "call" and r.base not in merge.OWN:
            thing = target(r)
            if thing is not None:
                to = b.thing(thing, r.terminal, b.at(r))
                inward = r.base in merge.INWARD
        arrows.append(Arrow(run, lane, to, inward, r.under_way or merge.waited(r, b.stamps)))
    return arrows


def _status_of(records, child, run):
    """What a child's end says: the status its exit_group gave, or its
    SIGCHLD's."""
    for r in records:
        if r.run == run and r.pid == child and r.base == "exit_group":
            return f"exit({r.parts.plain_args})"
    for r in records:
        if r.run == run and r.kind == "signal" and f"si_pid={child}," in r.call:
            m = re.search(r"si_status=(\w+)", r.call)
            if m:
                return f"exit({m.group(1)})" if "CLD_EXITED" in r.call else f"killed by {m.group(1)}"
    return "its end"


def _main_of(b):
    """The lane of each process's main thread, by (run, pid)."""
    return {(run, pid): lane for (run, pid, tid), lane in b.task_lane.items() if pid == tid}


def _woken_lanes(b, r):
    """The lanes of the futex waits (drawn as waits) that the wake r woke:
    the scene's order pairs them (a wait on the same word, of another
    thread of the same process, under way when the wake came)."""
    return [b.waits[w.key].lane for w in b.order.woke.get(r.key, ()) if w.key in b.waits]


def _draw(b, it):
    """The statements of one arrow, at its begin and its end."""
    main_of = _main_of(b)
    records = b.records
    mapped = b.mapped
    if it.first.base == "futex" and it.blocked and "WAIT" in it.first.call:
        b.waits[it.first.key] = it
    b.current = tuple((x.run, x.seq) for x in it.records)
    r, lane, base = it.first, it.lane, it.first.base
    tip = title(it.records)
    begin = b.at(r)
    end = b.at(it.last, "end")
    where = site(r)
    at = f"\n{where}" if where else ""
    # A call still waiting when its process ended: its bar goes on
    # until then.
    never = r.kind == "call" and it.blocked and it.last.result == "?" and not base.startswith("exit")
    wakes = _woken_lanes(b, r) if base == "futex" else []
    if r.kind == "signal":
        _signal(b, it, main_of)
    elif r.kind == "exit":
        b.add(begin, Note((lane,), r.call.strip("+ ")))
    elif base in merge.MAKERS:
        child = r.result.split("<")[0]
        new = None
        if child.isdigit():
            thread = "CLONE_THREAD" in r.call
            key = (r.run, r.pid, int(child)) if thread else (r.run, int(child), int(child))
            new = b.task_lane.get(key)
        if new is None or new is lane:
            b.add(begin, Msg(lane, lane, "->>", label(it.records, True), tip))
            return
        new.made = True
        made = Msg(lane, new, "->>", label(it.records, True), tip)
        b.add(begin, made, *([Act(lane, True)] if it.blocked else []))
        if it.blocked:
            # vfork returns once the child has left its parent's memory.
            ran = any(x.base == "execve" and b.task_lane.get((x.run, x.pid, x.tid)) is new
                      for x in records)
            how = "runs another program" if ran else "has ended"
            b.add(end, Msg(new, lane, "-->>", f"{base} returns: the child {how}\nafter {waited(r)}", tip),
                  Act(lane, False))
    elif base == "wait4":
        child = r.result.split("<")[0]
        source = main_of.get((r.run, int(child))) if child.isdigit() else None
        reaches = f"{_status_of(records, int(child), r.run) if child.isdigit() else ''} reaches {via(r)}wait4"
        if it.blocked:
            waits = f"{via(r)}wait4({r.parts.plain_args.split(',')[0]}) waits{at}"
            b.add(begin, Msg(lane, lane, "->>", waits, tip),
                  Act(lane, True))
            if never:
                _never(b, it, end, tip, main_of)
            elif source is not None:
                b.add(end, Msg(source, lane, "->>", f"{reaches}{labels.result(r)}\nafter {waited(r)}", tip),
                      Act(lane, False))
            else:
                b.add(end, Msg(lane, lane, "-->>", f"wait4{labels.result(r)}\nafter {waited(r)}", tip),
                      Act(lane, False))
        elif source is not None:
            # Where the child's end reaches it: its end.
            b.add(end, Msg(source, lane, "->>", f"{reaches}{labels.result(r)}{at}", tip))
        else:
            b.add(begin, Msg(lane, lane, "->>", label(it.records, True), tip))
    elif base == "futex" and wakes:
        b.add(begin, *[Msg(lane, woken, "->>", label(it.records, True), tip) for woken in wakes])
    elif base == "futex" and it.blocked:
        b.add(begin, Msg(lane, lane, "->>", f"{via(r)}futex WAIT{at}", tip), Act(lane, True))
        if never:
            _never(b, it, end, tip, main_of)
        elif r.key in b.order.woken:
            b.add(end, Act(lane, False))
        else:
            b.add(end, Msg(lane, lane, "-->>", f"futex{labels.result(r)}\nafter {waited(r)}", tip), Act(lane, False))
    elif base == "clock_nanosleep" and it.blocked:
        b.add(begin, Msg(lane, lane, "->>", label(it.records, True), tip), Act(lane, True))
        if never:
            _never(b, it, end, tip, main_of)
        else:
            words = f"wakes after {waited(r)}" if r.end else "never returned"
            b.add(end, Msg(lane, lane, "-->>", words, tip), Act(lane, False))
    elif base in _SIGNALS:
        pid = re.match(r"\s*(\d+)", r.parts.args)
        to = main_of.get((r.run, int(pid.group(1)))) if pid else None
        b.add(begin, Msg(lane, to or lane, "-)", label(it.records, True), tip))
    elif base in merge.OWN:
        b.add(begin, Msg(lane, lane, "->>", label(it.records, True), tip))
    else:
        _io(b, it, tip, begin, end, main_of if never else None)
        _stores(b, it, mapped)


def _never(b, it, end, tip, main_of):
    """The end of a call that never returned, its process having ended
    meanwhile: the call's bar closes where the process ended, and an arrow
    from the thread that ended the process (its exit_group; else from the
    process's main thread) ends the waiting thread's lane."""
    r, lane = it.first, it.lane
    statements = [Msg(lane, lane, "-->>", f"{r.name} never returned: the process ended", tip), Act(lane, False)]
    ender = next((x for x in b.records if x.run == r.run and x.pid == r.pid
                  and x.kind == "call" and x.base == "exit_group"), None)
    source = b.task_lane.get((ender.run, ender.pid, ender.tid)) if ender else None
    if source is None or source is lane:
        source = main_of.get((r.run, r.pid))
    if source is not None and source is not lane:
        if ender is not None:
            where = site(ender)
            words = f"{via(ender)}{short(ender)}: every thread ends" + (f"\n{where}" if where else "")
            statements.append(Msg(source, lane, "-x", words, title([ender])))
        else:
            statements.append(Msg(source, lane, "-x", "the process ends: every thread ends"))
    b.add(end, *statements)


def _io(b, it, tip, begin, end, main_of=None):
    """A call on an object (or on the terminal, the user's lane), or one
    that stays on its lane (main_of given: a call that never returned)."""
    lane, to, r = it.lane, it.target, it.first
    if main_of is not None:
        b.add(begin, Msg(lane, to or lane, "->>", label(it.records), tip), Act(lane, True))
        _never(b, it, end, tip, main_of)
        return
    words = label(it.records)
    failed = it.last.result.startswith(("-1", "?"))
    took = f"waited {waited(r, it.last)}" if waited(r, it.last) else ""
    if to is None:
        if it.blocked:
            b.add(begin, Msg(lane, lane, "->>", words, tip), Act(lane, True))
            b.add(end, Act(lane, False))
        else:
            b.add(begin, Msg(lane, lane, "->>", words, tip))
    elif it.inward:
        # From the object, where the data (or the connection) comes from,
        # when it came: at the call's end.
        if it.blocked:
            b.add(begin, Act(lane, True))
            said = labels.also(words, took) if took else words
            back = Msg(lane, lane, "-->>", said, tip) if failed else Msg(to, lane, "->>", said, tip)
            b.add(end, back, Act(lane, False))
        else:
            b.add(end, Msg(lane, lane, "->>", words, tip) if failed else Msg(to, lane, "->>", words, tip))
    elif it.blocked:
        b.add(begin, Msg(lane, to, "->>", words, tip), Act(lane, True))
        b.add(end, Msg(lane, lane, "-->>", f"{r.name} returns" + (f"\n{took}" if took else ""), tip),
              Act(lane, False))
    else:
        b.add(begin, Msg(lane, to, "->>", words, tip))


def _stores(b, it, mapped):
    """The note on stores into shared memory, where the program writes its
    block: right after it maps it, or after the first line it reads then."""
    r = it.first
    known = programs.BY_NAME.get(r.program)
    store = known.store if known else None
    if store is None:
        return
    note = store.note + ": stores into shared memory make no system call"
    target = it.target
    if r.base == "mmap" and target is not None and target.label.startswith("shared memory"):
        if store.where == "map":
            place = b.at(it.last, "end")
            b.add((place[0], place[1] + 0.25), Note((it.lane, target), note))
        else:
            mapped[it.lane] = target
    elif store.where == "read" and it.lane in mapped and r.base == "read" and target is not None \
            and target.kind == "user":
        shm = mapped.pop(it.lane)
        place = b.at(it.last, "end")
        b.add((place[0], place[1] + 0.25), Note((it.lane, shm), note))


def _signal(b, it, main_of):
    """A signal, from its sender (a process of the scene, or the terminal
    where its key was pressed) to its receiver."""
    r, lane = it.first, it.lane
    m = re.match(r"--- (SIG\w+) \{(.*)\} ---", r.call)
    name, fields = (m.group(1), m.group(2)) if m else (r.call.strip("- "), "")
    pid = re.search(r"si_pid=(\d+)", fields)
    source = main_of.get((r.run, int(pid.group(1)))) if pid else None
    words = name
    if name == "SIGCHLD":
        how = re.search(r"si_code=CLD_(\w+)", fields)
        status = re.search(r"si_status=(\w+)", fields)
        words = f"SIGCHLD: the child {how.group(1).lower() if how else 'changed'}" + (
            f", status {status.group(1)}" if status else "")
    place = b.at(r)
    if source is None and "SI_KERNEL" in fields and name in _KEYS:
        # The terminal's key: drawn when it was pressed, before what the
        # signal did to the calls under way.
        terminal = b.runs[r.run].terminal if r.run in b.runs else ""
        source = b.user(terminal)
        words = f"{_KEYS[name]} → {name}"
        pressed = [k for k, x in b.order.took.items() if x is r]
        if pressed:
            place = (("T", pressed[0]), 0.0)
    b.add(place, Msg(source or lane, lane, "-)", words, r.call))


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _runs(b):
    """Each run's command, from its user to its process, where its run
    starts, and its exit status back where it ends (each drawn once, once
    its run's process has a lane and the order has placed that event)."""
    for number, run in b.runs.items():
        pid = run.pid
        lane = b.task_lane.get((number, pid, pid))
        if lane is None:
            continue
        if number not in b.commands and ("S", number) in b.order.rank:
            b.commands.add(number)
            user = b.user(run.terminal)
            # A later run's process gets a lane of its own, made by its
            # command (in a pair, each terminal's lanes stand at the top,
            # beside it).
            if not b.pair and number != min(b.runs):
                lane.made = True
            b.add((("S", number), 0.0), Msg(user, lane, "->>", run.command, run.command))
        status = run.status
        if number not in b.statuses and isinstance(status, int) and status >= 0 and ("X", number) in b.order.rank:
            b.statuses.add(number)
            # The signal on a line of its own, which keeps the label clear of
            # the lane's end box where it starts.
            words = f"exit status {status}" + (f"\n(killed by {_signal_name(status - 128)})" if status > 128 else "")
            b.add(b.run_end(number), Msg(lane, b.user(run.terminal), "-->>", words))


def _waiting(b, it):
    """A call still under way (the live page): an open bar on its lane
    from where it began, labelled with what it waits in; its return
    closes it (_ended). A call that makes a process, under way (vfork,
    whose child runs first), makes its child's lane there."""
    r, lane = it.first, it.lane
    b.waiting[r.key] = it
    b.was_waiting.add(r.key)
    if r.base == "futex":
        b.waits[r.key] = it
    b.current = ((r.run, r.seq),)
    tip = f"{r.call} <unfinished ...>"
    child = _made_by_under_way(b, r) if r.base in merge.MAKERS else None
    if child is not None:
        child.made = True
        b.add(b.at(r), Msg(lane, child, "->>", labels.waiting(r), tip), Act(lane, True))
        return
    message = Msg(lane, lane, "->>", labels.waiting(r), tip)
    if r.base in merge.MAKERS:
        # Its child's first calls may come later: the message goes to it then.
        b.making[r.key] = message
    b.add(b.at(r), message, Act(lane, True))


def _made_now(b, r):
    """A lane made by a call under way drawn before its first record came:
    that call's message goes to it, which makes it where it was drawn."""
    if not b.making:
        return
    first = b.order.first(r.run, r.tid)
    for key, message in list(b.making.items()):
        if first in b.order.after.get(("B", key), ()):
            lane = b.task_lane[(r.run, r.pid, r.tid)]
            message.target = lane
            lane.made = True
            del b.making[key]
            return


def _made_by_under_way(b, r):
    """The lane of the thread or process that a call still under way is
    making (its first event comes after the call's begin, by the order of
    causes), or None."""
    for kind, key in b.order.after.get(("B", r.key), ()):
        x = b.order.records.get(key) if kind == "B" else None
        if x is not None and (x.run, x.tid) != (r.run, r.tid):
            lane = b.task_lane.get((x.run, x.pid, x.tid))
            if lane is not None and not lane.made:
                return lane
    return None


def _ended(b, r):
    """The return of a call drawn while under way: what its arrow draws at
    its end (its result, the bar closed), its begin being drawn already."""
    it = b.waiting.pop(r.key)
    b.making.pop(r.key, None)
    mark = len(b.points)
    _draw(b, Arrow([r], it.lane, it.target, it.inward, True))
    begin = b.at(r)
    b.points[mark:] = [point for point in b.points[mark:] if point[0] != begin]
