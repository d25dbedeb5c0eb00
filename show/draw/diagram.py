"""A scene as a sequence diagram, in Mermaid's text, drawn from the records
of its run (build/trace/SCENE.json, which show.trace writes).

Lanes: the user at each terminal; each process and each thread, named by
its program and role; and between them the kernel objects they meet
through (the queue, the shared memory and the semaphore, the pipe, the TCP
connection, a file). A lane lasts as long as its process or thread: a later
run, a second child or a second worker has a lane of its own, which starts
where the command or the call that made it is drawn, and each lane ends
where the last arrow of its process or thread is drawn (a child's status
reaching its parent's wait4, a run's exit status).

Arrows: a call goes from its process to the object where it writes, sends
or maps, and from the object to its process where it reads or receives;
what is typed goes from the user to the read(0) that receives it, what a
program prints from the program to the user. Making a thread or a process
is an arrow to the new lane; a child's exit reaches its parent's wait4, a
signal its receiver, a futex wake the thread that waited. Consecutive
calls alike (the same thread, line and object, nothing else between) are
one arrow.

Waiting: a call that blocked is an activation bar on its lane from the
call to its return, and the arrow that ends it says how long it waited. A
thread still waiting when its process ends keeps its bar until then; the
call that ended the process ends it too.

Each label is the call in short with its FILE:LINE; the full calls and
their results are in the diagram's titles (shown as tooltips on the page)
and in the text trace. Every text goes through text(), which writes what
Mermaid would read as syntax as its entity codes."""

import bisect
import re
import signal
import textwrap
from dataclasses import dataclass
from pathlib import PurePosixPath

from show import programs

# How long a call that can block must have taken to be shown as a wait
# (seconds), unless another lane did something meanwhile.
WAIT_SHOWN = 0.02
# A quoted string in a label: this many characters, then "…".
DATA_SHOWN = 20
# A label's line made of names: at most this many characters.
LINE_SHOWN = 48
# A note's line.
NOTE_SHOWN = 34
# Calls in one tooltip, then "and N more".
TITLE_CALLS = 8

# The calls that can wait for something outside the thread.
_MAY_BLOCK = {"read", "readv", "recvfrom", "recvmsg", "mq_timedreceive", "mq_timedsend", "accept", "accept4",
              "connect", "write", "writev", "sendto", "wait4", "futex", "clock_nanosleep", "vfork", "pause",
              "rt_sigsuspend", "select", "pselect6", "poll", "ppoll"}
# The calls that bring something from their object to their thread.
_INWARD = {"read", "readv", "pread64", "recvfrom", "recvmsg", "mq_timedreceive", "accept", "accept4"}
# The calls that make a thread or a process.
_MAKERS = {"clone", "fork", "vfork"}
# The keys of the terminal that send a signal to its foreground programs.
_KEYS = {"SIGINT": "Ctrl-C", "SIGQUIT": "Ctrl-\\", "SIGTSTP": "Ctrl-Z"}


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


def _cut(s, n):
    return s if len(s) <= n else s[:n] + "…"


def _seconds(s):
    if s >= 1:
        return f"{s:.2f} s"
    return f"{max(s * 1000, 1):.0f} ms"


# ------------------------------------------------------------- the objects

# A descriptor as strace -yy shows it: 4</dev/shm/vaxo>, 3<pipe:[4711]>,
# 5<TCP:[127.0.0.1:6440->127.0.0.1:41234]> (whose ">" is not the end).
_DESCRIPTOR = re.compile(r"(-?\d+)<((?:TCP|UDP|TCPv6|UDPv6|UNIX):\[[^\]]*\]|[^<>]*)>(\(deleted\))?")
_QUOTED = re.compile(r'"((?:[^"\\]|\\.)*)"(\.\.\.)?')


@dataclass
class Thing:
    """A kernel object between the lanes (or the terminal, which is the
    user's lane)."""
    key: str
    label: str


def thing_of(name):
    """The object behind a descriptor's file or a name, or None for none
    worth a lane (the loader's files)."""
    if name.startswith("/dev/pts/") or name.startswith("/dev/tty") or name == "/dev/console":
        return Thing("terminal", "")
    if name.startswith("pipe:["):
        return Thing("pipe:" + name[6:-1], "pipe")
    if name.startswith(("TCP", "UDP", "socket:[")):
        return Thing("socket", "TCP connection")
    if name.startswith("/dev/shm/sem."):
        return Thing("semaphore", f'semaphore "/{name[13:]}"')
    if name.startswith("/dev/shm/"):
        return Thing("shm:" + name[8:], f'shared memory "{name[8:]}"')
    # A message queue's descriptor shows its name: /vaxo.
    if name.startswith("/") and "/" not in name[1:] and not name.startswith("/dev"):
        return Thing("queue:" + name, f'queue "{name}"')
    if name.startswith(("/usr/lib", "/lib", "/etc/ld.so", "/proc/", "/sys/")) or name.startswith("anon_inode"):
        return None
    path = PurePosixPath(name)
    # A file in the scene's own directory goes by its name.
    if any(part.startswith("syslab-scene-") for part in path.parts[:-1]):
        name = path.name
    return Thing("file:" + name, name)


