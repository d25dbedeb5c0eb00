"""The steps of a scene, as the page's step player shows them: the
diagram's messages and the transcript's rows merged in the order of
their causes, one step at a time.

Each message of the diagram is a step, in the diagram's order (the places
that the scene's order of causes gives its events, show.record.order). A
row of the transcript that the terminal write (or the typed line's read)
which printed it links to goes with the message that shows that record:
the latest such message drawn at or before the record's end (a call that
waited has a message where it began and one where it returned), else the
first. Any other row is a step of its own: a command where its run
starts, an exit status where its run ends, a row whose write the diagram
does not draw where its record ends, any other row where its time puts
it among the events (under the emulator, whose records have no times,
after the row before it). A blank row alone goes with the step before
it."""

import bisect


def _alone(row, recording, order, records):
    """The place of a row that goes with no message (None: none of its
    own)."""
    r = records.get((row.run, row.record)) if row.record is not None else None
    if r is not None:
        return order.place(r, "end")
    run = recording.run(row.run) if row.run is not None else None
    if run is not None and not row.printed:
        return order.run_start(run.number) if row.text == run.command else order.run_end(run.number)
    if recording.timed and isinstance(row.time, (int, float)):
        return order.at_time(row.time)
    return None


def steps(recording, drawn):
    """{"rows": [[side, text], ...], "steps": [[message indices], [row
    indices]], ...]} for the page; None where the scene has no diagram or
    no transcript."""
    rows = sorted(recording.transcript, key=lambda row: row.order)
    if drawn is None or not rows:
        return None
    order = recording.ordered()
    records = {(r.run, r.seq): r for r in recording.records}
    shows = {}    # (run, seq): the messages that show it
    for k, keys in enumerate(drawn.records):
        for key in keys:
            shows.setdefault(tuple(key), []).append(k)
    places = [tuple(p) for p in drawn.places]
    with_message = [[] for _ in places]
    alone = []    # (place, row index)
    previous = (-1.0, 0.0)
    for i, row in enumerate(rows):
        r = records.get((row.run, row.record)) if row.record is not None else None
        found = shows.get((r.run, r.seq)) if r is not None else None
        at = order.place(r, "end") if r is not None else None
        if found and at is not None:
            before = [k for k in found if places[k] <= at]
            with_message[before[-1] if before else found[0]].append(i)
            previous = at
            continue
        at = _alone(row, recording, order, records)
        if at is None:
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
    # A blank row alone shows nothing new: it goes with the step before.
    merged = []
    for step in out:
        if merged and not step[0] and all(not rows[i].text.strip() for i in step[1]):
            merged[-1][1].extend(step[1])
        else:
            merged.append(step)
    return {"rows": [[row.side, row.text] for row in rows], "steps": merged}
