"""Mermaid's text of a sequence diagram: the lanes from left to right,
then the arrows, bars and notes in order. Every text goes through text(),
which writes what Mermaid would read as syntax as its entity codes."""

import re
import textwrap
from dataclasses import dataclass, field

# A note's line.
NOTE_SHOWN = 34
# The blank lines below the label of a message to its own lane that ends
# the lane: as high as half a lane's box.
_ROOM = 2


@dataclass(eq=False)
class Lane:
    id: str
    label: str
    kind: str                  # user, task or object
    terminal: str = ""
    first: tuple = ()          # where it first shows
    made: bool = False         # a thread or process that a call or a later command of the scene made
    ended: bool = False        # its process ended within the scene


# What the diagram says, in its order: a message (an arrow), the start and
# end of a wait, a note.
@dataclass
class Msg:
    source: Lane
    target: Lane
    arrow: str                 # ->> a call, -->> a return, -) a signal, -x the end of a thread
    label: str
    title: str = ""
    records: tuple = ()        # the (run, seq) of each record it shows


@dataclass
class Act:
    lane: Lane
    on: bool


@dataclass
class Note:
    lanes: tuple
    words: str


@dataclass
class Diagram:
    text: str                  # Mermaid's text
    titles: list               # for each message, in order: [its lines, its full text]
    lanes: list                # the labels of the lanes, from left to right
    places: list = field(default_factory=list)   # for each message, in order: its place (its event's rank, ...)
    records: list = field(default_factory=list)  # for each message, in order: the (run, seq) it shows
    head: int = 0              # how many lines of the text declare the lanes (the rest: what happened)
    # For each bar, in the order of its "activate" (the order in which
    # Mermaid draws the bars): [the first message drawn after it starts,
    # the last one before it ends], as message indices. A bar that no
    # message crosses has its first after its last.
    bars: list = field(default_factory=list)

# ------------------------------------------------------------------ texts

# What Mermaid reads as syntax in a label: ";" ends a statement and "#"
# the text (it starts an entity code), "&" starts an HTML entity, "<" and
# ">" make HTML (<br> splits a label), "%%" starts a comment or a
# directive, "$$" starts math (which would load a style sheet). Quotes
# and other characters, non-ASCII ones included, Mermaid draws as they
# are; they stay so, since Mermaid measures an entity code as longer than
# the character it stands for and spreads the lanes accordingly.
_ALWAYS = set(";#&<>")
_DOUBLED = set("%$")


def text(s):
    """s as Mermaid shows it whole: each character that Mermaid would read
    as syntax, and each control character, written as its entity code
    (#59; for ;), and the colon of a leading "wrap:" or "nowrap:", which
    Mermaid would take as an option."""
    out = []
    for k, c in enumerate(s):
        doubled = c in _DOUBLED and (s[k - 1:k] == c or s[k + 1:k + 2] == c)
        out.append(f"#{ord(c)};" if c in _ALWAYS or doubled or ord(c) < 32 or ord(c) == 127 else c)
    out = "".join(out)
    m = re.match(r"^(\s*(?:no)?wrap):", out)
    return out if not m else m.group(1) + "#58;" + out[m.end():]




