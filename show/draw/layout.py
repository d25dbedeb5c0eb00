"""How the tour shows a played scene in 80 columns: its heading, its
words, and each terminal as a frame of rows, or two terminals side by side
with every row in the column of the terminal that showed it, in the order
the rows appeared."""

import textwrap

from show.play.stage import WIDTH_ALONE, WIDTH_PAIR
from show.play.terminal import rows_of

COLUMNS = 80
RULE = "═" * COLUMNS
# A terminal alone: its rows at its full width between two rules.
FRAME_TOP = "┌─ terminal " + "─" * (COLUMNS - 12)
FRAME_BOTTOM = "└" + "─" * (COLUMNS - 1)


def heading(title):
    return ["", RULE] + textwrap.wrap(title, COLUMNS) + [""]


def words(text):
    return textwrap.wrap(text, COLUMNS) + [""] if text else []


def scene(stage):
    """The lines of a played scene."""
    out = heading(stage.scene.title) + words(stage.scene.intro)
    if stage.skipped:
        return out + [f"(skipped: {stage.skipped})"]
    pair = len(stage.scene.sides) == 2
    if pair:
        left, right = (f"terminal A: {_first(stage, 'A')}", f"terminal B: {_first(stage, 'B')}")
        out.append(left.ljust(WIDTH_PAIR) + " │ " + right)
        out.append("─" * WIDTH_PAIR + "─┼─" + "─" * WIDTH_PAIR)
    framed = False
    for item in stage.transcript():
        if item.side in ("A", "B", "") and not framed and not pair:
            out.append(FRAME_TOP)
            framed = True
        elif item.side in (None, "show") and framed:
            out.append(FRAME_BOTTOM)
            framed = False
        if item.side is None:
            out += rows_of(item.text, COLUMNS)
        elif item.side == "show":
            out.append("    " + item.text)
        elif pair:
            for row in rows_of(item.text, WIDTH_PAIR) or [""]:
                if item.side == "A":
                    out.append((row.ljust(WIDTH_PAIR) + " │").rstrip(" "))
                else:
                    out.append(" " * WIDTH_PAIR + " │ " + row)
        else:
            out += rows_of(item.text, WIDTH_ALONE) or [""]
    if framed:
        out.append(FRAME_BOTTOM)
    if stage.stuck:
        out.append(f"(the scene stopped: it {stage.stuck})")
    return out


def _first(stage, side):
    for played in stage.runs:
        if played.side == side:
            return played.program
    return ""
