"""How the tour shows a played scene in the columns of the terminal it
runs in: its heading, its words, and each terminal as a frame of rows at
the full width, or two terminals side by side with every row in the column
of the terminal that showed it, in the transcript's (causal) order."""

import textwrap

from show import notes
from show.play.stage import COLUMNS, widths
from show.screen import rows_of


def heading(title, columns=COLUMNS):
    return ["", "═" * columns] + textwrap.wrap(title, columns) + [""]


def words(text, columns=COLUMNS):
    return textwrap.wrap(text, columns) + [""] if text else []


def intro(scene):
    """The scene's intro with the notes that follow it."""
    return " ".join(w for w in (scene.intro, notes.words(scene.name, "intro")) if w)


def ending(scene):
    """The notes that follow the scene's dialogue ("" for none)."""
    return notes.words(scene.name, "end")


def wraps(stage):
    """One line saying that a run's rows are wider than its terminal, and
    how to see them whole; none when every row fit."""
    commands = stage.wrapped()
    if not commands:
        return []
    return words(f"Rows over {stage.width} columns wrap here; to see them whole: "
                 f"{commands[0]} | less -S", stage.columns)


def scene(stage):
    """The lines of a played scene."""
    columns = stage.columns
    alone, half = widths(columns)
    out = heading(stage.scene.title, columns) + words(intro(stage.scene), columns)
    if stage.skipped:
        return out + [f"(skipped: {stage.skipped})"]
    out += wraps(stage)
    pair = len(stage.scene.sides) == 2
    if pair:
        left, right = (f"terminal A: {_first(stage, 'A')}", f"terminal B: {_first(stage, 'B')}")
        out.append(left[:half].ljust(half) + " │ " + right[:half])
        out.append("─" * half + "─┼─" + "─" * half)
    framed = False
    for item in stage.transcript():
        if item.side in ("A", "B", "") and not framed and not pair:
            out.append(("┌─ terminal " + "─" * columns)[:columns])
            framed = True
        elif item.side in (None, "show") and framed:
            out.append("└" + "─" * (columns - 1))
            framed = False
        if item.side is None:
            out += rows_of(item.text, columns)
        elif item.side == "show":
            out += rows_of("    " + item.text, columns)
        elif pair:
            for row in rows_of(item.text, half) or [""]:
                if item.side == "A":
                    out.append((row.ljust(half) + " │").rstrip(" "))
                else:
                    out.append(" " * half + " │ " + row)
        else:
            out += rows_of(item.text, alone) or [""]
    if framed:
        out.append("└" + "─" * (columns - 1))
    if stage.stuck:
        out += words(f"(the scene stopped: it {stage.stuck})", columns)
    if ending(stage.scene):
        out += ([] if out[-1] == "" else [""]) + words(ending(stage.scene), columns)[:-1]
    return out


def _first(stage, side):
    for played in stage.runs:
        if played.side == side:
            return played.program
    return ""
