"""A played scene as the tracer recorded it: the scene, its runs, every
record of their calls (show.record.records.Record), the rows the
terminals showed with the call that printed each, and what the user
typed. The tracer fills it from the plain values the stage hands it; the
text, the diagram, its steps and the page take it as it is; the trace
writes it as build/trace/SCENE.json once the scene is played (to_json), which
from_json reads back."""

from dataclasses import dataclass, field

from show.record import order as _order
from show.record import records as _records


@dataclass
class Run:
    """One run of a program in the scene."""
    number: int
    program: str
    terminal: str = ""        # its side: a pair's A or B ("": the scene's one terminal)
    command: str = ""         # as the transcript shows it ("$ prog args")
    start: float = None
    end: float = None         # None: not ended yet (the live page)
    status: int = None        # as a shell gives it; None: not ended yet, -1: not started
    pid: int = None           # its own process
    unlogged: str = ""        # why its calls were not recorded ("": they were)
    failure: str = ""         # why it could not be started ("": it was)

    def to_json(self):
        return {"number": self.number, "program": self.program, "terminal": self.terminal,
                "command": self.command, "start": self.start, "end": self.end, "status": self.status,
                "pid": self.pid, "unlogged": self.unlogged}


@dataclass
class Typed:
    """What the user typed into a terminal: a line, or a key (^C, ^D)."""
    t: float
    terminal: str
    text: str
    ahead: bool = False       # typed before its program waited for it

    def to_json(self):
        return {"t": self.t, "terminal": self.terminal, "text": self.text, "ahead": self.ahead}


@dataclass
class Row:
    """A row of the transcript, in its causal order (show.play.stage)."""
    order: int
    side: object              # A, B or "" (a terminal), "show" (a file shown), None (the tour's own line)
    text: str
    time: float
    run: int = None           # the run whose terminal showed it
    printed: bool = False     # printed by the run's programs (not its command or exit status)
    record: int = None        # the seq of the run's record that finished it (show.record.rowlinks)

    def to_json(self):
        return {"order": self.order, "side": self.side, "text": self.text, "time": self.time, "run": self.run,
                "printed": self.printed, "record": self.record}


@dataclass
class Recording:
    scene: str
    title: str = ""
    mode: str = "stacks"      # how the calls were recorded: stacks, calls or emulator
    note: str = ""            # the scene's words above its trace
    skipped: str = ""         # why the scene was not played
    stuck: str = ""           # where it stopped
    runs: list = field(default_factory=list)         # Run
    records: list = field(default_factory=list)      # Record, each run's in the order of its log
    transcript: list = field(default_factory=list)   # Row
    typed: list = field(default_factory=list)        # Typed
    sources: dict = field(default_factory=dict)      # the source lines around each call's site (show.record.sources)
    order: object = None      # its events in the order of their causes (show.record.order), once asked for

    def ordered(self):
        """Its Order, made once (show.record.order)."""
        if self.order is None:
            self.order = _order.of(self)
        return self.order

    @property
    def timed(self):
        """Whether its records have times (not the emulator's)."""
        return self.mode != "emulator"

    def run(self, number):
        return next((run for run in self.runs if run.number == number), None)

    def of_run(self, number):
        """The records of one run."""
        return [r for r in self.records if r.run == number]

    def shown(self, number):
        """The records of one run that the text and the picture show."""
        return [r for r in self.records if r.run == number and r.shown]

    def to_json(self):
        return {"scene": self.scene, "title": self.title, "mode": self.mode, "note": self.note,
                "skipped": self.skipped, "stuck": self.stuck, "runs": [run.to_json() for run in self.runs],
                "records": [dict(r.to_json(), made_by=r.made_by()) for r in self.records],
                "transcript": [row.to_json() for row in self.transcript],
                "typed": [t.to_json() for t in self.typed], "sources": self.sources,
                "order": {"fallbacks": self.ordered().fallbacks, "unexplained": self.ordered().unexplained()}}


def _number(v):
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None


def from_json(d):
    """A Recording as SCENE.json holds it (what to_json wrote; the fields
    it lacks take their defaults)."""
    runs = [Run(run["number"], run.get("program", ""), run.get("terminal", ""), run.get("command", ""),
                _number(run.get("start")), _number(run.get("end")),
                run.get("status") if isinstance(run.get("status"), int) else None, run.get("pid"),
                run.get("unlogged", "")) for run in d.get("runs", [])]
    rows = [Row(row["order"], row.get("side"), row.get("text", ""), _number(row.get("time")), row.get("run"),
                bool(row.get("printed")), row.get("record")) for row in d.get("transcript") or []]
    typed = [Typed(_number(t.get("t")), t.get("terminal", ""), t.get("text", ""), bool(t.get("ahead")))
             for t in d.get("typed") or []]
    return Recording(d["scene"], d.get("title", ""), d.get("mode", "stacks"), d.get("note", ""),
                     d.get("skipped", ""), d.get("stuck", ""), runs,
                     [_records.from_json(r) for r in d.get("records") or []], rows, typed, d.get("sources") or {})