def things_in(r):
    """The objects a call names: its descriptors' files, then the names it
    opens or removes."""
    found = [thing_of(m.group(2)) for m in _DESCRIPTOR.finditer(r["call"] + " = " + r["result"])]
    b = r["base"]
    names = [m.group(1) for m in _QUOTED.finditer(r["call"])]
    if b in ("openat", "unlink", "link", "fstat") and names and names[0]:
        found.append(thing_of(names[0]))
    elif b in ("mq_open", "mq_unlink") and names:
        found.append(thing_of("/" + names[0].lstrip("/")))
    elif b in ("socket", "bind", "listen", "connect", "setsockopt", "accept", "accept4"):
        found.append(Thing("socket", "TCP connection"))
    return [t for t in found if t is not None]


def _target(r):
    """The object a call's arrow goes to: its first descriptor's, else the
    first name it opens (None: the call stays on its lane)."""
    b = r["base"]
    if b in ("mmap",) and "MAP_SHARED" not in r["call"]:
        return None
    things = things_in(r)
    if b == "openat" and len(things) > 1 and things[0].key != "terminal":
        return things[-1]   # the name it opened, not its descriptor's file
    return things[0] if things else None


# ------------------------------------------------------------------ lanes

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


@dataclass(eq=False)
class Item:
    """What one arrow shows: one call, or consecutive calls alike."""
    records: list
    lane: Lane
    target: object = None      # the object's or user's Lane; None: the call stays on its lane
    inward: bool = False       # from the object to the thread
    blocked: bool = False

    @property
    def first(self):
        return self.records[0]

    @property
    def last(self):
        return self.records[-1]


def _when(r, key="t"):
    v = r.get(key)
    return v if isinstance(v, (int, float)) and not isinstance(v, bool) else None


class _Builder:
    def __init__(self, scene):
        self.scene = scene
        self.timed = scene.get("mode") != "emulator"
        self.runs = {run["number"]: run for run in scene["runs"]}
        self.pair = any(run.get("terminal") for run in scene["runs"])
        self.lanes = {}            # key: Lane
        self.task_lane = {}        # (run, pid, tid): Lane
        self.points = []           # (place, serial, [statement])
        self.alias = {}            # a file's key as its descriptors show it: as it was opened

    def at(self, r, key="t"):
        """The place of a record in the diagram: its time (its start or its
        end), or under the emulator, which logs no times, its run's place
        and its own."""
        v = _when(r, key) if self.timed else None
        if v is not None:
            return (v, r["run"], r["seq"])
        return (float(r["run"]), r["run"], r["seq"] + (0.5 if key == "end" else 0.0))

    def run_end(self, number):
        run = self.runs.get(number, {})
        end = run.get("end")
        if self.timed and isinstance(end, (int, float)):
            return (end, number, 1e9)
        return (float(number), number, 1e9)

    def add(self, place, *statements):
        self.points.append((place, len(self.points), list(statements)))

    def user(self, terminal):
        terminal = terminal if self.pair else ""
        key = ("user", terminal)
        if key not in self.lanes:
            label = f"user (terminal {terminal})" if terminal else "user"
            self.lanes[key] = Lane("user" + terminal, label, "user", terminal)
        return self.lanes[key]

    def thing(self, thing, terminal, place):
        if thing.key == "terminal":
            return self.user(terminal)
        key = ("object", self.alias.get(thing.key, thing.key))
        if key not in self.lanes:
            self.lanes[key] = Lane(f"o{len(self.lanes)}", thing.label, "object", first=place)
        return self.lanes[key]

    def tasks(self, records):
        """A lane for each process and thread of each run, named by the
        run's program, its role, the programs it went on to run and its
        terminal; a later run of the same program in the same terminal adds
        its number (run 2), and a second process or thread of the same name
        in one run its pid or tid."""
        seen = {}
        for r in records:
            info = seen.setdefault((r["run"], r["pid"], r["tid"]), {"role": "", "programs": [], "first": self.at(r)})
            if r.get("role") and not info["role"]:
                info["role"] = r["role"]
            if r["program"] not in info["programs"]:
                info["programs"].append(r["program"])
        ordinal, count = {}, {}
        for number in sorted(self.runs):
            run = self.runs[number]
            key = (run.get("terminal", ""), run.get("program"))
            count[key] = count.get(key, 0) + 1
            ordinal[number] = count[key]
        labels = set()
        for task, info in sorted(seen.items(), key=lambda kv: kv[1]["first"]):
            run = self.runs.get(task[0], {})
            program = run.get("program") or info["programs"][0]
            terminal = run.get("terminal", "")
            role = info["role"]
            later = tuple(p for p in info["programs"] if p != program)
            name = program + (f": {role}" if role else "") + (" → " + ", ".join(later) if later else "")
            extra = [f"terminal {terminal}"] if self.pair and terminal else []
            if ordinal.get(task[0], 1) > 1:
                extra.append(f"run {ordinal[task[0]]}")
            label = name + (f" ({', '.join(extra)})" if extra else "")
            if label in labels:
                extra.append(f"pid {task[1]}" if task[1] == task[2] else f"tid {task[2]}")
                label = f"{name} ({', '.join(extra)})"
            labels.add(label)
            lane = Lane(f"p{len(self.lanes)}", label, "task", terminal, first=info["first"])
            status = run.get("status")
            lane.ended = isinstance(status, int) and status >= 0
            self.lanes[("task",) + task] = lane
            self.task_lane[task] = lane


