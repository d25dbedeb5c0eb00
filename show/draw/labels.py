"""The words on the diagram's arrows: each call in short (a formatter per
call, LABELS, named by the column label of show/syscalls.table), the
calls behind an arrow with their FILE:LINE, and the full calls for its
tooltip. Everything is read from the records' fields and their parts
(show.record.parts); no call's text is parsed here but for the few words
that a formatter picks from it."""

import re

from show import syscalls
from show.record import escapes, merge
from show.record.objects import target, thing_of
from show.record.parts import plain

# A quoted string in a label: this many characters, then "…".
DATA_SHOWN = 20
# A label's line made of names: at most this many characters.
LINE_SHOWN = 48
# Calls in one tooltip, then "and N more".
TITLE_CALLS = 8
# The reads and writes whose bytes an arrow of several shows joined (the
# table's column bytes), and the plain ones of a stream, whose bytes an
# arrow of a C library function's calls shows.
_JOINED = syscalls.names(bytes=("stream", "vector"))
_STREAMS = syscalls.names(bytes="stream")


def cut(s, n):
    return s if len(s) <= n else s[:n] + "…"


def seconds(s):
    if s >= 1:
        return f"{s:.2f} s"
    return f"{max(s * 1000, 1):.0f} ms"


def waited(r, last=None):
    """How long a call (or the calls up to last) took, in words ("": no
    times)."""
    end = (last or r).end
    return seconds(end - r.t) if r.t is not None and end is not None else ""


def site(r):
    """FILE:LINE of a call ("" where none is known; "at exit" for the C
    library's own calls at exit; what the text says where strace recorded
    no stack, as for a call still waiting when its process ended)."""
    if r.site:
        return r.site.split(" ")[0]
    if r.stack_lost and not r.started:
        return r.made_by()
    return "at exit" if r.at_exit and not r.started else ""


def lib(r):
    """"(via LIBRARY) " where a preloaded library made the call in place of
    the C library's function (rt_chardev's stand-in for its device), as
    the text says it."""
    return f"(via {r.lib}) " if r.lib and r.site and not r.started else ""


def data(r):
    """The first quoted string of a call up to its first zero byte, and
    whether more follows (the rest of a block, or what strace cut)."""
    if not r.parts.strings:
        return None, False
    body, more = r.parts.strings[0]
    if "\\0" in body:
        body, _, rest = body.partition("\\0")
        more = more or bool(rest.replace("\\0", ""))
    return body, more


def result(r):
    """ = RESULT, an error without its explanation."""
    if r.result.startswith(("-1 ", "? ")):
        return " = " + " ".join(r.result.split(" ")[:2])
    return " = " + r.parts.plain_result


def quoted(body, more):
    """A string as strace writes it, cut after DATA_SHOWN characters (an
    escape such as \\n is one), with "…" where there was more."""
    chars = [e for e, _ in escapes.pieces(body)]
    if len(chars) > DATA_SHOWN:
        return '"' + "".join(chars[:DATA_SHOWN]) + '…"'
    return f'"{body}"' + ("…" if more else "")


def _failed(r):
    return r.result.startswith(("-1", "?"))


# ---- one formatter per call: the call in a few words

def _moves(r):
    """read, write and their kin: the descriptor and the data, or the end
    of the input."""
    name, first = r.name, r.parts.first
    if _failed(r):
        return f"{name}({first}){result(r)}"
    if r.base in merge.INWARD and r.result == "0":
        thing = target(r)
        kind = thing.key.split(":")[0] if thing else ""
        return f"{name}({first}) = 0, " + {"terminal": "end of input", "pipe": "end of file: no writer left",
                                            "socket": "end of file: the other side closed"}.get(kind, "end of file")
    body, more = data(r)
    return f"{name}({first}) " + (quoted(body, more) if body is not None else f"= {r.result}")


def _message(r):
    body, more = data(r)
    return f"{r.name}{result(r)}" if _failed(r) or body is None else f"{r.name} {quoted(body, more)}"


def _opens(r):
    body, _ = data(r)
    if body is None:
        return _other(r)
    thing = thing_of(body)
    shown = thing.label if thing and thing.key.startswith("file:") else body
    flags = " O_CREAT" if "O_CREAT" in r.parts.plain_args else ""
    return f'{r.name} "{shown}"{flags}' + (result(r) if r.base in ("openat", "mq_open") or _failed(r) else "")


def _mmap(r):
    words, args = r.parts.words, r.parts.plain_args
    size = words[1] if len(words) > 1 else "?"
    how = next((f for f in ("MAP_SHARED", "MAP_STACK") if f in args), "MAP_PRIVATE")
    fd = words[4] if len(words) > 4 and words[4] != "-1" else ""
    return f"mmap({fd}) {size} bytes {how}" if fd else f"mmap {size} bytes {how}"


def _futex(r):
    op = re.search(r"FUTEX_(WAIT|WAKE|LOCK_PI|UNLOCK_PI|CMP_REQUEUE|REQUEUE)", r.parts.args)
    op = op.group(1) if op else "?"
    return f"futex {op}" + (result(r) if op != "WAIT" or r.result not in ("0", "?") else "")


def _sleep(r):
    m = re.search(r"tv_sec=(\d+), tv_nsec=(\d+)", r.parts.args)
    return f"clock_nanosleep {int(m.group(1)) + int(m.group(2)) / 1e9:g} s" if m else r.name


def _execve(r):
    argv = re.search(r"\[(.*?)\]", r.parts.args)
    return "execve " + " ".join(w.strip('"') for w in argv.group(1).split(", ")) if argv else r.name


