"""One page's scene: its room, its programs on pseudo-terminals under
strace, started in the scene's order, what the terminals print on its way
to the page, and the scene's diagram as the calls come.

The scene's Run steps are its only commands: the first starts when the
page asks, each next one once the programs stand where its `when` says
(show/play/procs.py) and its terminal's program has ended. What the
learner types goes to the terminal's program as it is; the page names no
program, path or command."""

import asyncio
import codecs
import fcntl
import functools
import os
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import time
from dataclasses import dataclass, field
from pathlib import Path

from show.live import live_records
from show.play import names
from show.play.limits import Limits
from show.record import sites
from show.play.stage import Played, holds, shown_file
from show.play.terminal import NotStarted, Terminal
from show.play.runner import SCENE_PATH, Build
from show.scenes import BY_NAME, Run, Show
from show.record.tracer import Tracer

# What waits unsent for the page, per terminal: past it the terminal is
# not read until the page has taken some.
UNSENT_MAX = 256 * 1024
# How often the programs' state and logs are looked at (s), and how often
# the diagram may be drawn again at most.
TICK = 0.05
REDRAW = 0.25
# A page with no keystroke and no output this long is ended, unless the
# server is told otherwise (--idle, in minutes).
IDLE_MINUTES = 30
# What a page's programs may take: processes of its room together, the
# address space of each, and their memory together where a cgroup can
# hold it (show/play/limits.py says which mechanism does, here).
LIMITS = Limits(processes=64, address_space=2 << 30, memory=2 << 30)


@dataclass
class Side:
    """One terminal of the page."""
    name: str
    program: str
    columns: int = 80
    rows: int = 24
    played: Played = None
    unsent: list = field(default_factory=list)
    unsent_bytes: int = 0
    reading: bool = False
    recent: bytearray = field(default_factory=bytearray)   # the last output, for "shows"
    after_key: bool = False
    decode: object = None


