"""The scenes' key notes: what a learner should notice in each scene, as its
manual pages say it, each tied to the line of the suite's source where it
happens. They stand in one table, notes.tsv beside this file; the tour and
the trace print them with the scene, the live page adds them to its hint.

A note is shown as its sentence with its place before the full stop:
"... fails with EBADF (rt/rt_chardev.cpp:73)." """

import csv
from dataclasses import dataclass
from pathlib import Path

from show.play.runner import SCENE_PATH

TABLE = Path(__file__).resolve().parent / "notes.tsv"
# Where a note stands: after the scene's intro, after its dialogue, or in
# the trace alone (after the trace's own note on the scene).
WHERE = ("intro", "end", "trace")


@dataclass(frozen=True)
class Note:
    scene: str
    file: str       # from the top of the checkout
    line: int
    holds: str      # a regular expression that the line must match
    where: str      # one of WHERE
    text: str       # one sentence, {path} put in

    @property
    def place(self):
        return f"{self.file}:{self.line}"

    def shown(self):
        """The sentence with its place before the full stop."""
        return f"{self.text.removesuffix('.')} ({self.place})."


def read(path=TABLE):
    """The rows of the table, in order. A row that cannot be read stops
    everything: the table is the suite's own."""
    notes = []
    with open(path, newline="") as f:
        rows = [r for r in csv.reader(f, delimiter="\t", quoting=csv.QUOTE_NONE) if r and not r[0].startswith("#")]
    if not rows or rows[0] != ["scene", "place", "holds", "where", "note"]:
        raise ValueError(f"{path.name}: no heading scene, place, holds, where, note")
    for n, row in enumerate(rows[1:], 2):
        if len(row) != 5:
            raise ValueError(f"{path.name}: row {n} has {len(row)} fields, not 5: {row}")
        scene, place, holds, where, text = row
        file, _, line = place.rpartition(":")
        if not file or not line.isdigit() or where not in WHERE:
            raise ValueError(f"{path.name}: row {n}: a place FILE:LINE and a where of {'/'.join(WHERE)}: {row}")
        notes.append(Note(scene, file, int(line), holds, where, text.replace("{path}", SCENE_PATH)))
    return tuple(notes)


NOTES = read()


def of(scene, where):
    """The notes of a scene that stand where said, in the table's order."""
    return [n for n in NOTES if n.scene == scene and n.where == where]


def words(scene, where):
    """The notes of a scene that stand where said, as one paragraph ("" for
    none)."""
    return " ".join(n.shown() for n in of(scene, where))