# ----------------------------------------------------------- the records

_PROCESS_CALLS = {"clone", "fork", "vfork", "wait4", "kill", "tgkill"}
# Calls that are drawn by their own rule, never merged with others.
_OWN_RULE = _MAKERS | {"wait4", "futex", "execve", "exit_group", "clock_nanosleep", "kill", "tgkill"}


def _drawn(scene):
    """The records the diagram shows: those the text trace shows, the
    calls that make, wait for and signal processes, and the start of a
    program that a run started (an execve that succeeded in a process of
    the run, which then runs another program)."""
    runs = {run["number"]: run for run in scene["runs"]}
    out = []
    for r in scene["records"]:
        if r.get("startup"):
            continue
        b = r["base"]
        if r["kind"] == "call" and b == "execve":
            if r["result"].startswith("0") and r["program"] != runs.get(r["run"], {}).get("program"):
                out.append(r)
            continue
        if r.get("shown") or (r["kind"] == "call" and b in _PROCESS_CALLS):
            out.append(r)
    return out


def _site(r):
    """FILE:LINE of a call ("" where none is known)."""
    site = r.get("site") or ""
    if site.startswith("(the C library"):
        return "at exit"
    return "" if site.startswith("(") else site.split(" ")[0]


def _args(r):
    call = r["call"]
    return call[call.find("(") + 1:call.rfind(")")] if "(" in call else ""


def _data(r):
    """The first quoted string of a call up to its first zero byte, and
    whether more follows (the rest of a block, or what strace cut)."""
    m = _QUOTED.search(r["call"])
    if not m:
        return None, False
    data, more = m.group(1), bool(m.group(2))
    if "\\0" in data:
        data, _, rest = data.partition("\\0")
        more = more or bool(rest.replace("\\0", ""))
    return data, more


def _plain(s):
    """A call's text without the files behind its descriptors."""
    return _DESCRIPTOR.sub(lambda m: m.group(1), s)


def _result(r):
    """ = RESULT, an error without its explanation."""
    result = r["result"]
    if result.startswith(("-1 ", "? ")):
        return " = " + " ".join(result.split(" ")[:2])
    return " = " + _plain(result)


def _quoted(data, more):
    """A string as strace writes it, cut after DATA_SHOWN characters (an
    escape such as \\n is one), with "…" where there was more."""
    chars = re.findall(r"\\(?:[0-7]{1,3}|x[0-9a-fA-F]{2}|.)|.", data)
    if len(chars) > DATA_SHOWN:
        return '"' + "".join(chars[:DATA_SHOWN]) + '…"'
    return f'"{data}"' + ("…" if more else "")


