"""Where a running program stands, as /proc shows it: the one place that
judges whether a program waits for its user, waits for the other side,
holds the message queue, or listens on the chat's port.

A process is taken with every thread and every process below it (a child
made by fork reads the terminal in its parent's place; the worker thread
of alarm_thread sleeps while its reader waits)."""

import os
from dataclasses import dataclass
from pathlib import Path

from show import suite

# The file that lists the system calls a thread waits in (read by the C++
# test driver too).
TABLE = Path(__file__).with_name("waiting_calls.tsv")


@dataclass(frozen=True)
class WaitingCall:
    """One row of waiting_calls.tsv."""
    abi: str      # "x86_64" or "i386"
    number: int   # in /proc/TID/syscall
    kernel: str   # the name in the kernel's table
    name: str     # the name asked for (..._time64 and _newselect folded)
    kind: str     # "input", "child", "sleep" or "wake"


ABIS = ("x86_64", "i386")
KINDS = ("input", "child", "sleep", "wake")


def read_table(path=TABLE):
    """The rows of the table, in the file's order. A malformed row raises
    ValueError naming its line."""
    rows = []
    for at, line in enumerate(Path(path).read_text().splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        fields = line.split("\t")
        if len(fields) != 5 or fields[0] not in ABIS or fields[4] not in KINDS \
                or not fields[1].isdigit() or not all(fields[2:4]):
            raise ValueError(f"{path}:{at}: not a row (abi, number, kernel, name, kind): {line!r}")
        rows.append(WaitingCall(fields[0], int(fields[1]), fields[2], fields[3], fields[4]))
    return rows


# The calls by ABI and number.
_CALLS = {abi: {r.number: r for r in read_table() if r.abi == abi} for abi in ABIS}


def _read(path):
    try:
        return Path(path).read_text()
    except OSError:
        return ""


def tree(pid):
    """The process and every process below it."""
    found = [pid]
    for p in found:
        for task in _tasks(p):
            found += [int(c) for c in _read(f"/proc/{p}/task/{task}/children").split()]
    return found


def _tasks(pid):
    try:
        return os.listdir(f"/proc/{pid}/task")
    except OSError:
        return []


def _blocked_in(pid, tid):
    """(call, first argument) of a thread blocked in a system call of the
    table, else None (running, gone, or in another call)."""
    fields = _read(f"/proc/{pid}/task/{tid}/syscall").split()
    if len(fields) < 2 or not fields[0].isdigit():
        return None   # running, or gone
    # The program the process runs now: an emulated i386 program shows the
    # emulator, which makes the 64-bit calls.
    abi = "i386" if suite.is_i386(f"/proc/{pid}/exe") else "x86_64"
    call = _CALLS[abi].get(int(fields[0]))
    return (call, int(fields[1], 16)) if call else None


def _threads_of_tree(pid):
    """(process, thread) for every thread of the process and of the
    processes below it."""
    return [(p, tid) for p in tree(pid) for tid in _tasks(p)]


def input_is_terminal(pid):
    """True while the process's standard input is a terminal."""
    try:
        return os.readlink(f"/proc/{pid}/fd/0").startswith(("/dev/pts/", "/dev/tty"))
    except OSError:
        return False


def on_terminal(path):
    """The processes whose controlling terminal is the terminal at path
    (/dev/pts/N)."""
    try:
        device = os.stat(path).st_rdev
    except OSError:
        return []
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            # After the command's name: state, ppid, pgrp, session, tty_nr.
            fields = _read(f"/proc/{entry}/stat").rpartition(")")[2].split()
            if len(fields) > 4 and int(fields[4]) != 0:
                tty = int(fields[4])
                if (os.major(tty), os.minor(tty)) == (os.major(device), os.minor(device)):
                    found.append(int(entry))
    return found


def alive(pid):
    """True while the process exists and has not ended (a zombie has)."""
    stat = _read(f"/proc/{pid}/stat")
    return bool(stat) and stat[stat.rfind(")") + 2:][:1] not in ("Z", "X", "")


def user_readers(pid):
    """The processes of the tree (the process and those below it) in which
    some thread waits for its user: it is blocked in an input call on
    descriptor 0 (its first argument; the calls that take a descriptor
    first are the ones a program reads its user with)."""
    found = []
    for p, tid in _threads_of_tree(pid):
        b = _blocked_in(p, tid)
        if b and b[0].kind == "input" and b[1] == 0 and p not in found:
            found.append(p)
    return found


def waits_for_user(pid):
    """True while some thread of the process or of a process below it waits
    for its user (user_readers). Whether that descriptor 0 is a terminal is
    input_is_terminal's to say, asked of the reader: a process above it (a
    tracer) may hold another standard input."""
    return bool(user_readers(pid))


def blocked_in(pid, *calls):
    """True while some thread of the process blocks in one of the calls."""
    for p, tid in _threads_of_tree(pid):
        b = _blocked_in(p, tid)
        if b and b[0].name in calls:
            return True
    return False


def settled(pid):
    """True when the process has ended, or every live thread of it and of
    the processes below it is blocked in a call of the table (it waits for
    something outside it: input, a child, the end of a sleep, a wake-up),
    and no process below it has ended while its parent waits for a child:
    that parent is about to return."""
    if not alive(pid):
        return True
    below = tree(pid)
    for p in below[1:]:
        fields = _read(f"/proc/{p}/stat").rpartition(")")[2].split()
        if len(fields) > 1 and fields[0] in ("Z", "X"):
            parent = int(fields[1])
            if any((b := _blocked_in(parent, tid)) is not None and b[0].kind == "child"
                   for tid in _tasks(parent)):
                return False
    return all(_blocked_in(p, tid) is not None or not alive(p) for p in below for tid in _tasks(p))


def holds_queue(pid, name):
    """True while the process (or one below it) holds the message queue
    open."""
    for p in tree(pid):
        try:
            fds = os.listdir(f"/proc/{p}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{p}/fd/{fd}") == name:
                    return True
            except OSError:
                pass
    return False


def listening(port, net=None):
    """True while some socket listens on the TCP port, at any IPv4 address,
    in the network of the process net (None: this process's own; a room
    has a network of its own).
    The chat's server listens at one address (127.0.0.1 unless CHAT_HOST
    names another), and nothing else uses its port where scenes and tests
    run: a listener at any address is that server, and one left over at
    any address is one too many."""
    table = f"/proc/{net}/net/tcp" if net is not None else "/proc/net/tcp"
    for line in _read(table).splitlines()[1:]:
        fields = line.split()
        if len(fields) > 3 and fields[3] == "0A" and int(fields[1].partition(":")[2], 16) == port:
            return True
    return False


def stands(state, pid, *, port, queue, net=None):
    """True while a running process stands where a scene's step waits for
    it (show/scenes.py): waits for its user on its terminal, waits in
    mq_receive, holds the queue, or, whatever the process, something listens
    on the chat's port (in the network of the process net; None: this
    process's). The names come from the caller (show/play/names.py).
    Its end ("ended") is the caller's to see."""
    if state == "listens":
        return listening(port, net)
    if state == "waits":
        return any(input_is_terminal(p) for p in user_readers(pid))
    if state == "receives":
        return blocked_in(pid, "mq_timedreceive")
    if state == "queue":
        return holds_queue(pid, queue)
    return False
