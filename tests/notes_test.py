#!/usr/bin/python3
"""The scenes' key notes (show/notes.tsv), each row checked against the
suite's source and against the scenes' words:

    PYTHONPATH=$PWD SUITE_SOURCE_DIR=$PWD /usr/bin/python3 tests/notes_test.py

- its scene is a scene of show/scenes.py;
- its place, FILE:LINE, is a line of one of the suite's sources, in the
  folder of a program that the scene runs (or common/), and that line
  matches the row's regular expression;
- its note is one sentence that leaves the place to the words around it;
- the scene's words carry it, with its place, where the row says: after
  the intro and after the dialogue as the tour lays them out (the trace
  too), or in what the trace alone adds;
- in 80 columns, no word of it is wider than a row.

Nothing is run: the tour's and the trace's own tests see the notes in what
they print."""

import re
from pathlib import Path

from show import notes, programs
from show.draw import layout, text
from show.scenes import BY_NAME
from show_checks import ShowTest, main, source_dir


def flat(words):
    """Text, or lines of text, with every run of blanks one blank."""
    return " ".join((words if isinstance(words, str) else " ".join(words)).split())


class NotesTest(ShowTest):
    def test_rows(self):
        fail = self.soft_fail
        src = Path(source_dir())
        if not notes.NOTES:
            fail("show/notes.tsv holds no note")
        for note in notes.NOTES:
            row = f"{note.scene} {note.place}"
            scene = BY_NAME.get(note.scene)
            if scene is None:
                fail(f"{row}: no scene {note.scene!r}")
                continue

            # The place: a line of the suite's source that holds what the row says.
            path = src / note.file
            folder = Path(note.file).parts[0]
            if folder not in programs.FOLDERS or path.suffix not in (".cpp", ".h") or not path.is_file():
                fail(f"{row}: {note.file} is not a source of the suite")
                continue
            ran = {"common"} | {programs.BY_NAME[p].folder for p in scene.programs()}
            if folder not in ran:
                fail(f"{row}: {note.file} is not in the folder of a program of the scene ({', '.join(sorted(ran))})")
            lines = path.read_text().split("\n")
            if not 0 < note.line <= len(lines):
                fail(f"{row}: {note.file} has no line {note.line}")
                continue
            if not re.search(note.holds, lines[note.line - 1]):
                fail(f"{row}: the line does not match {note.holds!r}: {lines[note.line - 1]!r}")

            # One sentence, its place left to the words around it.
            if not note.text.endswith(".") or re.search(r"[.!?] [A-Z]", note.text):
                fail(f"{row}: not one sentence: {note.text!r}")
            if re.search(r"\w\.(cpp|h):\d", note.text):
                fail(f"{row}: the note names a place itself: {note.text!r}")

            # The scene's words carry it where the row says.
            shown = flat(note.shown())
            words = {"intro": layout.words(layout.intro(scene)), "end": layout.words(layout.ending(scene)),
                     "trace": text.said(scene)}
            if shown not in flat(words[note.where]):
                fail(f"{row}: the scene's words ({note.where}) do not carry {shown!r}")
            for other, said in words.items():
                if other != note.where and shown in flat(said):
                    fail(f"{row}: said {other} as well as {note.where}")
            wide = [w for w in shown.split() if len(w) > layout.COLUMNS]
            if wide:
                fail(f"{row}: wider than {layout.COLUMNS} columns: {wide}")


if __name__ == "__main__":
    main()
