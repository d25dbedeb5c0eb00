"""The one door between the live page and the trace's records: the strace
logs that a live scene's runs are writing, made into its records with the
trace's own steps (show.record.annotate), ordered by their causes
(show.record.order) and drawn (show.draw.diagram) as they come.

Each log is read as strace writes it: at each drawing only the bytes that
came since the last one are read, and their whole lines fed to the
incremental parser (show/record/records.py: StraceParser). The records it
has finished are annotated once and kept; the calls still under way (the
line strace has begun for a call that waits, or its "<unfinished ...>")
are taken as they stand, as copies marked under_way, at each drawing."""

import os
import re
from dataclasses import dataclass, field

from show.draw.diagram import Builder
from show.record import records as parsing
from show.record import sources
from show.record.order import Order
from show.record.recording import Run


@dataclass
class Stream:
    """One run's log, read so far: up to offset, with the part of a line
    that has no end yet held back."""
    offset: int = 0
    rest: bytes = b""
    parser: parsing.StraceParser = field(default_factory=parsing.StraceParser)
    done: list = field(default_factory=list)   # the records the parser has finished
    closed: bool = False

    def read(self, log):
        """Feeds the parser the whole lines that came since the last read;
        the records it finished by them."""
        try:
            with open(log, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.rest + data
        cut = data.rfind(b"\n") + 1
        whole, self.rest = data[:cut], data[cut:]
        new = []
        for line in whole.decode(errors="replace").splitlines():
            new += self.parser.feed(line)
        begun = re.match(rb"(\d+) ", self.rest)
        last = self.parser.stackable
        if begun and last is not None and int(begun.group(1)) == last.tid:
            # The thread's next call has begun (it waits in it, alone): the
            # stack of its last one is whole.
            new += self.parser.release()
        self.done += new
        return new

    def close(self):
        """The log is whole (its run has ended): the records the parser
        still holds."""
        if self.closed:
            return []
        self.closed = True
        if self.rest:
            new = self.parser.feed(self.rest.decode(errors="replace"))
            self.rest = b""
        else:
            new = []
        new += sorted(self.parser.close(), key=lambda r: r.seq)
        self.done += new
        return new

    def under_way(self):
        """Copies of the calls still under way where the log ends so far
        (not those whose stack may still come: they come finished, once
        it has)."""
        return [r for r in self.parser.snapshot(self.rest.decode(errors="replace")) if r.under_way]

    def records(self):
        """What the whole log would give if it ended here (as parse_strace),
        and the call whose line strace has begun."""
        return sorted(self.done + self.parser.snapshot(self.rest.decode(errors="replace")), key=lambda r: r.seq)


@dataclass
class _Followed:
    """One run of a page's scene, followed: its log and what came of it."""
    run: Run
    log: str
    stream: Stream
    annotator: object


class Followed:
    """A live scene's runs, followed as their logs grow, and its diagram
    grown with them: drawing() with the runs as the page knows them gives
    the message that brings the page's diagram up to date. Each record is
    annotated once, its events placed once in the order of their causes
    (show.record.order), its statements drawn once (show.draw.diagram);
    the message says how the text changed since the last one (most often:
    lines added at its end)."""

    def __init__(self, scene, tracer):
        self.scene = scene
        self.tracer = tracer
        self.runs = {}      # number: _Followed
        # The page's keystrokes are not lines typed: the reads of the
        # terminals go by their times.
        self.order = Order(timed=True, typing=False)
        self.builder = Builder(self.order)
        self.sources = {}   # the source lines around each call's site, as sent
        self.sent = None    # (the head's lines, the body's lines, the titles) the page has

    def update(self, runs):
        """runs: (number, side, program, command, start, end, status,
        failure, log) of each run started so far. The Runs, the records
        their logs finished since the last update, annotated, and copies of
        the calls still under way."""
        new, under_way, known = [], [], []
        for number, side, program, command, start, end, status, failure, log in runs:
            f = self.runs.get(number)
            if f is None:
                run = Run(number, program, side, command, start, end, status, failure=failure)
                f = self.runs[number] = _Followed(run, log, Stream(), self.tracer.annotator(run))
            f.run.end, f.run.status = end, status
            known.append(f.run)
            if failure or not log:
                continue
            done = f.stream.read(log)
            if status is not None:
                done += f.stream.close()
            # Annotated together: a call under way may be making the thread
            # or process whose first calls came (vfork's child runs first).
            waiting = f.stream.under_way() if not f.stream.closed else []
            f.annotator.add(done + waiting)
            f.run.pid = f.annotator.main
            new += done
            under_way += waiting
        return known, new, under_way

    def drawing(self, runs):
        """The diagram message that brings the page up to date with what
        the runs' logs hold now."""
        known, new, under_way = self.update(runs)
        for run in known:
            self.order.add_run(run)
        self.order.add(new + under_way)
        over = bool(known) and all(run.status is not None for run in known)
        if self.order.grow(final=over) is not None:
            # A cause came for events drawn already: drawn again, in their
            # new order.
            self.builder = Builder(self.order, was_waiting=self.builder.was_waiting)
        self.builder.grow(known)
        drawn = self.builder.text()
        if drawn is None:
            self.sent = None
            return {"t": "diagram", "text": "", "titles": [], "sources": {}}
        before = set(self.sources)
        sources.around(new, self.tracer.root, self.sources)
        lines = drawn.text.split("\n")
        head, body = lines[:drawn.head], lines[drawn.head:]
        old_body, old_titles = (self.sent[1], self.sent[2]) if self.sent is not None else ([], [])
        keep = _common(old_body, body)
        keep_titles = _common(old_titles, drawn.titles)
        self.sent = (head, body, drawn.titles)
        return {"t": "diagram", "head": head, "keep": keep, "lines": body[keep:], "keepTitles": keep_titles,
                "titles": drawn.titles[keep_titles:], "sources": {k: v for k, v in self.sources.items()
                                                                  if k not in before}}


def _common(a, b):
    """How many items the lists a and b begin with alike."""
    n = min(len(a), len(b))
    k = 0
    while k < n and a[k] == b[k]:
        k += 1
    return k


# The scenes being followed, by the directory of their logs (each page's
# own for each start). Those of pages gone are dropped once it is.
_followed = {}


def followed(key, scene, tracer):
    """The Followed of a page's scene (key: the directory of its logs)."""
    for gone in [k for k in _followed if k != key and not os.path.exists(k)]:
        del _followed[gone]
    if key not in _followed:
        _followed[key] = Followed(scene, tracer)
    return _followed[key]


def forget(key):
    """What is kept of a page's scene goes (its page has stopped)."""
    _followed.pop(key, None)
