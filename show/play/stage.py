"""Plays a scene: starts its programs on terminals of their own, waits
before each step until the programs stand where the step needs them, types
what the scene types, and keeps what each terminal showed, with the time
each row appeared. The tour shows the result; the trace records the
programs' system calls meanwhile (a tracer hooks into each start).

The transcript is in causal order, the same in every run: after a step,
the rows of the side it typed into (or started) come first, then the other
side's. Two sides take turns: while one side's output flows, the other's
terminal holds it (as Ctrl-S does), until the flowing side has settled;
then the other side flows, and so on until neither shows anything new. So
a row that shows what one side received comes after the row where the
other side sent it, and what a side prints because of the other's answer
comes after that answer."""

import os
import select
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from show.play import names, procs
from show.play import room as rooms
from show.play.runner import SCENE_PATH
from show.scenes import Key, Pause, Run, Show, Type
from show.play.terminal import KEYS, NotStarted, Screen, Terminal

# How long a step waits for the programs before the scene is given up.
STEP_TIMEOUT = 20.0
# The width the tour lays out to when it writes to a file or a pipe.
COLUMNS = 80


def widths(columns):
    """The width of a terminal alone, and of each of two side by side
    (with " │ " between them), in a layout of that many columns."""
    return columns, (columns - 3) // 2


class Stuck(Exception):
    """A step waited in vain (what it waited for)."""


@dataclass
class Played:
    """One run of a program in a scene."""
    number: int
    side: str
    program: str
    command: str            # as the transcript shows it
    terminal: Terminal = None
    screen: Screen = None
    start: float = 0.0
    end: float = 0.0
    status: int = None      # as a shell gives it; None: not started
    failure: str = ""       # why it could not be started
    keys: list = field(default_factory=list)   # the keys pressed in its terminal
    fed: int = 0            # the terminal's chunks of output fed to its screen so far


@dataclass
class Item:
    """Something the transcript shows: a row of a terminal, a line of the
    tour's own between runs (side None), or of a file shown ("show"), with
    the time it appeared (a row: the time its line was finished). Items
    come in causal order (see above), not sorted by time."""
    time: float
    side: object
    text: str
    run: int = None     # the number of the run it belongs to (None: the tour's own)
    row: int = None     # a row the run's program printed: its index in the run's screen rows


def holds(when, run_of, where):
    """Whether a step's `when` holds (show/scenes.py), for the tour and the
    live page alike: each (state, side, text...) of it. run_of(side) gives
    the side's current run as (started, running, its program's pid, a
    function that gives what it has printed); where, the place of the
    names."""
    for state, side, *text in when:
        started, running, pid, output = run_of(side)
        if state == "ended":
            if not started or running:
                return False
        elif state == "shows":
            if text[0].encode() not in output():
                return False
        elif state != "listens" and not running:
            return False
        elif not names.stands(state, pid, where):
            return False
    return True