def short(r):
    """A call in a few words: its name, its descriptor, its data or the
    name it opens, and its result where that says something."""
    b, name = r["base"], r["name"]
    args = _plain(_args(r))
    words = [w.strip() for w in args.split(",")]
    first = words[0] if words else ""
    failed = r["result"].startswith(("-1", "?"))
    data, more = _data(r)
    if b in ("read", "write", "readv", "writev", "pread64", "pwrite64", "recvfrom", "sendto"):
        if failed:
            return f"{name}({first}){_result(r)}"
        if b in _INWARD and r["result"] == "0":
            thing = _target(r)
            kind = thing.key.split(":")[0] if thing else ""
            return f"{name}({first}) = 0, " + {"terminal": "end of input", "pipe": "end of file: no writer left",
                                                "socket": "end of file: the other side closed"}.get(kind, "end of file")
        return f"{name}({first}) " + (_quoted(data, more) if data is not None else f"= {r['result']}")
    if b in ("mq_timedsend", "mq_timedreceive"):
        return f"{name}{_result(r)}" if failed or data is None else f"{name} {_quoted(data, more)}"
    if b in ("openat", "mq_open", "unlink", "mq_unlink", "link") and data is not None:
        shown = thing_of(data).label if thing_of(data) and thing_of(data).key.startswith("file:") else data
        flags = " O_CREAT" if "O_CREAT" in args else ""
        return f'{name} "{shown}"{flags}' + (_result(r) if b in ("openat", "mq_open") or failed else "")
    if b == "mmap":
        size = words[1] if len(words) > 1 else "?"
        how = next((f for f in ("MAP_SHARED", "MAP_STACK") if f in args), "MAP_PRIVATE")
        fd = words[4] if len(words) > 4 and words[4] != "-1" else ""
        return f"mmap({fd}) {size} bytes {how}" if fd else f"mmap {size} bytes {how}"
    if b in _MAKERS:
        return f"{name}{_result(r)}"
    if b == "wait4":
        return f"wait4({first}){_result(r)}"
    if b == "futex":
        op = re.search(r"FUTEX_(WAIT|WAKE|LOCK_PI|UNLOCK_PI|CMP_REQUEUE|REQUEUE)", args)
        op = op.group(1) if op else "?"
        return f"futex {op}" + (_result(r) if op != "WAIT" or r["result"] not in ("0", "?") else "")
    if b == "clock_nanosleep":
        m = re.search(r"tv_sec=(\d+), tv_nsec=(\d+)", args)
        return f"clock_nanosleep {int(m.group(1)) + int(m.group(2)) / 1e9:g} s" if m else name
    if b == "execve":
        argv = re.search(r"\[(.*?)\]", r["call"])
        return "execve " + " ".join(w.strip('"') for w in argv.group(1).split(", ")) if argv else name
    if b in ("bind", "connect"):
        port = re.search(r"htons\((\d+)\)", args)
        addr = re.search(r'inet_addr\("([^"]*)"\)', args)
        where = f"{addr.group(1) if addr else '?'}:{port.group(1) if port else '?'}"
        return f"{name}({first}, {where})" + (_result(r) if failed else "")
    if b == "pipe":
        m = re.search(r"\[(\d+)<[^>]*>, (\d+)<", r["call"])
        return f"{name} = [{m.group(1)}, {m.group(2)}]" if m else name + _result(r)
    if b == "socket":
        return f"{name}(){_result(r)}"
    if b in ("accept", "accept4", "getpid", "gettid"):
        return f"{name}({first if b.startswith('accept') else ''}){_result(r)}"
    if b == "setsockopt":
        opt = re.search(r"SO_\w+", args)
        return f"setsockopt({first}, {opt.group(0) if opt else '?'})" + (_result(r) if failed else "")
    if b == "exit_group":
        return f"{name}({args})"
    if b == "mq_getsetattr":
        found = dict(re.findall(r"mq_(maxmsg|msgsize|curmsgs)=(\d+)", args))
        return f"{name}({first}): " + ", ".join(f"{k}={v}" for k, v in found.items()) if found else name
    if b in ("dup2", "close", "ftruncate", "listen", "lseek", "sched_setscheduler"):
        return f"{name}({args})" + (_result(r) if failed or b == "lseek" else "")
    if b == "fstat":
        size = re.search(r"st_size=(\d+)", args)
        if failed:
            return f"{name}({first}){_result(r)}"
        return f"{name}({first})" + (f": {size.group(1)} bytes" if size else "")
    # Structures in braces are in the full text only.
    args = re.sub(r"\{[^{}]*\}", "{…}", args)
    text_ = f"{name}({args})" + (_result(r) if r["result"] not in ("0", "?") else "")
    return _cut(text_, 56)


def _title(records):
    """The full calls behind a message, each with its line and function."""
    lines = []
    for r in records[:TITLE_CALLS]:
        line = r["call"] if r["kind"] != "call" else f"{r['call']} = {r['result']}"
        where = (r.get("site") or "") + (f" ({r['via']})" if r.get("via") else "")
        lines.append(line + (f"   {where}" if where else ""))
    if len(records) > TITLE_CALLS:
        lines.append(f"... and {len(records) - TITLE_CALLS} more")
    return "\n".join(lines)


def _via(r):
    via = r.get("via") or ""
    return f"{via} → " if via and via not in (r["name"], r["base"]) else ""


def _label(records, via=False):
    """The label of an item: its call in short, or its calls, and the
    FILE:LINE that made them."""
    r = records[0]
    if len(records) == 1:
        words = short(r)
    elif all(x["base"] == r["base"] for x in records) and r["base"] in ("read", "write", "readv", "writev"):
        data = "".join(_data(x)[0] or "" for x in records)
        first = _plain(_args(r)).split(",")[0].strip()
        words = f'{r["name"]}({first}) ×{len(records)} {_quoted(data, False)}'
    else:
        # Calls of one C library function: each name once, with its number,
        # and the data of the first read or write.
        counts, data = {}, {}
        for x in records:
            counts[x["name"]] = counts.get(x["name"], 0) + 1
            if x["base"] in ("read", "write") and x["name"] not in data and _data(x)[0] is not None:
                data[x["name"]] = _quoted(*_data(x))
        words = _wrap([n + (f" {data[n]}" if n in data else "") + (f" ×{k}" if k > 1 else "")
                       for n, k in counts.items()], _via(r))
        via = False
    if via:
        words = _via(r) + words
    site = _site(r)
    return words + (f"\n{site}" if site else "")


def _wrap(words, head="", width=LINE_SHOWN):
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


