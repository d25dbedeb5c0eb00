"""The screen that a terminal of some width shows for a stream of output,
and the keys a user can press at it: what the tour's terminals show, and
what the trace makes again from the bytes a run's programs wrote (its row
links). Neither plays nor records anything, so that both may use it."""

import codecs

# The keys a step can press: what the keyboard sends, and whether the line
# discipline echoes them (it shows ^C as "^C", but nothing for the end of
# input, ^D, which the transcript then shows itself where it was pressed).
KEYS = {"^C": (b"\x03", True), "^D": (b"\x04", False)}


class Screen:
    """The rows that a terminal of width columns shows for a stream of
    output: tabs go to the next multiple of 8, a line longer than the width
    goes on in the next row, and a carriage return or a backspace moves
    the cursor back. Each finished row keeps the time of the output that
    finished it; the last one may be unfinished (a prompt). A key that the
    terminal does not echo is shown where it was pressed (key()); what the
    program prints next starts a row of its own."""

    def __init__(self, width):
        self.width = width
        self.rows = []            # (time, text)
        self._row, self._col, self._wrap = [], 0, False
        self._after_key = False   # the row ends with a key shown by key()
        self.wrapped = False      # some line was longer than the width
        self._decode = codecs.getincrementaldecoder("utf-8")(errors="replace").decode

    def partial(self):
        return "".join(self._row)

    def feed(self, data, when=0.0):
        for ch in self._decode(data):
            if self._after_key and ch != "\n":
                self._end_row(when)
            if ch == "\n":
                self._end_row(when)
            elif ch == "\r":
                self._col, self._wrap = 0, False
            elif ch == "\t":
                stop = min((self._col // 8 + 1) * 8, self.width - 1)
                if not self._wrap:
                    while self._col < stop:
                        if self._col >= len(self._row):
                            self._row.append(" ")
                        self._col += 1
            elif ch == "\b":
                self._col, self._wrap = max(self._col - 1, 0), False
            elif ch >= " " and ch != "\x7f":
                self._put(ch, when)
        return self

    def key(self, name, when=0.0):
        """Shows a key that the terminal does not echo, at the cursor."""
        for ch in name:
            self._put(ch, when)
        self._after_key = True

    def finish(self, when=0.0, mark=False, keys=()):
        """Ends an unfinished row, as the next program's first line would.
        With mark, a row that the program left without a line end is marked
        as shells mark it, with % at the cursor; one that ends with a key
        pressed (one of keys, or one shown by key()) is not: the program
        printed nothing after it."""
        if self._row:
            text = "".join(self._row)
            if mark and not self._after_key and not any(text.endswith(k) for k in keys):
                self._put("%", when)
            self._end_row(when)

    def _end_row(self, when):
        self.rows.append((when, "".join(self._row)))
        self._row, self._col, self._wrap = [], 0, False
        self._after_key = False

    def _put(self, ch, when):
        if self._wrap:
            self.wrapped = True
            self._end_row(when)
        while len(self._row) < self._col:
            self._row.append(" ")
        if self._col < len(self._row):
            self._row[self._col] = ch
        else:
            self._row.append(ch)
        self._col += 1
        self._wrap = self._col == self.width


def rows_of(text, width):
    """The rows of a text of our own (a command line, a note)."""
    screen = Screen(width).feed(text.encode())
    screen.finish()
    return [row for _, row in screen.rows]
