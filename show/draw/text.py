"""The trace as text: after each scene's dialogue, for each run, the
calls of the facility its program demonstrates, in order, each with the
line of the suite's source that made it and the C library function that
the line called, in 80 columns, data abridged as a learner reads it."""

import re
import textwrap

from show import notes, syscalls
from show.draw import layout
from show.record import calls, escapes, merge

# ---- data as a learner reads it

# A string of data keeps this many characters of strace's escaped form;
# what comes after is counted. Another string (a file's name) is cut only
# beyond _KEEP_NAME.
_KEEP = 32
_KEEP_NAME = 64
# The calls that carry data in one string, and where its length stands:
# in the result (what was read) or in the argument after the data (what
# was written). The table's columns data and bytes.
_READS = syscalls.names(data="in", bytes=("stream", "buffer"))
_WRITES = syscalls.names(data="out", bytes=("stream", "buffer"))
# The reads and writes of a stream, whose bytes a run of calls alike shows
# joined.
_STREAMS = syscalls.names(bytes="stream")
_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"(\.\.\.)?')
# The heading of the time column.
TIME_HEADING = "began"


def _bytes(body):
    """The characters of a string as strace escapes them, one byte each
    (its escaped form, and True where it is a NUL byte)."""
    return [(e, b == b"\0") for e, b in escapes.pieces(body)]


def _abridge(body, cut, total, keep=_KEEP):
    r"""A string of data, abridged: its first characters, then its trailing
    NUL bytes counted ("hi\n" + 97 NUL bytes), or the bytes left out
    counted ("\177ELF\1"... + 520 more bytes); body is the string as strace
    escapes it, cut True where strace showed only its start, total the
    data's length where the call says it."""
    chars = _bytes(body)
    n = len(chars)
    nuls = 0
    while nuls < n and chars[n - 1 - nuls][1]:
        nuls += 1
    if cut:
        nuls = 0          # strace showed only the first bytes: their end says nothing
    kept, width = 0, 0
    limit = n - nuls if nuls >= 4 else n
    while kept < limit and width + len(chars[kept][0]) <= keep:
        width += len(chars[kept][0])
        kept += 1
    text = "".join(e for e, _ in chars[:kept])
    if kept == n and not cut:
        return f'"{text}"'
    if kept == limit and not cut:
        return f'"{text}" + {nuls} NUL bytes'
    if limit < n and not cut:
        return f'"{text}"... + {limit - kept} more bytes + {nuls} NUL bytes'
    left = (total if total is not None else n) - kept
    return f'"{text}"... + {left} more bytes' if total is not None or not cut else f'"{text}"...'


def _shorten_data(text, name):
    """Each string of data in a call's text abridged (_abridge)."""
    b = calls.base(name) if name else ""
    total = None
    if b in _READS:
        m = re.search(r"\) = (\d+)", text)
        total = int(m.group(1)) if m else None
    out, at = [], 0
    keep = _KEEP if b in _READS | _WRITES else _KEEP_NAME
    for m in _STRING.finditer(text):
        if len(m.group(0)) <= keep + 2:
            continue
        size = total
        if b in _WRITES:
            after = re.match(r", (\d+)", text[m.end():])
            size = int(after.group(1)) if after else None
        out.append(text[at:m.start()])
        out.append(_abridge(m.group(1), bool(m.group(2)), size, keep))
        at = m.end()
    out.append(text[at:])
    return "".join(out)


# Why fseeko seeks and reads: what the C library does, as strace -k shows
# it. A stream knows where its buffer stands only after its first seek;
# a move within the buffer ends by setting the file's offset to the
# buffer's end again.
_SEEK_NOTE = ("fseeko refills the stream's buffer where the new position lies outside it (and at its "
              "first seek): an lseek to the start of its 4096-byte block, then a read; within the buffer, only "
              "an lseek back to the buffer's end. SEEK_END asks fstat for the file's size first.")