def _also(label, words):
    """A label with more words on its second line (the line of its
    FILE:LINE)."""
    return label + (" · " if "\n" in label else "\n") + words


# ------------------------------------------------------------ the diagram

def diagram(scene):
    """The Diagram of a scene's records (scene: SCENE.json as read), or
    None when it has none to draw: the page says why (empty_note)."""
    if scene.get("skipped"):
        return None
    records = _drawn(scene)
    if not any(r["kind"] == "call" for r in records):
        return None
    b = _Builder(scene)
    b.tasks(records)
    items = _items(b, records)
    _draw(b, items, records)
    _runs(b)
    return _text(b)


def empty_note(scene):
    """The one line a section shows instead of a diagram."""
    if scene.get("skipped"):
        return f"Not played: {scene['skipped']}."
    unlogged = [run["unlogged"] for run in scene["runs"] if run.get("unlogged")]
    if unlogged:
        return f"No system call was recorded: {unlogged[0]}."
    if scene.get("stuck"):
        return f"No system call was recorded: the scene stopped ({scene['stuck']})."
    return "No system call was recorded in this scene's runs."


def _blocked(b, r, stamps):
    """True when a call waited: one that can, that took long, or during
    which another thread did something (stamps: (time, task) sorted)."""
    if r["kind"] != "call" or r["base"] not in _MAY_BLOCK or not b.timed:
        return False
    t, end = _when(r), _when(r, "end")
    if t is None:
        return False
    if r["base"] == "futex" and "WAIT" not in r["call"]:
        return False
    if r["base"] in ("read", "readv", "write", "writev"):
        thing = _target(r)
        if thing is not None and thing.key.startswith("file:"):
            return False   # a file never makes its reader wait
    if end is None or r["result"] == "?" or end - t >= WAIT_SHOWN:
        return True
    if r["base"] not in _INWARD | {"wait4", "futex", "clock_nanosleep", "vfork"}:
        return False   # what goes out waits only when it takes long
    task = (r["run"], r["pid"], r["tid"])
    k = bisect.bisect_right(stamps, (t, (float("inf"),)))
    while k < len(stamps) and stamps[k][0] < end:
        if stamps[k][1] != task:
            return True
        k += 1
    return False


def _items(b, records):
    """The records as items in the order they began: consecutive calls
    alike merge (the same thread, line, function, object and outcome, each
    after the first without a wait, nothing of another thread between
    them)."""
    stamps = sorted([(_when(r), (r["run"], r["pid"], r["tid"])) for r in records if _when(r) is not None]
                    + [(_when(r, "end"), (r["run"], r["pid"], r["tid"])) for r in records
                       if _when(r, "end") is not None])
    items, previous = [], None
    for r in sorted(records, key=b.at):
        lane = b.task_lane[(r["run"], r["pid"], r["tid"])]
        blocked = _blocked(b, r, stamps)
        target, inward = None, False
        if r["kind"] == "call" and r["base"] == "openat" and not r["result"].startswith("-"):
            # The file as the program named it ("/bin/ls"), whatever its
            # descriptor shows later ("/usr/bin/ls").
            opened, got = _QUOTED.search(r["call"]), _DESCRIPTOR.search(r["result"])
            if opened and got and thing_of(opened.group(1)) and thing_of(got.group(2)):
                b.alias[thing_of(got.group(2)).key] = thing_of(opened.group(1)).key
        if r["kind"] == "call" and r["base"] not in _OWN_RULE:
            thing = _target(r)
            if thing is not None:
                target = b.thing(thing, r["terminal"], b.at(r))
                inward = r["base"] in _INWARD
        g = previous
        if (g is not None and g.lane is lane and g.first["pid"] == r["pid"] and g.first["tid"] == r["tid"]
                and g.first["run"] == r["run"] and r["kind"] == "call" and g.first["kind"] == "call"
                and not blocked and g.target is target and g.inward == inward
                and r["base"] not in _OWN_RULE and g.first["base"] not in _OWN_RULE
                and (g.last.get("site"), g.last.get("via")) == (r.get("site"), r.get("via"))
                and (r.get("site") or r["base"] == g.last["base"])
                and _outcome(r) == _outcome(g.last) and _gap_free(g, r, stamps)):
            g.records.append(r)
            continue
        previous = Item([r], lane, target, inward, blocked)
        items.append(previous)
    return items


def _outcome(r):
    """How a call ended, as far as merging goes: failed, at the end of its
    input (a read that returned 0), or done."""
    if r["result"].startswith(("-1", "?")):
        return "failed"
    return "end" if r["base"] in _INWARD and r["result"] == "0" else "done"


def _gap_free(g, r, stamps):
    """True when no other thread did anything between the end of the
    item's last call and the start of the call r."""
    start, stop = _when(g.last, "end") or _when(g.last), _when(r)
    if start is None or stop is None:
        return True
    task = (r["run"], r["pid"], r["tid"])
    k = bisect.bisect_left(stamps, (start, ()))
    while k < len(stamps) and stamps[k][0] <= stop:
        if stamps[k][1] != task:
            return False
        k += 1
    return True


