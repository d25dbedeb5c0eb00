"""The one door between the live page and the trace's records: the strace
logs that a live scene's runs are writing, made into its Recording
(show.record.recording), which show/draw/diagram.py draws, with the
trace's own steps (show.record.annotate).

Each log is read as strace writes it: at each drawing only the bytes that
came since the last one are read, and their whole lines fed to the
incremental parser (show/record/records.py: StraceParser). The records it
has finished are annotated once and kept; the calls still under way (the
line strace has begun for a call that waits, or its "<unfinished ...>")
are taken as they stand, as copies marked under_way, at each drawing."""

import os
import re
from dataclasses import dataclass, field

from show.record import records as parsing
from show.record.recording import Recording, Run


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
        (and of those whose stack may still come, but for a moment)."""
        return self.parser.snapshot(self.rest.decode(errors="replace"))

    def records(self):
        """What the whole log would give if it ended here (as parse_strace)."""
        return sorted(self.done + self.under_way(), key=lambda r: r.seq)


@dataclass
class _Followed:
    """One run of a page's scene, followed: its log and what came of it."""
    run: Run
    log: str
    stream: Stream
    annotator: object
    records: list = field(default_factory=list)   # its finished records, annotated


class Followed:
    """A live scene's runs, followed as their logs grow: update() with the
    runs as the page knows them gives the Recording so far."""

    def __init__(self, scene, tracer):
        self.scene = scene
        self.tracer = tracer
        self.runs = {}     # number: _Followed

    def update(self, runs):
        """runs: (number, side, program, command, start, end, status,
        failure, log) of each run started so far. The Recording of what
        their logs hold now (its calls still under way among its
        records)."""
        recording = Recording(self.scene.name, self.scene.title, "stacks", self.scene.trace_note)
        for number, side, program, command, start, end, status, failure, log in runs:
            f = self.runs.get(number)
            if f is None:
                run = Run(number, program, side, command, start, end, status, failure=failure)
                f = self.runs[number] = _Followed(run, log, Stream(), self.tracer.annotator(run))
            f.run.end, f.run.status = end, status
            recording.runs.append(f.run)
            if failure or not log:
                continue
            new = f.stream.read(log)
            if status is not None:
                new += f.stream.close()
            f.records += f.annotator.add(new)
            f.run.pid = f.annotator.main
            recording.records += f.records
            if not f.stream.closed:
                recording.records += f.annotator.add(f.stream.under_way())
        return recording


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