def _fit(line, text, column, below):
    """A row in 80 columns: the call in its column where it fits, else on
    the lines below, broken at spaces outside quotes (column None: always
    below)."""
    if column is not None and len(line) + len(text) <= layout.COLUMNS:
        return [line + text]
    at = column if column is not None and column <= 40 else below
    rows = [line.rstrip()] if at == below else []
    # Abridged data stays whole with its count: "..."... + 520 more bytes.
    text = re.sub(r"(?<=[\".]) \+ \d+ (?:more|NUL) bytes", lambda m: m.group(0).replace(" ", "\0"), text)
    # A long set of flags breaks after a "|" too.
    words = re.findall(r'(?:"(?:[^"\\]|\\.)*"|[^ "|])+(?:\|(?=\w)|(?= |$))?|\|', text)
    # ...unless that leaves it too wide for the lines.
    words = [p for w in words for p in (w.split("\0") if at + len(w) > layout.COLUMNS else [w])]
    current = ""
    for w in words:
        glue = "" if current.endswith("|") else " "
        if current and at + len(current) + len(glue) + len(w) > layout.COLUMNS:
            rows.append(current)
            current = w
        else:
            current = f"{current}{glue}{w}" if current else w
    rows.append(current)
    rows = [r.replace("\0", " ") for r in rows]
    if at != below:
        rows[0] = line[:at] + rows[0]
    return [rows[0]] + [" " * at + r for r in rows[1:]]


def _moved(r):
    """The data a read or write moved, as strace escapes it."""
    return r.parts.strings[0][0] if r.parts.strings else ""


def _short(text):
    """Each long file name behind a descriptor cut to its last component."""
    def cut(m):
        name = m.group(1)
        return "<" + (".../" + name.rsplit("/", 1)[1] if len(name) > 24 else name) + ">"
    return re.sub(r"<(/[^<>]*)>", cut, text)


def _tracer_shown(recording):
    """One line where what the programs printed shows the tracer itself
    (ps lists every process, the tracer's too), else ""."""
    mode = recording.mode
    printed = "\n".join(row.text for row in recording.transcript if row.side in ("A", "B", ""))
    # Each line as the program wrote it, before the terminal broke it into
    # rows: the tracer's name and its options stand on one.
    if mode == "emulator":
        if re.search(r"qemu-\w+ .*-d strace", printed):
            return "ps lists qemu's options too: under make trace it logs every call (-d strace)."
        return ""
    if re.search(r"(^|[/ ])strace -", printed, re.M):
        return "ps lists the tracer too: under make trace each program runs under strace."
    return ""


