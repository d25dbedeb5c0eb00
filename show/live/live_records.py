"""The one door between the live page and the trace's records: the strace
logs that a live scene's runs have written so far, made into the scene
dict that show/draw/diagram.py draws (the same as build/trace/SCENE.json),
with the trace's own steps (show/record/tracer.py: Tracer.read, scene_json). Each call reads every log again from its start;
only whole lines count, so a call that strace is still writing waits for
the next."""

from dataclasses import dataclass, field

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


def _whole(log):
    try:
        with open(log, "rb") as f:
            data = f.read()
    except OSError:
        return ""
    return data[:data.rfind(b"\n") + 1].decode(errors="replace")


def scene_so_far(scene, runs, tracer, typed=()):
    """The scene dict of the runs (show/play/stage.py's Played, wrapped by
    the tracer in its "stacks" mode) from what their logs hold now."""
    for played in runs:
        log = played.traced.log if played.traced is not None else None
        tracer.read(played, _whole(log) if log else "")
    return recording.scene_json(SoFar(scene, list(runs), list(typed)), "stacks")