def _status_of(records, child, run):
    """What a child's end says: the status its exit_group gave, or its
    SIGCHLD's."""
    for r in records:
        if r["run"] == run and r["pid"] == child and r["base"] == "exit_group":
            return f"exit({_plain(_args(r))})"
    for r in records:
        if r["run"] == run and r["kind"] == "signal" and f"si_pid={child}," in r["call"]:
            m = re.search(r"si_status=(\w+)", r["call"])
            if m:
                return f"exit({m.group(1)})" if "CLD_EXITED" in r["call"] else f"killed by {m.group(1)}"
    return "its end"


def _waited(r, last=None):
    t, end = _when(r), _when(last or r, "end")
    return _seconds(end - t) if t is not None and end is not None else ""


def _wakes(b, items):
    """Which futex wait each wake woke: a wait on the same word, of
    another thread of the same process, under way when the wake came.
    {id(wake item): [wait items]}."""
    waits = [it for it in items if it.first["base"] == "futex" and "WAIT" in it.first["call"] and it.blocked
             and it.first["result"] != "?"]
    taken, found = set(), {}
    for it in items:
        r = it.first
        if r["base"] != "futex" or "WAKE" not in r["call"] or not r["result"].isdigit():
            continue
        word = _args(r).split(",")[0]
        for w in waits:
            if len(found.get(id(it), [])) >= int(r["result"]):
                break
            wr = w.first
            if (id(w) not in taken and wr["run"] == r["run"] and wr["pid"] == r["pid"] and wr["tid"] != r["tid"]
                    and _args(wr).split(",")[0] == word and b.at(wr) <= b.at(r)
                    and (_when(wr, "end") is None or _when(wr, "end") >= _when(r))):
                taken.add(id(w))
                found.setdefault(id(it), []).append(w)
    return found, taken


def _draw(b, items, records):
    main_of = {(run, pid): lane for (run, pid, tid), lane in b.task_lane.items() if pid == tid}
    wakes, woken = _wakes(b, items)
    mapped = {}    # lane: the shared memory it mapped, until its first read
    for it in items:
        r, lane, base = it.first, it.lane, it.first["base"]
        title = _title(it.records)
        begin = b.at(r)
        end = b.at(it.last, "end") if _when(it.last, "end") is not None else b.run_end(r["run"])
        site = _site(r)
        at = f"\n{site}" if site else ""
        # A call still waiting when its process ended: its bar goes on
        # until then.
        never = r["kind"] == "call" and it.blocked and it.last["result"] == "?" and not base.startswith("exit")
        if r["kind"] == "signal":
            _signal(b, it, main_of)
        elif r["kind"] == "exit":
            b.add(begin, Note((lane,), r["call"].strip("+ ")))
        elif base in _MAKERS:
            child = r["result"].split("<")[0]
            new = None
            if child.isdigit():
                thread = "CLONE_THREAD" in r["call"]
                key = (r["run"], r["pid"], int(child)) if thread else (r["run"], int(child), int(child))
                new = b.task_lane.get(key)
            if new is None or new is lane:
                b.add(begin, Msg(lane, lane, "->>", _label(it.records, True), title))
                continue
            new.made = True
            made = Msg(lane, new, "->>", _label(it.records, True), title)
            b.add(begin, made, *([Act(lane, True)] if it.blocked else []))
            if it.blocked:
                # vfork returns once the child has left its parent's memory.
                ran = any(x["base"] == "execve" and b.task_lane.get((x["run"], x["pid"], x["tid"])) is new
                          for x in records)
                how = "runs another program" if ran else "has ended"
                b.add(end, Msg(new, lane, "-->>", f"{base} returns: the child {how}\nafter {_waited(r)}", title),
                      Act(lane, False))
        elif base == "wait4":
            child = r["result"].split("<")[0]
            source = main_of.get((r["run"], int(child))) if child.isdigit() else None
            reaches = f"{_status_of(records, int(child), r['run']) if child.isdigit() else ''} reaches {_via(r)}wait4"
            if it.blocked:
                waits = f"{_via(r)}wait4({_plain(_args(r)).split(',')[0]}) waits{at}"
                b.add(begin, Msg(lane, lane, "->>", waits, title),
                      Act(lane, True))
                if never:
                    _never(b, it, end, title, main_of)
                elif source is not None:
                    b.add(end, Msg(source, lane, "->>", f"{reaches}{_result(r)}\nafter {_waited(r)}", title),
                          Act(lane, False))
                else:
                    b.add(end, Msg(lane, lane, "-->>", f"wait4{_result(r)}\nafter {_waited(r)}", title),
                          Act(lane, False))
            elif source is not None:
                b.add(begin, Msg(source, lane, "->>", f"{reaches}{_result(r)}{at}", title))
            else:
                b.add(begin, Msg(lane, lane, "->>", _label(it.records, True), title))
        elif base == "futex" and id(it) in wakes:
            b.add(begin, *[Msg(lane, w.lane, "->>", _label(it.records, True), title) for w in wakes[id(it)]])
        elif base == "futex" and it.blocked:
            b.add(begin, Msg(lane, lane, "->>", f"{_via(r)}futex WAIT{at}", title), Act(lane, True))
            if never:
                _never(b, it, end, title, main_of)
            elif id(it) in woken:
                b.add(end, Act(lane, False))
            else:
                b.add(end, Msg(lane, lane, "-->>", f"futex{_result(r)}\nafter {_waited(r)}", title), Act(lane, False))
        elif base == "clock_nanosleep" and it.blocked:
            b.add(begin, Msg(lane, lane, "->>", _label(it.records, True), title), Act(lane, True))
            if never:
                _never(b, it, end, title, main_of)
            else:
                words = f"wakes after {_waited(r)}" if _when(r, "end") else "never returned"
                b.add(end, Msg(lane, lane, "-->>", words, title), Act(lane, False))
        elif base in ("kill", "tgkill"):
            pid = re.match(r"\s*(\d+)", _args(r))
            target = main_of.get((r["run"], int(pid.group(1)))) if pid else None
            b.add(begin, Msg(lane, target or lane, "-)", _label(it.records, True), title))
        elif base in _OWN_RULE:
            b.add(begin, Msg(lane, lane, "->>", _label(it.records, True), title))
        else:
            _io(b, it, title, begin, end, main_of if never else None)
            _stores(b, it, mapped)


