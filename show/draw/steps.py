"""The steps of a scene, as the page's step player shows them: the
diagram's messages and the transcript's rows merged in the order they
happened, one step at a time.

Each message of the diagram is a step, in the diagram's order (the order
of its places: the time of its call). A row of the transcript that the
terminal write (or the typed line's read) which printed it links to goes
with the message that shows that record: the latest such message drawn
at or before the record's end (a call that waited has a message where it
began and one where it returned), else the first. Any other row (a
command typed, an exit status, a row whose write the diagram does not
draw) is a step of its own, at the time of its record, or at its own
time where it has none; under the emulator, whose records have no times,
such a row follows the row before it. A blank row alone goes with the
step before it."""

import bisect

# A row placed at a time comes after the messages of that very time.
_AFTER = 1e9


def _place(r, timed, key="t"):
    """A record's place, as the diagram places its messages."""
    v = getattr(r, key) if timed else None
    if isinstance(v, (int, float)):
        return (v, r.run, r.seq)
    return (float(r.run), r.run, r.seq + (0.5 if key == "end" else 0.0))


def steps(scene, drawn):
    """{"rows": [[side, text], ...], "steps": [[message indices], [row
    indices]], ...]} for the page; None where the scene has no diagram or
    no transcript."""
    rows = scene.transcript
    if drawn is None or not rows:
        return None
    timed = scene.timed
    records = {(r.run, r.seq): r for r in scene.records}
    shows = {}    # (run, seq): the messages that show it
    for k, keys in enumerate(drawn.records):
        for key in keys:
            shows.setdefault(tuple(key), []).append(k)
    places = [tuple(p) for p in drawn.places]
    with_message = [[] for _ in places]
    alone = []    # (place, row index)
    previous = (0.0, 0, -_AFTER)
    for i, row in enumerate(sorted(rows, key=lambda row: row.order)):
        r = records.get((row.run, row.record)) if row.record is not None else None
        if r is not None:
            at = _place(r, timed, "end" if r.end is not None else "t")
            found = shows.get((r.run, r.seq))
            if found:
                before = [k for k in found if places[k] <= at]
                with_message[before[-1] if before else found[0]].append(i)
                previous = at
                continue
        elif timed and isinstance(row.time, (int, float)):
            at = (row.time, row.run or 0, _AFTER)
        else:
            at = previous
        alone.append((at, i))
        previous = at
    out = [[[k], with_message[k]] for k in range(len(places))]
    # Each lone row after the messages placed at or before it, in the
    # transcript's order among rows placed alike.
    inserted = 0
    for at, i in sorted(alone, key=lambda x: (x[0], x[1])):
        where = bisect.bisect_right(places, at)
        out.insert(where + inserted, [[], [i]])
        inserted += 1
    ordered = sorted(rows, key=lambda row: row.order)
    # A blank row alone shows nothing new: it goes with the step before.
    merged = []
    for step in out:
        if merged and not step[0] and all(not ordered[i].text.strip() for i in step[1]):
            merged[-1][1].extend(step[1])
        else:
            merged.append(step)
    return {"rows": [[row.side, row.text] for row in ordered], "steps": merged}
