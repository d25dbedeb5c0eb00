"""A call's text taken apart once, for those who show it: its arguments,
the descriptors in it with their files (as strace -yy shows them), and its
quoted strings."""

import re
from dataclasses import dataclass

# A descriptor as strace -yy shows it: 4</dev/shm/vaxo>, 3<pipe:[4711]>,
# 5<TCP:[127.0.0.1:6440->127.0.0.1:41234]> (whose ">" is not the end).
DESCRIPTOR = re.compile(r"(-?\d+)<((?:TCP|UDP|TCPv6|UDPv6|UNIX):\[[^\]]*\]|[^<>]*)>(\(deleted\))?")
# A quoted string, and the "..." after it where strace cut it.
QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"(\.\.\.)?')


@dataclass(frozen=True)
class Parts:
    args: str          # the text between the call's parentheses
    plain_args: str    # the same without the files behind its descriptors
    fds: tuple         # (descriptor, its file) in the call, then in its result
    strings: tuple     # (a quoted string as strace escapes it, True where strace cut it)
    plain_result: str  # the result without the file behind a descriptor

    @property
    def words(self):
        """The plain arguments split at their commas."""
        return [w.strip() for w in self.plain_args.split(",")]

    @property
    def first(self):
        """The first argument, plain (a descriptor's number)."""
        return self.words[0] if self.plain_args else ""

    def to_json(self):
        return {"args": self.args, "fds": [list(f) for f in self.fds], "strings": [list(s) for s in self.strings]}


def plain(s):
    """A text without the files behind its descriptors."""
    return DESCRIPTOR.sub(lambda m: m.group(1), s)


def parse(call, result):
    args = call[call.find("(") + 1:call.rfind(")")] if "(" in call else ""
    fds = tuple((int(m.group(1)), m.group(2)) for m in DESCRIPTOR.finditer(call + " = " + result))
    strings = tuple((m.group(1), bool(m.group(2))) for m in QUOTED.finditer(call))
    return Parts(args, plain(args), fds, strings, plain(result))
