"""Where a running program stands, as /proc shows it: the one place that
judges whether a program waits for its user, waits for the other side,
holds the message queue, or listens on the chat's port.

A process is taken with every thread and every process below it (a child
made by fork reads the terminal in its parent's place; the worker thread
of alarm_thread sleeps while its reader waits)."""

import os
from pathlib import Path

from show import suite

# The system calls a thread can be blocked in while it waits for something
# outside it (vfork: for its child to end or run another program), by their numbers in /proc/TID/syscall: the 64-bit interface
# (a program of the x86_64 build, or the emulator running an i386 one) and
# the 32-bit one (an i386 program run natively).
_WAITS_64 = {0: "read", 7: "poll", 19: "readv", 23: "select", 34: "pause", 35: "nanosleep", 43: "accept",
             45: "recvfrom", 47: "recvmsg", 61: "wait4", 128: "rt_sigtimedwait",
             130: "rt_sigsuspend", 202: "futex", 230: "clock_nanosleep", 232: "epoll_wait",
             58: "vfork", 243: "mq_timedreceive", 247: "waitid", 270: "pselect6", 271: "ppoll",
             288: "accept4"}
_WAITS_32 = {3: "read", 7: "waitpid", 29: "pause", 82: "select", 102: "socketcall", 114: "wait4",
             142: "select", 145: "readv", 162: "nanosleep", 168: "poll", 177: "rt_sigtimedwait",
             179: "rt_sigsuspend", 190: "vfork", 308: "pselect6", 309: "ppoll", 372: "recvmsg",
             413: "pselect6", 414: "ppoll", 240: "futex", 267: "clock_nanosleep",
             280: "mq_timedreceive", 284: "waitid", 364: "accept4", 371: "recvfrom",
             407: "clock_nanosleep", 419: "mq_timedreceive", 422: "futex"}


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
    """(call, first argument) of a thread blocked in a system call that
    waits, else None."""
    fields = _read(f"/proc/{pid}/task/{tid}/syscall").split()
    if len(fields) < 2 or not fields[0].isdigit():
        return None   # running, or gone
    table = _WAITS_32 if suite.is_i386(f"/proc/{pid}/exe") else _WAITS_64
    call = table.get(int(fields[0]))
    return (call, int(fields[1], 16)) if call else None


def _is_terminal(pid, fd):
    try:
        return os.readlink(f"/proc/{pid}/fd/{fd}").startswith(("/dev/pts/", "/dev/tty"))
    except OSError:
        return False


def alive(pid):
    """True while the process exists and has not ended (a zombie has)."""
    stat = _read(f"/proc/{pid}/stat")
    return bool(stat) and stat[stat.rfind(")") + 2:][:1] not in ("Z", "X", "")


def waits_for_user(pid):
    """True while some thread of the process blocks reading its terminal."""
    for p in tree(pid):
        for tid in _tasks(p):
            b = _blocked_in(p, tid)
            if b and b[0] == "read" and b[1] == 0 and _is_terminal(p, 0):
                return True
    return False


def blocked_in(pid, *calls):
    """True while some thread of the process blocks in one of the calls."""
    for p in tree(pid):
        for tid in _tasks(p):
            b = _blocked_in(p, tid)
            if b and b[0] in calls:
                return True
    return False


def settled(pid):
    """True when the process has ended, or every thread of it and of the
    processes below it waits for something outside it."""
    if not alive(pid):
        return True
    for p in tree(pid):
        for tid in _tasks(p):
            if _blocked_in(p, tid) is None and alive(p):
                return False
    return True


def holds_queue(pid, name="/vaxo"):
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


def listening(port=6440):
    """True while something listens on 127.0.0.1 (or every address) at the
    TCP port."""
    for line in _read("/proc/net/tcp").splitlines()[1:]:
        fields = line.split()
        if len(fields) > 3 and fields[3] == "0A":
            address, _, hexport = fields[1].partition(":")
            if int(hexport, 16) == port and address in ("0100007F", "00000000"):
                return True
    return False


def stands(state, pid):
    """True while a running process stands where a scene's step waits for
    it (show/scenes.py): waits for its user, waits in mq_receive, holds the
    queue, or, whatever the process, something listens on the chat's port.
    Its end ("ended") is the caller's to see."""
    if state == "listens":
        return listening()
    if state == "waits":
        return waits_for_user(pid)
    if state == "receives":
        return blocked_in(pid, "mq_timedreceive")
    if state == "queue":
        return holds_queue(pid)
    return False