def run_lines(run, recording, scene_start):
    """The block of calls of one run (a Run of the recording)."""
    mode = recording.mode
    name = run.program + (f", terminal {run.terminal}" if run.terminal else "")

    def alone(text):
        return textwrap.wrap(f"  system calls of {name}: {text}", layout.COLUMNS, subsequent_indent="    ") + [""]
    if run.failure:
        return alone("none (it could not be started)")
    if run.unlogged:
        return alone(f"none recorded ({run.unlogged})")
    shown = recording.shown(run.number)
    if not shown:
        return alone("none recorded")
    # Consecutive calls alike (show.record.merge) show as one, with their
    # number and, for reads and writes, their bytes.
    groups = []
    for alike in merge.runs_of(shown):
        r = alike[0]
        moves = r.kind == "call" and r.base in _STREAMS
        groups.append({"r": r, "count": len(alike), "data": "".join(_moved(x) for x in alike) if moves else ""})
    # A call during which other calls are shown is shown twice: where it
    # began, waiting, and where it returned.
    events = []
    for k, g in enumerate(groups):
        r = g["r"]
        # A call that never returned shows where it began and where its
        # process ended.
        split = r.kind == "call" and r.t is not None and r.end is not None and (r.never_returned or any(
            o["r"].tid != r.tid and o["r"].t is not None and r.t < o["r"].t < r.end for o in groups))
        if split:
            events.append((r.t, k, 0, g, "begin"))
            events.append((r.end, k, 1, g, "end"))
        else:
            events.append((r.t if r.t is not None else 0.0, k, 0, g, "whole"))
    if mode != "emulator":
        events.sort(key=lambda e: (e[0], e[1], e[2]))
    rows = []
    for when, _, _, g, part in events:
        r = g["r"]
        if r.kind != "call":
            text = r.call
        elif part == "begin":
            text = _shorten_data(r.pre or r.call, r.name) + " <unfinished ...>"
        elif part == "end" and r.never_returned:
            text = f"{r.name}() never returned: the process ended"
        elif part == "end":
            text = f"<... resumed> {r.name}() = {r.result}"
        else:
            text = _shorten_data(r.text(), r.name)
            if g["count"] > 1:
                data = _abridge(g["data"], False, None)[1:] if g["data"] else ""
                text += f"   [{g['count']} calls" + (f': "{data}' if data else "") + "]"
        who = str(r.pid) if r.tid == r.pid else f"{r.pid}/{r.tid}"
        t = f"{when - scene_start:7.3f}" if r.t is not None and scene_start else ""
        site = r.made_by()
        if r.started and r.kind == "call":
            site = f"({r.program})"
        elif site and r.lib:
            # The call was made by a preloaded library in place of the C
            # library's function.
            text = f"(via {r.lib}) {text}"
        via = r.via if r.kind == "call" else ""
        if via and r.called:
            via = f"{r.called} (as {via})"
        rows.append((t, who, site, via, _short(text)))
    site_w = max([len(r[2]) for r in rows] + [len("made by")])
    via_w = max([len(r[3]) for r in rows] + [len("calling")])
    who_w = max([len(r[1]) for r in rows] + [len("pid/tid")])
    head = f"  system calls of {name}"
    out = [head + ":"]
    timed = mode != "emulator"
    # The time column: the seconds since the scene began at which each row's
    # call began (a "<... resumed>" row's, at which it returned).
    columns = f"    {f'{TIME_HEADING:>7}  ' if timed else ''}{'pid/tid':<{who_w}}  "
    # Where the call goes on a row: in its column where it fits, or on the
    # lines below, indented past the process's id.
    below = columns.index("pid/tid") + 2
    # Where the row has no room for the calling column (long ids, a long
    # function and a long callee), the function called stands before the
    # call, on the lines below: "calling: call = result".
    calling_below = mode == "stacks" and len(columns) + site_w + 2 + via_w > layout.COLUMNS
    if mode == "stacks":
        columns += f"{'made by':<{site_w}}  " + ("" if calling_below else f"{'calling':<{via_w}}  ")
    if calling_below:
        out += [columns.rstrip(), " " * below + "calling: call = result"]
    elif len(columns) + len("call = result") <= layout.COLUMNS:
        out.append(columns + "call = result")
    else:
        out += [columns.rstrip(), " " * below + "call = result"]
    for t, who, site, via, text in rows:
        line = f"    {f'{t:>7}  ' if timed else ''}{who:<{who_w}}  "
        if calling_below:
            line += site
            text = f"{via}: {text}" if via else text
        elif mode == "stacks":
            line += f"{site:<{site_w}}  {via:<{via_w}}  "
        elif site.startswith("(") and not site.startswith("(the"):
            text = f"{site} {text}"
        if mode == "emulator":
            # The emulator writes no space after a comma: as strace does.
            text = re.sub(r'("(?:[^"\\]|\\.)*")|,(?=\S)', lambda m: m.group(1) or ", ", text)
        out += _fit(line, text, None if calling_below else len(columns), below)
    if any(r.kind == "call" and r.via in ("fseeko", "fseek") and calls.base(r.name) in ("read", "lseek")
           for r in shown):
        out += [""] + ["    " + w for w in textwrap.wrap(_SEEK_NOTE, layout.COLUMNS - 4)]
    if mode == "emulator" and any(r.kind == "call" and calls.base(r.name) == "execve" and r.result == "?"
                                  for r in recording.of_run(run.number)):
        out += ["    " + w for w in textwrap.wrap("(the programs it started run outside the emulator, which logs "
                                                 "none of their calls)", layout.COLUMNS - 4)]
    return out + [""]


def said(scene):
    """What the trace adds to the scene's words before its calls: the
    scene's note on its calls, then the notes of the trace alone."""
    return layout.words(scene.trace_note) + layout.words(notes.words(scene.name, "trace"))


def scene_lines(stage, recording):
    """The lines of a traced scene: its dialogue as the tour shows it (the
    stage that played it), then the calls of each run (its recording)."""
    out = layout.scene(stage)
    if recording.skipped:
        return out + [""]
    out.append("")
    out += said(stage.scene)
    out += layout.words(_tracer_shown(recording))
    start = recording.runs[0].start if recording.runs else 0.0
    for run in recording.runs:
        out += run_lines(run, recording, start)
    return out