class Stage:
    """Plays one scene. In a room of its own where rooms work here (unless
    shared=True): its programs then meet through the room's own names, and
    nobody else's object or port can stop it or be touched by it; else on
    the host's names, which it checks before and cleans after."""

    def __init__(self, scene, build, tracer=None, columns=COLUMNS, shared=False):
        self.scene = scene
        self.build = build
        self.tracer = tracer
        self.columns = columns
        alone, pair = widths(columns)
        self.width = pair if len(scene.sides) == 2 else alone
        self.runs = []
        self.items = []
        self.pending = {side: [] for side in scene.sides}   # rows not yet placed in items
        self.acted = scene.sides[0]   # the side of the last step that typed or started
        self.current = {}          # side: its Played running now (or last)
        self.typed = []            # (time, side, what the user typed: a line, or a key ^C ^D)
        self.ahead = set()         # the times of what was typed before its program waited for it
        self.skipped = ""
        self.stuck = ""
        self.dir = None
        self.shared = shared or not rooms.here().ok
        self.room = None           # the room it plays in
        self.where = names.HOST    # the place of the names it uses
        self.recording = None      # what the tracer made of the scene (show.record.recording)

    # ---- the scene as a whole

    def play(self):
        if not self.shared:
            self.room = rooms.fresh()
            if self.room.private:
                self.where = names.room(self.room.pid)
        self.skipped = names.busy(self.scene.uses, self.where)
        if self.skipped:
            self._close_room()
            if self.tracer is not None:
                self.recording = self._recorded()
            return self
        # A room is new: none of the names is there, and what the scene
        # leaves goes with it.
        before = names.taken(self.where) if self.where.shared else names.Taken()
        self.dir = tempfile.mkdtemp(prefix=f"syslab-scene-{self.scene.name}.")
        try:
            for make in self.scene.make:
                self._make(make)
            for step in self._steps():
                self._step(step)
            for played in list(self.current.values()):
                self._until(lambda p=played: self._ended(p), f"{played.program} to end")
        except Stuck as e:
            self.stuck = str(e)
        finally:
            for played in self.runs:
                if played.terminal is not None:
                    played.terminal.flow(True)
                self._finish(played, force=True)
            self._place(self.acted)
            self._close_room()
            names.clean(self.scene.uses, before, self.where)
            try:
                if self.tracer is not None:
                    self.recording = self._recorded()
            finally:
                shutil.rmtree(self.dir, ignore_errors=True)
        return self

    def _recorded(self):
        """What the tracer makes of the scene, from what it played."""
        runs = [{"number": p.number, "side": p.side, "program": p.program, "command": p.command,
                 "start": p.start, "end": p.end, "status": p.status, "failure": p.failure, "keys": list(p.keys),
                 "rows": list(p.screen.rows) if p.screen is not None else []} for p in self.runs]
        typed = [(t, side, text, t in self.ahead) for t, side, text in self.typed]
        transcript = [(item.time, item.side, item.text, item.run, item.row) for item in self.items]
        return self.tracer.scene_ended(self.scene, runs, typed, transcript, self.width, self.skipped, self.stuck)

    def _close_room(self):
        """Ends the room, and with it whatever its programs left."""
        if self.room is not None:
            self.room.close()
            self.room = None

    def _steps(self):
        """The scene's steps, without a run that preloads a stand-in this
        build lacks (or that a real device makes needless), nor what the
        scene shows of that run."""
        stand_in = self._stand_in()
        steps, dropping = [], False
        for step in self.scene.steps:
            if isinstance(step, Run):
                dropping = bool(step.preload) and stand_in is None
            elif not isinstance(step, Show):
                dropping = False
            if not dropping:
                steps.append(step)
        return steps

    def _stand_in(self):
        need = self.scene.preload_needed
        if not need or os.path.exists(names.DEVICE):
            return None
        path = self.build.library(need)
        return path if path.is_file() else None

    def _make(self, make):
        source = Path(self.dir, Path(make.command[-1]).name)
        source.write_text(make.source)
        r = subprocess.run(list(make.command), cwd=self.dir, capture_output=True, text=True)
        if r.returncode != 0:
            raise Stuck(f"{' '.join(make.command)} failed: {(r.stderr or r.stdout).strip()}")

    # ---- steps

    def _step(self, step):
        self._act(step)
        if isinstance(step, (Run, Type, Key)):
            self.acted = step.side

    def _add(self, side, text, when, run=None, row=None):
        """A row of a side's terminal waits in its side's order until it is
        placed; a line of the tour's own is placed at once, after them."""
        if side in self.pending:
            self.pending[side].append(Item(when, side, text, run, row))
        else:
            self._place(self.acted)
            self.items.append(Item(when, side, text))

    def _place(self, first):
        """Places the rows that wait: the given side's first, then the
        others' in the scene's order."""
        for side in sorted(self.pending, key=lambda s: s != first):
            self.items += self.pending[side]
            self.pending[side] = []

    def _in_turns(self, condition, what):
        """Two sides take turns: one side's output flows while the other's
        terminal holds it, until the flowing side has settled; its rows are
        placed as its turn ends. The side of the last step goes first. Done
        once both sides' turns in a row showed nothing new and the
        condition holds. A message that reaches a side late (its delivery
        is the kernel's to schedule) waits for that side's next turn, so the
        order does not depend on it."""
        deadline = time.monotonic() + STEP_TIMEOUT
        order = sorted(self.scene.sides, key=lambda s: s != self.acted)
        turn, quiet = 0, 0
        while True:
            side = order[turn % len(order)]
            turn += 1
            self._flow_only(side)
            played = self.current.get(side)
            if played is not None and played.terminal is not None:
                # A program that ended is taken to its exit status in its
                # own turn: the other side may answer its end.
                self._until(lambda: (played.terminal.master is not None and procs.alive(played.terminal.pid))
                            or self._ended(played), f"{side} to settle", only=[played], gap=0.002)
            quiet = quiet + 1 if not self.pending[side] else 0
            self.items += self.pending[side]
            self.pending[side] = []
            if quiet >= len(order) and condition():
                return
            if time.monotonic() > deadline:
                raise Stuck(f"waited {STEP_TIMEOUT:.0f} s for {what}")

    def _until_echoed(self, played, before, echo):
        """Waits until the terminal has echoed what was typed: the line
        discipline takes typed input in its own time, and what the program
        does with the line comes after its echo."""
        deadline = time.monotonic() + STEP_TIMEOUT
        while echo not in played.terminal.output()[before:]:
            if self._ended(played):
                return
            if time.monotonic() > deadline:
                raise Stuck(f"waited {STEP_TIMEOUT:.0f} s for the terminal to echo {echo!r}")
            self._pump(0.002)

    def _until_read(self, played, reads):
        """Waits until the read that takes an end of input has returned
        (reads: procs.user_reads before the key), or the program has ended.
        There is no echo to wait for, and what the program does at its end
        of input comes after that read."""
        deadline = time.monotonic() + STEP_TIMEOUT
        while reads and not procs.read_returned(reads):
            if self._ended(played):
                return
            if time.monotonic() > deadline:
                raise Stuck(f"waited {STEP_TIMEOUT:.0f} s for the program to take the end of input")
            self._pump(0.002)

    def _flow_only(self, side):
        """Lets the output of the side's terminal flow and holds the other
        side's: the typed text's echo, too, needs its terminal flowing."""
        if len(self.scene.sides) > 1:
            for played in self.current.values():
                if played.terminal is not None:
                    played.terminal.flow(played.side == side)

    def _act(self, step):
        if isinstance(step, Run):
            self._until(lambda: self._holds(step.when), self._what(step.when))
            self._place(self.acted)
            self.acted = step.side
            self._flow_only(step.side)
            self._start(step)
        elif isinstance(step, (Type, Key)):
            when = step.when if step.when is not None else (("waits", step.side),)
            self._until(lambda: self._holds(when), self._what(when))
            self._place(self.acted)
            self._flow_only(step.side)
            played = self.current[step.side]
            terminal = played.terminal
            now = time.time()
            self.typed.append((now, step.side, step.text if isinstance(step, Type) else step.key))
            if ("waits", step.side) not in when:
                self.ahead.add(now)
            if isinstance(step, Type):
                before = len(terminal.output())
                terminal.type(step.text)
                self._until_echoed(played, before, step.text.encode() + b"\r\n")
            else:
                played.keys.append(step.key)
                if not KEYS[step.key][1]:
                    # The terminal shows nothing for it: the screen shows it
                    # where it was pressed, after all the output before it.
                    self._feed(played)
                    played.screen.key(step.key, now)
                reads = procs.user_reads(terminal.pid)
                terminal.key(step.key)
                if step.key == "^D":
                    self._until_read(played, reads)
        elif isinstance(step, Pause):
            deadline = time.monotonic() + step.seconds
            while time.monotonic() < deadline:
                self._pump(0.01)
        elif isinstance(step, Show):
            self._until(lambda: all(self._ended(p) for p in self.current.values()), "the runs to end")
            self._show(step)

    def _start(self, step):
        played = Played(len(self.runs) + 1, step.side, step.program,
                        "$ " + " ".join([step.shown or step.program] + list(step.args)))
        if step.preload:
            played.command = f"$ LD_PRELOAD={step.preload} " + played.command[2:]
        env = {k: v.replace("{scene}", self.dir) for k, v in step.env}
        if step.preload:
            env["LD_PRELOAD"] = str(self._stand_in())
        cwd = str(self.build.bin) if step.cwd == "bin" else self.dir
        argv = self.build.argv(step.program, step.args, env, shown=step.shown or None)
        program_env = dict(os.environ, PATH=SCENE_PATH)
        program_env.pop("CHAT_HOST", None)   # the scenes' chat stays on this host
        if not self.build.runner:
            program_env.update(env)
        if self.tracer is not None:
            argv = self.tracer.wrap(played.number, played.program, argv)
        previous = self.current.get(step.side)
        if previous is not None:
            self._finish(previous)
        self.runs.append(played)
        self.current[step.side] = played
        played.start = time.time()
        self._add(step.side, played.command, played.start, played.number)
        played.screen = Screen(self.width)
        try:
            played.terminal = Terminal(argv, cwd=cwd, env=program_env, columns=self.width,
                                       room=self.room if self.room is not None and self.room.private else None)
        except NotStarted as e:
            played.failure = e.args[0]
            played.end = time.time()
            self._add(step.side, f"[could not be started: {played.failure}]", played.end, played.number)

    def _show(self, step):
        now = time.time()
        self._add(None, step.what, now)
        for line in shown_file(self.dir, step).splitlines():
            self._add("show", line, now)

    # ---- where the programs stand

    def _holds(self, when):
        def run_of(side):
            played = self.current.get(side) if side is not None else None
            if played is None:
                return False, False, None, lambda: b""
            t = played.terminal
            return True, not self._ended(played), t.pid if t else None, t.output if t else (lambda: b"")
        return holds(when, run_of, self.where)

    @staticmethod
    def _what(when):
        words = {"waits": "to wait for its user", "receives": "to wait in mq_receive",
                 "queue": "to hold the queue", "ended": "to end", "shows": "to show"}
        return ", ".join(f"something to listen on port {names.PORT}" if s == "listens"
                         else f"{side or 'the program'} {words[s]} {' '.join(text)}".rstrip()
                         for s, side, *text in when) or "the programs to settle"

    def _settled(self, runs=None):
        return all(procs.settled(p.terminal.pid) for p in (self.current.values() if runs is None else runs)
                   if p.terminal is not None and not self._ended(p))

    def _until(self, condition, what, only=None, gap=0.01):
        """Waits until the condition holds and every program (or only the
        given runs) has settled, twice in a row, gap seconds apart (a
        process that only passes through a waiting call does not count),
        taking what the terminals show meanwhile."""
        if only is None and len(self.scene.sides) > 1:
            return self._in_turns(condition, what)
        deadline = time.monotonic() + STEP_TIMEOUT
        seen = 0
        while seen < 2:
            self._pump()
            if condition() and self._settled(only):
                seen += 1
            else:
                seen = 0
            if time.monotonic() > deadline:
                raise Stuck(f"waited {STEP_TIMEOUT:.0f} s for {what}")
            self._pump(gap)

    def _ended(self, played):
        if played.terminal is None:
            return True
        self._pump_one(played)
        return not played.terminal.running() and played.terminal.closed

    def _pump(self, wait=0.0):
        """Takes what the terminals show, waiting up to wait seconds for
        something: a terminal is read as soon as it has output, so that
        each row keeps the moment it appeared."""
        deadline = time.monotonic() + wait
        while True:
            open_ = {p.terminal.master: p for p in self.current.values()
                     if p.terminal is not None and not p.terminal.closed}
            left = deadline - time.monotonic()
            ready = select.select(list(open_), [], [], max(left, 0))[0] if open_ else []
            for fd in ready:
                self._pump_one(open_[fd])
            for played in self.current.values():
                if played.terminal is not None and played.status is None and not played.terminal.running():
                    self._pump_one(played)
            if not ready and left <= 0:
                return
            if not open_:
                time.sleep(max(left, 0))
                return

    def _pump_one(self, played):
        terminal = played.terminal
        if terminal is None or played.status is not None:
            return
        if not terminal.closed:
            terminal.pump()
            self._feed(played)
        # The terminal may close before its program can be waited for: the
        # run ends (its exit status shown) once both have come.
        if terminal.closed and played.status is None and not terminal.running():
            self._finish(played)

    def _feed(self, played):
        chunks = played.terminal.chunks
        for when, data in chunks[played.fed:]:
            finished = len(played.screen.rows)
            played.screen.feed(data, when)
            for k, (when, text) in enumerate(played.screen.rows[finished:], finished):
                self._add(played.side, text, when, played.number, k)
        played.fed = len(chunks)

    def _finish(self, played, force=False):
        """Ends a run: its last rows and its exit status."""
        terminal = played.terminal
        if terminal is None or played.status is not None:
            return
        if force and (terminal.running() or not terminal.closed):
            terminal.kill()
            terminal.wait(timeout=5)
        else:
            terminal.wait()
        self._feed(played)
        finished = len(played.screen.rows)
        played.end = terminal.closed_at or time.time()
        played.screen.finish(played.end, mark=True, keys=played.keys)
        for k, (when, text) in enumerate(played.screen.rows[finished:], finished):
            self._add(played.side, text, when, played.number, k)
        played.status = terminal.exit_code() if terminal.status is not None else -1
        self._add(played.side, f"[exit status {played.status}]", played.end, played.number)
        terminal.close()

    # ---- what the scene showed

    def transcript(self):
        """The items in causal order (see above)."""
        return list(self.items)

    def wrapped(self):
        """The command lines of the runs that printed a row wider than
        their terminal."""
        return [p.command[2:] for p in self.runs if p.screen is not None and p.screen.wrapped]


def shown_file(directory, step):
    """What a Show step shows of a file the scene's runs left in its
    directory: its bytes as od -c shows them, or its text."""
    path = Path(directory, step.file)
    if not path.exists():
        return "(no such file)\n"
    if step.dump:
        return subprocess.run(["od", "-c", str(path)], capture_output=True, text=True).stdout
    return path.read_text(errors="replace")