def write(points, lanes, pair):
    """Mermaid's text: the lanes from left to right (the user of terminal
    A, its programs, the kernel's objects in a box, the programs of
    terminal B, their user), then what happened, in order. A lane that a
    call or a later command made appears where that is drawn (Mermaid's
    "create participant", which the very next message must reach), and the
    lane of a process or thread that ended stops at its last message
    ("destroy", which the very next message must come from or reach);
    its bars close before."""
    placed = [(place, s) for place, _, group in sorted(points, key=lambda p: (p[0], p[1])) for s in group]
    statements = [s for _, s in placed]
    lanes = list(lanes)
    # A made lane is created by the first message to it, if that is the
    # first statement that names it; otherwise it is declared at the top.
    created, seen = set(), set()
    for s in statements:
        names = (s.source, s.target) if isinstance(s, Msg) else (s.lane,) if isinstance(s, Act) else s.lanes
        for lane in names:
            if lane in seen:
                continue
            seen.add(lane)
            if lane.made and isinstance(s, Msg) and s.target is lane and s.source is not lane:
                created.add(lane)
    order = sorted((l for l in lanes if l.kind != "user" and l not in created), key=lambda l: l.first)
    users = sorted((l for l in lanes if l.kind == "user"), key=lambda l: l.terminal)
    objects = [l for l in order if l.kind == "object"]
    if pair:
        left = users[:1] + [l for l in order if l.kind == "task" and l.terminal == users[0].terminal]
        right = [l for l in order if l.kind == "task" and l not in left] + users[1:]
    else:
        left, right = users + [l for l in order if l.kind == "task"], []
    lines = ["sequenceDiagram"]

    def declare(l, indent="  "):
        lines.append(f"{indent}{'actor' if l.kind == 'user' else 'participant'} {l.id} as {text(l.label)}")

    for l in left:
        declare(l)
    if objects:
        lines.append("  box rgb(238, 238, 238) the kernel")
        for l in objects:
            declare(l, "    ")
        lines.append("  end")
    for l in right:
        declare(l)
    head = len(lines)
    shown = left + objects + right
    # Where each lane that ended stops: before its last message, unless
    # that message makes a lane (Mermaid lets no message both make and end
    # lanes): then the lane goes on to the bottom.
    last = {}
    for k, s in enumerate(statements):
        if isinstance(s, Msg):
            for lane in (s.source, s.target):
                if lane.kind == "task" and lane.ended:
                    last[lane] = k
    firsts = {}
    for k, s in enumerate(statements):
        if isinstance(s, Msg) and s.target in created and s.target not in firsts:
            firsts[s.target] = k
    ends = {}
    making = set(firsts.values())
    for lane, k in last.items():
        if k not in making:
            ends.setdefault(k, []).append(lane)
    titles, places, keys, active, made, gone = [], [], [], {}, set(), set()
    bars, open_bars = [], {}   # open_bars: for each lane, the indices into bars of its bars not ended yet

    def end_bar(lane):
        bars[open_bars[lane].pop()][1] = len(titles) - 1

    for k, (place, s) in enumerate(placed):
        if isinstance(s, Msg):
            places.append(place)
            keys.append(s.records)
            if s.target in created and s.target not in made:
                made.add(s.target)
                lines.append(f"  create participant {s.target.id} as {text(s.target.label)}")
                shown.append(s.target)
            for lane in ends.get(k, []):
                for _ in range(active.pop(lane, 0)):
                    lines.append(f"  deactivate {lane.id}")
                    end_bar(lane)
                lines.append(f"  destroy {lane.id}")
                gone.add(lane)
            parts = s.label.split("\n")
            # Mermaid draws a lane's end box on the line of the message it
            # ends at; a message to its own lane has its label just above
            # that line, where the box would cover it: blank lines below the
            # label lift its words clear of the box.
            room = _ROOM if s.source is s.target and s.source in ends.get(k, []) else 0
            words = _words(s) + "<br>#32;" * room
            lines.append(f"  {s.source.id}{s.arrow}{s.target.id}: {words}")
            titles.append([len(parts) + room, s.title])
        elif isinstance(s, Act):
            if s.lane in gone:
                continue
            if s.on:
                active[s.lane] = active.get(s.lane, 0) + 1
                open_bars.setdefault(s.lane, []).append(len(bars))
                bars.append([len(titles), len(titles) - 1])
            elif active.get(s.lane, 0) > 0:
                active[s.lane] -= 1
                end_bar(s.lane)
            else:
                continue
            lines.append(f"  {'activate' if s.on else 'deactivate'} {s.lane.id}")
        else:
            words = textwrap.wrap(s.words, NOTE_SHOWN) or [""]
            lines.append(f"  Note over {','.join(l.id for l in s.lanes)}: {'<br>'.join(text(w) for w in words)}")
    for lane, n in active.items():
        for _ in range(n):
            lines.append(f"  deactivate {lane.id}")
            end_bar(lane)
    return Diagram("\n".join(lines) + "\n", titles, [l.label for l in shown], places, keys, head, bars)


def _words(s):
    """A message's label as Mermaid's text, made once (a diagram that grows
    is written again and again)."""
    words = s.__dict__.get("_words")
    if words is None or words[0] != s.label:
        words = s.__dict__["_words"] = (s.label, "<br>".join(text(p) for p in s.label.split("\n")))
    return words[1]