def _never(b, it, end, title, main_of):
    """The end of a call that never returned, its process having ended
    meanwhile: the call's bar closes where the process ended, and an arrow
    from the thread that ended the process (its exit_group; else from the
    process's main thread) ends the waiting thread's lane."""
    r, lane = it.first, it.lane
    statements = [Msg(lane, lane, "-->>", f"{r['name']} never returned: the process ended", title), Act(lane, False)]
    ender = next((x for x in b.scene["records"] if x["run"] == r["run"] and x["pid"] == r["pid"]
                  and x["kind"] == "call" and x["base"] == "exit_group"), None)
    source = b.task_lane.get((ender["run"], ender["pid"], ender["tid"])) if ender else None
    if source is None or source is lane:
        source = main_of.get((r["run"], r["pid"]))
    if source is not None and source is not lane:
        if ender is not None:
            site = _site(ender)
            words = f"{_via(ender)}{short(ender)}: every thread ends" + (f"\n{site}" if site else "")
            statements.append(Msg(source, lane, "-x", words, _title([ender])))
        else:
            statements.append(Msg(source, lane, "-x", "the process ends: every thread ends"))
    b.add(end, *statements)


def _io(b, it, title, begin, end, main_of=None):
    """A call on an object (or on the terminal, the user's lane), or one
    that stays on its lane (main_of given: a call that never returned)."""
    lane, target, r = it.lane, it.target, it.first
    if main_of is not None:
        b.add(begin, Msg(lane, target or lane, "->>", _label(it.records), title), Act(lane, True))
        _never(b, it, end, title, main_of)
        return
    label = _label(it.records)
    failed = it.last["result"].startswith(("-1", "?"))
    waited = f"waited {_waited(r, it.last)}" if _waited(r, it.last) else ""
    if target is None:
        if it.blocked:
            b.add(begin, Msg(lane, lane, "->>", label, title), Act(lane, True))
            b.add(end, Act(lane, False))
        else:
            b.add(begin, Msg(lane, lane, "->>", label, title))
    elif it.inward:
        # From the object, where the data (or the connection) comes from.
        if it.blocked:
            b.add(begin, Act(lane, True))
            said = _also(label, waited) if waited else label
            back = Msg(lane, lane, "-->>", said, title) if failed else Msg(target, lane, "->>", said, title)
            b.add(end, back, Act(lane, False))
        else:
            b.add(begin, Msg(lane, lane, "->>", label, title) if failed else Msg(target, lane, "->>", label, title))
    elif it.blocked:
        b.add(begin, Msg(lane, target, "->>", label, title), Act(lane, True))
        b.add(end, Msg(lane, lane, "-->>", f"{r['name']} returns" + (f"\n{waited}" if waited else ""), title),
              Act(lane, False))
    else:
        b.add(begin, Msg(lane, target, "->>", label, title))


def _stores(b, it, mapped):
    """The note on stores into shared memory, where the program writes its
    block: right after it maps it, or after the first line it reads then."""
    r = it.first
    known = programs.BY_NAME.get(r["program"])
    store = known.store if known else None
    if store is None:
        return
    note = store.note + ": stores into shared memory make no system call"
    target = it.target
    if r["base"] == "mmap" and target is not None and target.label.startswith("shared memory"):
        if store.where == "map":
            place = b.at(it.last, "end") if _when(it.last, "end") is not None else b.at(it.last)
            b.add(place[:2] + (place[2] + 0.25,), Note((it.lane, target), note))
        else:
            mapped[it.lane] = target
    elif store.where == "read" and it.lane in mapped and r["base"] == "read" and target is not None \
            and target.kind == "user":
        shm = mapped.pop(it.lane)
        place = b.at(it.last, "end") if _when(it.last, "end") is not None else b.at(it.last)
        b.add(place[:2] + (place[2] + 0.25,), Note((it.lane, shm), note))


