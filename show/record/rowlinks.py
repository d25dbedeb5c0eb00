"""Each row that a run's programs printed on its terminal, linked to the
call whose bytes finished it: the text, the picture and a step player can
then agree on one order.

The terminal's rows are made again from the run's records: the bytes of
its writes to the terminal (descriptors 1 and 2, in the order strace saw
them return), with the echo of each line typed in between, where the
scene's order of causes puts the typing (show.record.order: after the
writes that returned before it). Each row so made keeps the call that
finished it:
  - a row ended by a line end: the write whose bytes held that line end,
    or, for the echo of a typed line, the read of the terminal
    (descriptor 0) that took the line, where it was waiting for it; a
    line typed ahead, before the program read, is a row of the user's
    alone, shown before the read came: it is not linked;
  - a row ended otherwise (a line longer than the terminal, a key the
    terminal does not echo, the end of the run): the call whose bytes
    stand last in it, the keys aside.
Those rows are matched, in order, to the rows the stage took from the
terminal; a row that finds no match (its writes not recorded) stays
unlinked. So a prompt and the line typed after it make one row, linked
to the read that took the line; several rows written at once share one
write; a row written in pieces is linked to the last piece."""

from show.record.calls import TERMINAL
from show.record.order import bytes_of
from show.screen import KEYS, Screen


def terminal_calls(records):
    """The calls of a run that moved bytes between its programs and their
    terminal, as (record, "write" or "read"), in the order strace saw them
    return: on any descriptor of the terminal (perror writes through a
    duplicate of 2)."""
    out = []
    for r in sorted(records, key=lambda r: r.seq):
        if r.kind != "call" or r.base not in TERMINAL or not r.result.split(" ")[0].isdigit():
            continue
        if int(r.result.split(" ")[0]) == 0 or not r.parts.fds:
            continue
        file = r.parts.fds[0][1]
        if not file.startswith("/dev/pts/"):
            continue
        out.append((r, r.base))
    return out


class _Remade(Screen):
    """A Screen whose rows keep the call that finished them (see above)."""

    def __init__(self, width):
        super().__init__(width)
        self._last = None       # the call whose bytes stand last in the row
        self._newline = False   # the row is being ended by a line end

    def feed(self, data, when=None):
        for b in data:
            self._newline = b == 0x0A
            super().feed(bytes([b]), when)
            self._newline = False
        return self

    def key(self, name, when=None, echoed=False):
        """A key: the terminal's echo of it (^C), or as the stage shows a
        key the terminal does not echo (^D); no call of the program's."""
        last = self._last
        if echoed:
            self.feed(name.encode(), last)
        else:
            super().key(name, last)
        self._last = last

    def _put(self, ch, when):
        super()._put(ch, when)
        self._last = when

    def _end_row(self, when):
        super()._end_row(when if self._newline else self._last)
        self._last = None


def links(records, rows, typed, width, keys=(), order=None):
    """For each of a run's rows (the stage's (time, text) of its screen),
    the record that finished it, or None. records: the run's; typed:
    (index, Typed) of what was typed into its terminal while it ran (a
    line, or a key of KEYS; ahead: typed without waiting for the program
    to read, so that it may come before the read); keys: the keys pressed,
    as the stage's screen had them; order: the scene's Order, which says
    which read took each line typed (by its bytes) and where the typing
    stands among the writes. Without it (the emulator's log, which has no
    times) nothing is linked."""
    if order is None:
        return [None] * len(rows)
    moved = terminal_calls(records)
    screen = _Remade(width)
    pending = []
    for k, t in sorted(typed, key=lambda kt: kt[1].t):
        took = order.took.get(k) if t.text not in KEYS else None
        # Typed ahead, before the program read it: its row is the echo
        # alone, shown before the read came. (A line typed once the program
        # waited for it never is.)
        if took is not None and t.ahead and order.place(took) > order.typed_place(k):
            took = None
        pending.append((k, t.text, took))

    def due(item, r):
        # What was typed comes before the write r: a line that a read took,
        # when that read came before r; anything else, when it was typed
        # before r returned (r None: everything left).
        k, _, took = item
        if r is None:
            return True
        if took is not None:
            return took.seq < r.seq
        typed_at, written = order.typed_place(k), order.place(r, "end")
        return typed_at is None or written is None or typed_at < written

    def type_until(r):
        while pending and due(pending[0], r):
            _, text, took = pending.pop(0)
            if text in KEYS:
                screen.key(text, echoed=KEYS[text][1])
            else:
                screen.feed(text.encode() + b"\n", took)

    for r, how in moved:
        if how == "write":
            data = bytes_of(r)
            type_until(r)
            if data is not None:
                screen.feed(data, r)
    type_until(None)
    screen.finish(screen._last, mark=True, keys=keys)
    remade = screen.rows
    out, k = [], 0
    for _, text in rows:
        j = next((j for j in range(k, len(remade)) if remade[j][1] == text), None)
        if j is None:
            out.append(None)
            continue
        out.append(remade[j][0])
        k = j + 1
    return out