class Page:
    """A scene played for one page, in a room of its own. account: the
    unprivileged account its room and programs run as (a server run as
    root), or None (the server's own user)."""

    def __init__(self, scene, build, room_module, send, log, account=None):
        self.scene = scene
        self.build = build
        self.room_module = room_module
        self.account = account
        self.send = send               # async: a dict to the page
        self.log = log
        self.sides = {}
        for s in scene.sides:
            first = next((st.program for st in scene.steps if isinstance(st, Run) and st.side == s), "")
            self.sides[s] = Side(s, first)
        self.room = None
        self.tracer = None
        self.dir = None
        self.runs = []
        self.step = 0
        self.running = False
        self.last_activity = time.monotonic()
        self.wake = asyncio.Event()
        self.tasks = []
        self.generation = 0
        self.drawn_state = None
        self.last_drawn = 0.0
        self.drawing = False
        self.stops = 0                 # how often it was stopped: a start under way gives up

    # ---- the scene as a whole

    async def start(self):
        if self.running:
            return
        loop = asyncio.get_running_loop()
        stops = self.stops
        room = await loop.run_in_executor(None, functools.partial(self.room_module.Room, limits=LIMITS,
                                                                    account=self.account))
        if stops != self.stops:
            # Ended while its room was being made (the server's end, the
            # page's close): nothing of it may stay.
            await loop.run_in_executor(None, room.close)
            return
        self.room = room
        self.tracer = Tracer(self.build, "stacks")
        self.dir = tempfile.mkdtemp(prefix=f"syslab-live-{self.scene.name}.")
        for make in self.scene.make:
            Path(self.dir, Path(make.command[-1]).name).write_text(make.source)
            subprocess.run(list(make.command), cwd=self.dir, capture_output=True)
        if self.account is not None:
            # The account's programs write in the scene's directory, and
            # their tracer in its own.
            for top in (self.dir, self.tracer.dir):
                for where, _, files in os.walk(top):
                    for name in [where] + [os.path.join(where, f) for f in files]:
                        os.chown(name, self.account.uid, self.account.gid)
        self.runs, self.step, self.running = [], 0, True
        self.generation += 1
        self.drawn_state, self.last_drawn = None, 0.0
        await self.send({"t": "diagram", "text": "", "titles": [], "sources": {}})
        if stops != self.stops:
            # Stopped while the page's first message was on its way.
            return
        self.tasks = [asyncio.create_task(self._direct()), asyncio.create_task(self._sender())]

    async def stop(self):
        """Ends the programs, the room and what they left."""
        self.stops += 1
        self.running = False
        for task in self.tasks:
            task.cancel()
        for task in self.tasks:
            try:
                await task
            except (asyncio.CancelledError, Exception):
                pass
        self.tasks = []
        loop = asyncio.get_running_loop()
        # The room's end ends every process its keeper started (on the
        # shared names, the keeper ends their process groups); then the
        # terminals close. Nothing reads them meanwhile, which would ask
        # the room, closing in another thread, for its programs' ends.
        for side in self.sides.values():
            self._read(side, False)
        if self.room is not None:
            room, self.room = self.room, None
            await loop.run_in_executor(None, room.close)
        for side in self.sides.values():
            self._end_terminal(side)
            side.unsent, side.unsent_bytes = [], 0
        if self.tracer is not None:
            live_records.forget(self.tracer.dir)
            self.tracer.close()
            self.tracer = None
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    async def reset(self):
        await self.stop()
        for side in self.sides.values():
            side.played, side.recent, side.after_key = None, bytearray(), False
            side.program = next((st.program for st in self.scene.steps
                                 if isinstance(st, Run) and st.side == side.name), "")
        await self.send({"t": "reset"})
        await self.start()

    # ---- the page's messages

    def key(self, name, data):
        side = self.sides[name]
        t = side.played.terminal if side.played else None
        if t is None or t.master is None:
            return
        self.last_activity = time.monotonic()
        raw = data.encode()
        if raw == b"\x04":
            # What the program printed before the key was pressed shows
            # before it, though the loop had not read it yet.
            while side.reading and t.master is not None and select.select([t.master], [], [], 0)[0]:
                self._readable(side)
        try:
            os.write(t.master, raw)
        except OSError:
            return
        # The end of input shows nowhere on a terminal: the page shows it
        # where it was pressed, as the tour's transcript does.
        if raw == b"\x04":
            side.after_key = True
            self._queue(side, "^D")

    def size(self, name, columns, rows):
        side = self.sides[name]
        side.columns, side.rows = columns, rows
        t = side.played.terminal if side.played else None
        if t is not None and t.master is not None:
            fcntl.ioctl(t.master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))

    # ---- the steps

    async def _direct(self):
        try:
            while self.running:
                self._reap()
                steps = self.scene.steps
                while self.step < len(steps):
                    st = steps[self.step]
                    if isinstance(st, Run):
                        if st.preload or not self._holds(st):
                            break
                        self._start(st)
                    elif isinstance(st, Show):
                        if not all(self._ended(s) for s in self.sides.values()):
                            break
                        self._show(st)
                    self.step += 1
                if self.step >= len(steps) and all(self._ended(s) for s in self.sides.values()) \
                        and not getattr(self, "_said_over", False):
                    self._said_over = True
                    await self.send({"t": "over"})
                await self._maybe_draw()
                await asyncio.sleep(TICK)
        except asyncio.CancelledError:
            raise
        except Exception as e:   # one line in the log; the page goes on without it
            self.log(f"{self.scene.name}: the scene stopped: {e!r}")

    def _ended(self, side):
        p = side.played
        return p is None or p.status is not None

    def _holds(self, step):
        if not self._ended(self.sides[step.side]):
            return False

        def run_of(name):
            side = self.sides.get(name)
            played = side.played if side else None
            recent = (lambda: side.recent) if side else (lambda: b"")
            if played is None:
                return False, False, None, recent
            t = played.terminal
            return True, played.status is None, t.pid if t else None, recent
        return holds(step.when, run_of, self._where())

    def _where(self):
        """The place of the names the page's programs use: its room's."""
        return names.room(self.room.pid) if self.room.private else names.HOST

    def _start(self, step):
        self._said_over = False
        side = self.sides[step.side]
        played = Played(len(self.runs) + 1, step.side, step.program, "$ " + " ".join([step.shown or step.program]
                                                                                  + list(step.args)))
        env = {k: v.replace("{scene}", self.dir) for k, v in step.env}
        argv = self.build.argv(step.program, step.args, env, shown=step.shown or None)
        argv = self.tracer.wrap(played.number, played.program, argv)
        # The account's home is none: the scene's directory stands for it.
        home = self.dir if self.account is not None else os.environ.get("HOME", "/")
        program_env = {"PATH": SCENE_PATH, "TERM": "xterm-256color",
                       "HOME": home, "LANG": os.environ.get("LANG", "C.UTF-8")} | env
        cwd = str(self.build.bin) if step.cwd == "bin" else self.dir
        self.runs.append(played)
        side.played, side.program = played, step.program
        side.after_key = False
        side.decode = codecs.getincrementaldecoder("utf-8")(errors="replace").decode
        self._queue(side, played.command + "\r\n")
        self.loop_send({"t": "program", "side": side.name, "program": step.program})
        played.start = time.time()
        try:
            played.terminal = Terminal(argv, cwd=cwd, env=program_env, columns=side.columns, rows=side.rows,
                                       room=self.room)
        except NotStarted as e:
            played.failure, played.status, played.end = e.args[0], -1, time.time()
            self._queue(side, f"[could not be started: {played.failure}]\r\n")
            return
        self._read(side, True)

    def _show(self, step):
        side = self.sides[self.scene.sides[0]]
        text = shown_file(self.dir, step)
        self._queue(side, (step.what + "\n" + text).replace("\n", "\r\n"))

    # ---- the terminals

    def loop_send(self, message):
        asyncio.get_running_loop().create_task(self.send(message))

    def _read(self, side, on):
        t = side.played.terminal if side.played else None
        if t is None or t.master is None or side.reading == on:
            return
        loop = asyncio.get_running_loop()
        if on:
            loop.add_reader(t.master, self._readable, side)
        else:
            loop.remove_reader(t.master)
        side.reading = on

    def _readable(self, side):
        t = side.played.terminal
        try:
            data = os.read(t.master, 65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:   # every holder of the terminal closed it
            self._read(side, False)
            t.closed, t.closed_at = True, time.time()
            self._reap()
            return
        self.last_activity = time.monotonic()
        side.recent = (side.recent + data)[-65536:]
        text = side.decode(data)
        if side.after_key and text and not text.startswith(("\n", "\r\n")):
            text = "\r\n" + text
        side.after_key = False if text else side.after_key
        self._queue(side, text)
        if side.unsent_bytes >= UNSENT_MAX:
            self._read(side, False)

    def _queue(self, side, text):
        if text:
            side.unsent.append(text)
            side.unsent_bytes += len(text.encode())
            self.wake.set()

    def _reap(self):
        for side in self.sides.values():
            played = side.played
            t = played.terminal if played else None
            if t is None or played.status is not None:
                continue
            if t.running() or not t.closed:
                continue
            played.end = t.closed_at or time.time()
            played.status = t.exit_code()
            self._read(side, False)
            t.close()
            self._queue(side, ("\r\n" if side.after_key else "") + f"[exit status {played.status}]\r\n")
            side.after_key = False
            self.wake.set()

    def _end_terminal(self, side):
        played = side.played
        t = played.terminal if played else None
        if t is None:
            return
        self._read(side, False)
        if t.status is None:
            t.kill()
        if t.master is not None:
            t.close()

    async def _sender(self):
        while True:
            await self.wake.wait()
            self.wake.clear()
            for side in self.sides.values():
                while side.unsent:
                    text = "".join(side.unsent)
                    side.unsent, side.unsent_bytes = [], 0
                    await self.send({"t": "out", "side": side.name, "data": text})
                if not side.reading and side.played and side.played.status is None \
                        and side.played.terminal is not None and not side.played.terminal.closed:
                    self._read(side, True)

    # ---- the diagram

    def _state(self):
        sizes = []
        for played in self.runs:
            log = self.tracer.logs.get(played.number)
            try:
                sizes.append(os.path.getsize(log) if log else 0)
            except OSError:
                sizes.append(0)
        return (len(self.runs), tuple(sizes), tuple(p.status for p in self.runs))

    async def _maybe_draw(self):
        if self.drawing or not self.runs or time.monotonic() - self.last_drawn < REDRAW:
            return
        state = self._state()
        if state == self.drawn_state:
            return
        self.drawing = True
        generation = self.generation
        try:
            # What the terminals have to show goes first: the drawing takes
            # the loop for its few milliseconds.
            await asyncio.sleep(0)
            runs = [(p.number, p.side, p.program, p.command, p.start, p.end if p.status is not None else None,
                     p.status, p.failure, self.tracer.logs.get(p.number)) for p in self.runs]
            began = time.monotonic()
            message = drawing(self.scene.name, str(self.build.bin), self.tracer.dir, runs)
            # How long it took to make (the benchmark reads it).
            message["ms"] = round((time.monotonic() - began) * 1000)
            if generation == self.generation and self.running:
                self.drawn_state, self.last_drawn = state, time.monotonic()
                await self.send(message)
        finally:
            self.drawing = False



# ------------------------------------------------ the drawing

# A Tracer per build (its source root), whose tables of call sites serve
# every page.
_tracers = {}


def _tracer(bin_dir):
    tracer = _tracers.get(bin_dir)
    if tracer is None:
        tracer = _tracers[bin_dir] = Tracer(Build(bin_dir), "stacks")
        shutil.rmtree(tracer.dir, ignore_errors=True)
    return tracer


def warm(bin_dir, names):
    """Makes ready what the first diagram of a scene would wait for: each
    program's table of call sites, read (or made, where it is missing)."""
    tracer = _tracer(bin_dir)
    for name in names:
        sites.place([], tracer.build.path(name), tracer.root)


def drawing(scene_name, bin_dir, log_dir, runs):
    """The diagram message of a scene's runs so far (runs: each run's
    plain values, as live_records.Followed.update takes them; log_dir:
    the directory of the page's logs, which names what is kept of it:
    its records, their order and the diagram drawn so far, which each
    drawing grows with what the logs gained). It runs in the server's own
    loop: a drawing takes a few milliseconds of the processor (what is new
    since the last one), which the terminals' echo may wait; handing it
    to another process cost more in time, at a loaded machine's pace, and
    in memory."""
    began = time.process_time()
    tracer = _tracer(bin_dir)
    message = live_records.followed(log_dir, BY_NAME[scene_name], tracer).drawing(runs)
    # The processor time the drawing itself took (the benchmark reads it).
    message["work"] = round((time.process_time() - began) * 1000, 1)
    return message