def _address(r):
    args = r.parts.plain_args
    port = re.search(r"htons\((\d+)\)", args)
    addr = re.search(r'inet_addr\("([^"]*)"\)', args)
    where = f"{addr.group(1) if addr else '?'}:{port.group(1) if port else '?'}"
    return f"{r.name}({r.parts.first}, {where})" + (result(r) if _failed(r) else "")


def _pipe(r):
    fds = [fd for fd, _ in r.parts.fds]
    return f"{r.name} = [{fds[0]}, {fds[1]}]" if len(fds) >= 2 else r.name + result(r)


def _setsockopt(r):
    opt = re.search(r"SO_\w+", r.parts.plain_args)
    return f"setsockopt({r.parts.first}, {opt.group(0) if opt else '?'})" + (result(r) if _failed(r) else "")


def _queue_attributes(r):
    found = dict(re.findall(r"mq_(maxmsg|msgsize|curmsgs)=(\d+)", r.parts.plain_args))
    return f"{r.name}({r.parts.first}): " + ", ".join(f"{k}={v}" for k, v in found.items()) if found else r.name


def _fstat(r):
    size = re.search(r"st_size=(\d+)", r.parts.plain_args)
    if _failed(r):
        return f"{r.name}({r.parts.first}){result(r)}"
    return f"{r.name}({r.parts.first})" + (f": {size.group(1)} bytes" if size else "")


def _plain_call(r):
    return f"{r.name}({r.parts.plain_args})" + (result(r) if _failed(r) or r.base == "lseek" else "")


def _made(r):
    return f"{r.name}{result(r)}"


def _wait4(r):
    return f"wait4({r.parts.first}){result(r)}"


def _bare(r):
    return f"{r.name}(){result(r)}"


def _first(r):
    return f"{r.name}({r.parts.first}){result(r)}"


def _exit(r):
    return f"{r.name}({r.parts.plain_args})"


def _other(r):
    # Structures in braces are in the full text only.
    args = re.sub(r"\{[^{}]*\}", "{…}", r.parts.plain_args)
    return cut(f"{r.name}({args})" + (result(r) if r.result not in ("0", "?") else ""), 56)


# The formatters by the names that the table of system calls gives them
# (its column label); a call it gives none has _other.
FORMATTERS = {"moves": _moves, "message": _message, "opens": _opens, "mmap": _mmap, "made": _made,
              "wait4": _wait4, "futex": _futex, "sleep": _sleep, "execve": _execve, "address": _address,
              "pipe": _pipe, "bare": _bare, "first": _first, "setsockopt": _setsockopt, "exit": _exit,
              "queue": _queue_attributes, "plain": _plain_call, "fstat": _fstat}

# Each call's formatter.
LABELS = {c.name: FORMATTERS[c.label] for c in syscalls.CALLS if c.label}


def short(r):
    """A call in a few words: its name, its descriptor, its data or the
    name it opens, and its result where that says something."""
    return LABELS.get(r.base, _other)(r)


def waiting(r):
    """What a call still under way waits in: "waiting in read(0)…",
    "waiting in clock_nanosleep 2 s…" (its stack, and so its line, comes
    once it returns)."""
    formatter = LABELS.get(r.base)
    if formatter is _sleep:
        what = _sleep(r)
    elif formatter in (_moves, _first) and r.parts.fds and r.parts.first == str(r.parts.fds[0][0]):
        # A descriptor's calls: which one it waits on.
        what = f"{r.name}({r.parts.first})"
    else:
        what = r.name
    return f"waiting in {what}…"


# ---- the words of an arrow

def title(records):
    """The full calls behind a message, each with its line and function."""
    lines = []
    for r in records[:TITLE_CALLS]:
        line = r.call if r.kind != "call" else f"{r.call} = {r.result}"
        where = r.made_by() + (f" ({r.via})" if r.via else "")
        lines.append(line + (f"   {where}" if where else ""))
    if len(records) > TITLE_CALLS:
        lines.append(f"... and {len(records) - TITLE_CALLS} more")
    return "\n".join(lines)


def via(r):
    v = r.via or ""
    return f"{v} → " if v and v not in (r.name, r.base) else ""


def label(records, with_via=False):
    """The label of an arrow: its call in short, or its calls, and the
    FILE:LINE that made them."""
    r = records[0]
    if len(records) == 1:
        words = short(r)
    elif all(x.base == r.base for x in records) and r.base in _JOINED:
        body = "".join(data(x)[0] or "" for x in records)
        words = f'{r.name}({r.parts.first}) ×{len(records)} {quoted(body, False)}'
    else:
        # Calls of one C library function: each name once, with its number,
        # and the data of the first read or write.
        counts, shown = {}, {}
        for x in records:
            counts[x.name] = counts.get(x.name, 0) + 1
            if x.base in _STREAMS and x.name not in shown and data(x)[0] is not None:
                shown[x.name] = quoted(*data(x))
        words = wrap([n + (f" {shown[n]}" if n in shown else "") + (f" ×{k}" if k > 1 else "")
                      for n, k in counts.items()], via(r))
        with_via = False
    if with_via:
        words = via(r) + words
    where = site(r)
    return lib(r) + words + (f"\n{where}" if where else "")


def wrap(words, head="", width=LINE_SHOWN):
    """Words joined by commas, on as many lines as keep each within width
    characters."""
    lines, line = [], head
    for k, w in enumerate(words):
        piece = w + ("," if k < len(words) - 1 else "")
        if line.strip() and len(line) + 1 + len(piece) > width:
            lines.append(line)
            line = piece
        else:
            line = f"{line} {piece}" if line and not line.endswith(" ") else line + piece
    return "\n".join(lines + [line])


def also(label_, words):
    """A label with more words on its second line (the line of its
    FILE:LINE)."""
    return label_ + (" · " if "\n" in label_ else "\n") + words


def plain_args(r):
    return plain(r.parts.args)
