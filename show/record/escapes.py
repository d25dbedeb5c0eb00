r"""Strings as strace escapes them, taken a byte at a time: for the text
that abridges them, the labels that cut them and the row links that need
their bytes.

The tracer runs strace without -x. strace then writes a printable ASCII
character as itself, but for the quote and the backslash (\" and \\);
the white space that C names by a letter as that letter (\t \n \v \f
\r); and every other byte in octal, in as few digits as it takes (\0,
\33, \177) unless a digit follows, which makes it three (\0017 is the
byte 1, then "7"). With -x or -xx it writes the bytes it escapes in
hexadecimal instead, always two digits (\x1b): a log written so reads
the same. strace cuts a long string between two bytes, never inside an
escape."""

import re

# One byte: an escape, a character that stands for itself, or a
# backslash at the very end (no escape of strace's, kept as it is).
_BYTE = re.compile(r"\\(?:x[0-9a-fA-F]{2}|[0-7]{1,3}|.)|[^\\]|\\", re.S)
# The escapes by a letter that strace writes; any other character after a
# backslash stands for itself.
_NAMED = {"t": 9, "n": 10, "v": 11, "f": 12, "r": 13}


def _value(e):
    """The bytes of one piece."""
    if len(e) == 1:
        return e.encode()
    code = e[1:]
    if code[0] == "x" and len(code) == 3:
        return bytes([int(code[1:], 16)])
    if code[0] in "01234567":
        return bytes([int(code, 8) & 0xFF])
    return bytes([_NAMED[code]]) if code in _NAMED else code.encode()


def pieces(body):
    """Each byte of a string as strace escapes it: (its escaped form, its
    bytes). A character outside ASCII (which strace escapes, but a log
    read with its errors replaced may hold) is one piece of its UTF-8
    bytes."""
    return [(e, _value(e)) for e in _BYTE.findall(body)]


def unescape(body):
    """The bytes of a string as strace escapes it."""
    return b"".join(b for _, b in pieces(body))
