"""The one door between the live page and the trace's records: the strace
logs that a live scene's runs are writing, made into the scene dict that
show/draw/diagram.py draws (the same as build/trace/SCENE.json), with the
trace's own steps (show/record/tracer.py: Tracer.read, scene_json).

Each log is read as strace writes it: at each drawing only the bytes that
came since the last one are read, and their whole lines fed to the
incremental parser (show/record/records.py: StraceParser). The records it
has finished are kept; those it still holds (a call still waiting, one
whose stack may still come) are taken as they stand, as copies."""

import os
from dataclasses import dataclass, field

from show.record import records as parsing
from show.record import tracer as recording


@dataclass
class SoFar:
    """What scene_json reads of a stage: the scene and its runs so far (no
    transcript: the page's terminals show it)."""
    scene: object
    runs: list
    typed: list = field(default_factory=list)
    ahead: set = field(default_factory=set)
    skipped: str = ""
    stuck: str = ""

    def transcript(self):
        return []


@dataclass
class Stream:
    """One run's log, read so far: up to offset, with the part of a line
    that has no end yet held back."""
    offset: int = 0
    rest: bytes = b""
    parser: parsing.StraceParser = field(default_factory=parsing.StraceParser)
    done: list = field(default_factory=list)   # the records the parser has finished

    def read(self, log):
        """Feeds the parser the whole lines that came since the last read."""
        try:
            with open(log, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return
        self.offset += len(data)
        data = self.rest + data
        cut = data.rfind(b"\n") + 1
        whole, self.rest = data[:cut], data[cut:]
        for line in whole.decode(errors="replace").splitlines():
            self.done += self.parser.feed(line)

    def records(self):
        """What the whole log would give if it ended here (as parse_strace)."""
        return sorted(self.done + self.parser.snapshot(), key=lambda r: r.seq)


# The logs being read, by their path (each run's own: its name holds the
# moment it began). Those of pages gone are dropped once their files are.
_streams = {}


def scene_so_far(scene, runs, tracer, typed=()):
    """The scene dict of the runs (show/play/stage.py's Played, wrapped by
    the tracer in its "stacks" mode) from what their logs hold now."""
    logs = set()
    for played in runs:
        log = played.traced.log if played.traced is not None else None
        if not log:
            tracer.read(played)
            continue
        logs.add(log)
        stream = _streams.setdefault(log, Stream())
        stream.read(log)
        tracer.read(played, found=stream.records())
    for log in [k for k in _streams if k not in logs and not os.path.exists(k)]:
        del _streams[log]
    return recording.scene_json(SoFar(scene, list(runs), list(typed)), "stacks")
