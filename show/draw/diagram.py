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

The diagram grows with its records: Builder.add(record) takes them one at
a time, as strace writes them, and Builder.text() draws those it has (it
draws them all again: a few hundred records take milliseconds)."""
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
    """A scene's diagram, grown a record at a time: add() each record of
    the scene's runs (its recording's runs, mode and what was typed are
    given at the start), text() for the Diagram of those added so far."""

    def __init__(self, recording):
        self.scene = recording
        self.order = recording.ordered()
        self.timed = recording.timed
        self.runs = {run.number: run for run in recording.runs}
        self.pair = any(run.terminal for run in recording.runs)
        self.typed = recording.typed
        self.records = []          # all the records added
        self.drawn = []            # those the diagram draws

    def add(self, r):
        self.records.append(r)
        if _drawn(r, self.runs):
            self.drawn.append(r)

    def text(self):
        """The Diagram of the records added so far, or None where they
        have none to draw."""
        if not any(r.kind == "call" for r in self.drawn):
            return None
        return _Drawing(self).diagram()


class _Drawing:
    """One drawing of a builder's records."""

    def __init__(self, builder):
        self.builder = builder
        self.scene = builder.scene
        self.order = builder.order
        self.records = builder.records
        self.timed = builder.timed
        self.runs = builder.runs
        self.pair = builder.pair
        self.points = []           # (place, serial, [statement])
        self.current = ()          # the (run, seq) of the records being drawn, which their messages show
        self.lanes = Lanes(self.runs, self.pair, self.at)
        self.task_lane = self.lanes.task_lane

    def diagram(self):
        drawn = self.builder.drawn
        self.lanes.tasks(drawn)
        arrows = _arrows(self, drawn)
        _draw(self, arrows, drawn)
        self.current = ()
        _runs(self)
        return mermaid.write(self.points, self.lanes.all(), self.pair)

    def at(self, r, key="t"):
        """The place of a record in the diagram: where the scene's order of
        causes puts its begin, or its end (show.record.order)."""
        return self.order.place(r, key)

    def run_end(self, number):
        return self.order.run_end(number)

    def add(self, place, *statements):
        for s in statements:
            if isinstance(s, Msg) and not s.records:
                s.records = self.current
        self.points.append((place, len(self.points), list(statements)))

    def user(self, terminal):
        return self.lanes.user(terminal)

    def thing(self, thing, terminal, place):
        return self.lanes.thing(thing, terminal, place)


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
    builder = Builder(recording)
    for r in recording.records:
        builder.add(r)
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
    """The records as arrows in the order they began: consecutive calls
    alike (show.record.merge) are one."""
    ordered = sorted(records, key=b.at)
    for r in ordered:
        if r.kind == "call" and r.base == "openat" and not r.result.startswith("-"):
            # The file as the program named it ("/bin/ls"), whatever its
            # descriptor shows later ("/usr/bin/ls").
            opened = r.parts.strings[0][0] if r.parts.strings else None
            got = r.parts.fds[-1][1] if r.parts.fds else None
            if opened is not None and got is not None and thing_of(opened) and thing_of(got):
                b.lanes.alias[thing_of(got).key] = thing_of(opened).key
    stamps = merge.Stamps(records)
    arrows = []
    for run in merge.runs_of(ordered, whole_functions=True):
        r = run[0]
        lane = b.task_lane[(r.run, r.pid, r.tid)]
        to, inward = None, False
        if r.kind == "call" and r.base not in merge.OWN:
            thing = target(r)
            if thing is not None:
                to = b.thing(thing, r.terminal, b.at(r))
                inward = r.base in merge.INWARD
        arrows.append(Arrow(run, lane, to, inward, merge.waited(r, stamps)))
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


def _wakes(b, arrows):
    """Which futex wait each wake woke (the scene's order pairs them: a
    wait on the same word, of another thread of the same process, under
    way when the wake came), among those drawn as waits. {id(wake arrow):
    [wait arrows]}, and the ids of the wait arrows woken."""
    waits = {it.first.key: it for it in arrows if it.first.base == "futex" and it.blocked}
    taken, found = set(), {}
    for it in arrows:
        for r in b.order.woke.get(it.first.key, ()):
            w = waits.get(r.key)
            if w is not None:
                taken.add(id(w))
                found.setdefault(id(it), []).append(w)
    return found, taken


def _draw(b, arrows, records):
    main_of = {(run, pid): lane for (run, pid, tid), lane in b.task_lane.items() if pid == tid}
    wakes, woken = _wakes(b, arrows)
    mapped = {}    # lane: the shared memory it mapped, until its first read
    for it in arrows:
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
                continue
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
        elif base == "futex" and id(it) in wakes:
            b.add(begin, *[Msg(lane, w.lane, "->>", label(it.records, True), tip) for w in wakes[id(it)]])
        elif base == "futex" and it.blocked:
            b.add(begin, Msg(lane, lane, "->>", f"{via(r)}futex WAIT{at}", tip), Act(lane, True))
            if never:
                _never(b, it, end, tip, main_of)
            elif id(it) in woken:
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
        pressed = [b.order.typed_place(k) for k, x in b.order.took.items() if x is r]
        if pressed and pressed[0] is not None:
            place = pressed[0]
    b.add(place, Msg(source or lane, lane, "-)", words, r.call))


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _runs(b):
    """Each run's command, from its user to its process, and its exit
    status back."""
    for number, run in b.runs.items():
        pid = run.pid
        lane = b.task_lane.get((number, pid, pid))
        if lane is None:
            continue
        user = b.user(run.terminal)
        place = b.order.run_start(number)
        # A later run's process gets a lane of its own, made by its command
        # (in a pair, each terminal's lanes stand at the top, beside it).
        if not b.pair and number != min(b.runs):
            lane.made = True
        b.add(place, Msg(user, lane, "->>", run.command, run.command))
        status = run.status
        if isinstance(status, int) and status >= 0 and b.run_end(number) is not None:
            # The signal on a line of its own, which keeps the label clear of
            # the lane's end box where it starts.
            words = f"exit status {status}" + (f"\n(killed by {_signal_name(status - 128)})" if status > 128 else "")
            b.add(b.run_end(number), Msg(lane, user, "-->>", words))