def _signal(b, it, main_of):
    """A signal, from its sender (a process of the scene, or the terminal
    where its key was pressed) to its receiver."""
    r, lane = it.first, it.lane
    m = re.match(r"--- (SIG\w+) \{(.*)\} ---", r["call"])
    name, fields = (m.group(1), m.group(2)) if m else (r["call"].strip("- "), "")
    pid = re.search(r"si_pid=(\d+)", fields)
    source = main_of.get((r["run"], int(pid.group(1)))) if pid else None
    words = name
    if name == "SIGCHLD":
        how = re.search(r"si_code=CLD_(\w+)", fields)
        status = re.search(r"si_status=(\w+)", fields)
        words = f"SIGCHLD: the child {how.group(1).lower() if how else 'changed'}" + (
            f", status {status.group(1)}" if status else "")
    place = b.at(r)
    if source is None and "SI_KERNEL" in fields and name in _KEYS:
        # The terminal's key: drawn when it was pressed, before what the
        # signal did to the calls under way.
        terminal = b.runs.get(r["run"], {}).get("terminal", "")
        source = b.user(terminal)
        words = f"{_KEYS[name]} → {name}"
        pressed = [k["t"] for k in b.scene.get("typed", []) if k["terminal"] == terminal and k["text"] == _KEYS[name]
                   .replace("Ctrl-", "^") and _when(k) is not None and _when(r) is not None and k["t"] <= r["t"]]
        if pressed and b.timed:
            place = (pressed[-1], r["run"], r["seq"])
    b.add(place, Msg(source or lane, lane, "-)", words, r["call"]))


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def _runs(b):
    """Each run's command, from its user to its process, and its exit
    status back."""
    for number, run in b.runs.items():
        pid = run.get("pid")
        lane = b.task_lane.get((number, pid, pid))
        if lane is None:
            continue
        user = b.user(run.get("terminal", ""))
        start = run.get("start")
        place = (start, number, -1) if b.timed and isinstance(start, (int, float)) else (float(number), number, -1)
        # A later run's process gets a lane of its own, made by its command
        # (in a pair, each terminal's lanes stand at the top, beside it).
        if not b.pair and number != min(b.runs):
            lane.made = True
        b.add(place, Msg(user, lane, "->>", run["command"], run["command"]))
        status = run.get("status")
        if isinstance(status, int) and status >= 0:
            words = f"exit status {status}" + (f" (killed by {_signal_name(status - 128)})" if status > 128 else "")
            b.add(b.run_end(number), Msg(lane, user, "-->>", words))


def _text(b):
    """Mermaid's text: the lanes from left to right (the user of terminal
    A, its programs, the kernel's objects in a box, the programs of
    terminal B, their user), then what happened, in order. A lane that a
    call or a later command made appears where that is drawn (Mermaid's
    "create participant", which the very next message must reach), and the
    lane of a process or thread that ended stops at its last message
    ("destroy", which the very next message must come from or reach);
    its bars close before."""
    statements = [s for _, _, group in sorted(b.points, key=lambda p: (p[0], p[1])) for s in group]
    lanes = list(b.lanes.values())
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
    if b.pair:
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
    titles, active, made, gone = [], {}, set(), set()
    for k, s in enumerate(statements):
        if isinstance(s, Msg):
            if s.target in created and s.target not in made:
                made.add(s.target)
                lines.append(f"  create participant {s.target.id} as {text(s.target.label)}")
                shown.append(s.target)
            for lane in ends.get(k, []):
                lines += [f"  deactivate {lane.id}"] * active.pop(lane, 0)
                lines.append(f"  destroy {lane.id}")
                gone.add(lane)
            parts = s.label.split("\n")
            lines.append(f"  {s.source.id}{s.arrow}{s.target.id}: {'<br>'.join(text(p) for p in parts)}")
            titles.append([len(parts), s.title])
        elif isinstance(s, Act):
            if s.lane in gone:
                continue
            if s.on:
                active[s.lane] = active.get(s.lane, 0) + 1
            elif active.get(s.lane, 0) > 0:
                active[s.lane] -= 1
            else:
                continue
            lines.append(f"  {'activate' if s.on else 'deactivate'} {s.lane.id}")
        else:
            words = textwrap.wrap(s.words, NOTE_SHOWN) or [""]
            lines.append(f"  Note over {','.join(l.id for l in s.lanes)}: {'<br>'.join(text(w) for w in words)}")
    for lane, n in active.items():
        lines += [f"  deactivate {lane.id}"] * n
    return Diagram("\n".join(lines) + "\n", titles, [l.label for l in shown])
