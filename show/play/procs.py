"""Where a running program stands, as /proc shows it: the one place that
judges whether a program waits for its user, waits for the other side,
holds the message queue, or listens on the chat's port.

A process is taken with every thread and every process below it (a child
made by fork reads the terminal in its parent's place; the worker thread
of alarm_thread sleeps while its reader waits).

Waiting for the user: the rule, written down once here; the C++ test
driver (tests/driver.cpp: holds_input, waits_for_input, settled)
follows the same words.

  A program waits for its user only when a thread of it, or of a process
  below it, sleeps in an input call of the table on descriptor 0, AND its
  standard input holds nothing that the call could take without waiting:
  no typed line it has not read, no end-of-input mark (Ctrl-D) it has not
  taken; on a pipe, no byte it has not read, and a writer still there
  (with every writer gone and nothing left, the read returns at once).

  Why the second half: the terminal echoes a line as the line discipline
  takes it, and wakes the reader after; until the reader is scheduled and
  has taken the line, it still shows the same read in /proc. On a busy
  machine that lasts long enough for a next line to be typed ahead of the
  prompt that answers the first.

  "Sleeps in" leaves out a thread that a tracer holds at a call's entry
  or exit (state t in /proc: strace -f stops each call there while it
  writes its line): it has taken what it read and goes on as soon as the
  tracer lets it; /proc still shows the read. A thread stopped by a signal
  (state T, Ctrl-Z) waits for SIGCONT from outside and counts by its call.

  A terminal is asked on its slave side, opened by name for each question
  (the name behind /proc/READER/fd/0; a program in a room sees the same
  devpts) and closed at once: the end of a run is seen when every holder
  of the slave has closed it, and the master would count the program's
  unread output instead. poll(POLLIN) with timeout 0 on the slave reports
  a completed line and a pending end-of-input mark alike (n_tty's
  input_available_p), and, finding neither, lets the line discipline take
  what was typed but not yet processed and asks again; TIOCINQ counts only
  the bytes of completed lines (after Ctrl-D it says 0 while the read has
  not returned: seen on this kernel) and does not wait for the line
  discipline. A pipe is asked with FIONREAD on
  /proc/READER/fd/0 opened anew; its writers are found among the
  processes' descriptors (a pipe opened anew never reports the hang-up of
  writers that left before it).

  settled() takes the same rule: a thread that sleeps in an input call on
  its standard input is not settled while that input holds something. And
  a thread asleep in accept is not settled while a socket that its process
  listens on has a connection to take: one in its queue, or one that the
  client already counts as made while the kernel has not yet taken the
  last step of its handshake at the server's side (SYN_RECV; on a busy
  machine the client then prompts its user while the server still
  sleeps)."""

import fcntl
import os
import select
import stat
import struct
import termios
from pathlib import Path

from show import suite, syscalls

# The system calls in which a thread waits for something outside it, as
# /proc/TID/syscall numbers them: the numbers in the table of system calls
# (show/syscalls.table, read by the C++ test driver too).
TABLE = syscalls.TABLE
WaitingCall = syscalls.WaitingCall
ABIS = syscalls.ABIS
KINDS = syscalls.WAIT_KINDS


def read_table(path=TABLE):
    """The waiting calls of the table, each number a WaitingCall. A
    malformed row raises ValueError naming its line."""
    return syscalls.waiting(syscalls.read(path))


# The calls by ABI and number.
_CALLS = {abi: {r.number: r for r in syscalls.waiting(syscalls.CALLS) if r.abi == abi} for abi in ABIS}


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


def _state(pid, tid):
    """The state letter of a thread ("" when it is gone)."""
    text = _read(f"/proc/{pid}/task/{tid}/stat")
    return text[text.rfind(")") + 2:][:1]


def _blocked_in(pid, tid):
    """(call, first argument) of a thread that sleeps in a system call of
    the table, else None (running, gone, held by a tracer, or in another
    call). The state is read after the call: a thread that a tracer stops
    at the call's exit meanwhile is seen stopped."""
    fields = _read(f"/proc/{pid}/task/{tid}/syscall").split()
    if len(fields) < 2 or not fields[0].isdigit():
        return None   # running, or gone
    # The program the process runs now: an emulated i386 program shows the
    # emulator, which makes the 64-bit calls.
    abi = "i386" if suite.is_i386(f"/proc/{pid}/exe") else "x86_64"
    call = _CALLS[abi].get(int(fields[0]))
    if call is None or _state(pid, tid) in ("t", ""):
        return None
    return call, int(fields[1], 16)


def _reads_user(pid, tid):
    """True while the thread sleeps in an input call on descriptor 0 (its
    first argument: the calls that take a descriptor first are the ones a
    program reads its user with)."""
    b = _blocked_in(pid, tid)
    return b is not None and b[0].kind == "input" and b[1] == 0


# The names a terminal goes by (the first: the pseudo-terminals' slaves).
_TERMINALS = ("/dev/pts/", "/dev/tty")


def terminal_holds_input(name):
    """True while the terminal (a slave, by name) holds input that a read
    would take without waiting: a completed line, or an end-of-input mark.
    A terminal that cannot be opened any more (its master is closed) gives
    every reader its end at once: True."""
    try:
        fd = os.open(name, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return True
    try:
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        return any(events & select.POLLIN for _, events in poller.poll(0))
    finally:
        os.close(fd)


def _writes_to(pid, target):
    """True when the process holds the pipe target (as /proc shows a
    descriptor of it) open for writing."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != target:
                continue
            flags = next(line for line in _read(f"/proc/{pid}/fdinfo/{fd}").splitlines()
                         if line.startswith("flags:"))
        except (OSError, StopIteration):
            continue
        if int(flags.split()[1], 8) & os.O_ACCMODE in (os.O_WRONLY, os.O_RDWR):
            return True
    return False


def _pipe_has_writer(pid, target):
    """True while some process holds the pipe that is the process's
    standard input open for writing. Its parent and the processes below
    it are asked first (a pipeline's writer is the reader's sibling, a
    test's the reader's parent), then this process, then every other."""
    parent = _read(f"/proc/{pid}/stat").rpartition(")")[2].split()[1:2]
    near = tree(int(parent[0])) if parent else []
    others = (int(e) for e in os.listdir("/proc") if e.isdigit())
    seen = set()
    for p in [*near, os.getpid(), *others]:
        if p not in seen:
            seen.add(p)
            if _writes_to(p, target):
                return True
    return False


def _pipe_holds_input(pid, target):
    """True while the pipe that is the process's standard input (target, as
    /proc shows it) holds a byte not yet read, or has no writer left."""
    try:
        fd = os.open(f"/proc/{pid}/fd/0", os.O_RDONLY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        unread = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
    finally:
        os.close(fd)
    return unread > 0 or not _pipe_has_writer(pid, target)


def holds_input(pid):
    """True while the process's standard input holds something that a read
    would take without waiting (the rule above): on a terminal, a completed
    line or an end-of-input mark; on a pipe, a byte not yet read, or no
    writer left. False for anything else (a read of a file never waits)."""
    try:
        target = os.readlink(f"/proc/{pid}/fd/0")
        mode = os.stat(f"/proc/{pid}/fd/0").st_mode
    except OSError:
        return False
    if target.startswith(_TERMINALS):
        return terminal_holds_input(target)
    if stat.S_ISFIFO(mode):
        return _pipe_holds_input(pid, target)
    return False


def _threads_of_tree(pid):
    """(process, thread) for every thread of the process and of the
    processes below it."""
    return [(p, tid) for p in tree(pid) for tid in _tasks(p)]


def input_is_terminal(pid):
    """True while the process's standard input is a terminal."""
    try:
        return os.readlink(f"/proc/{pid}/fd/0").startswith(_TERMINALS)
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
    text = _read(f"/proc/{pid}/stat")
    return bool(text) and text[text.rfind(")") + 2:][:1] not in ("Z", "X", "")


def _waits_for_user(pid, tid):
    """The rule above, for one thread: it sleeps in an input call on
    descriptor 0, its standard input holds nothing, and it still sleeps
    there once that is known: a thread that took a line between the two
    looks has moved on (only the user types, and not meanwhile)."""
    return _reads_user(pid, tid) and not holds_input(pid) and _reads_user(pid, tid)


def user_readers(pid):
    """The processes of the tree (the process and those below it) in which
    some thread waits for its user, as the rule above says."""
    found = []
    for p, tid in _threads_of_tree(pid):
        if p not in found and _waits_for_user(p, tid):
            found.append(p)
    return found


def waits_for_user(pid):
    """True while some thread of the process or of a process below it waits
    for its user (user_readers). Whether that descriptor 0 is a terminal is
    input_is_terminal's to say, asked of the reader: a process above it (a
    tracer) may hold another standard input."""
    return bool(user_readers(pid))


def _read_calls(pid, tid):
    """The read calls the thread has completed (syscr in its io file), or
    None when it is gone."""
    for line in _read(f"/proc/{pid}/task/{tid}/io").splitlines():
        if line.startswith("syscr:"):
            return int(line.split()[1])
    return None


def user_reads(pid):
    """{(process, thread): read calls completed} for each thread of the tree
    that sleeps in an input call on descriptor 0 now: taken before a key
    that the terminal does not echo (Ctrl-D), read_returned() says when
    the read that takes it has returned."""
    return {(p, tid): _read_calls(p, tid) for p, tid in _threads_of_tree(pid) if _reads_user(p, tid)}


def read_returned(before):
    """True once some thread of before (user_reads) has completed a read
    since, or is gone: the read it slept in has returned. The counter goes
    up as the call returns, whatever it returned (0 at the end of input)."""
    for (p, tid), count in before.items():
        now = _read_calls(p, tid)
        if now is None or count is None or now > count:
            return True
    return False


def blocked_in(pid, *calls):
    """True while some thread of the process blocks in one of the calls."""
    for p, tid in _threads_of_tree(pid):
        b = _blocked_in(p, tid)
        if b and b[0].name in calls:
            return True
    return False


# TCP states as /proc/net/tcp numbers them.
_TCP_SYN_RECV, _TCP_LISTEN = 0x03, 0x0A


def _tcp_sockets(pid):
    """(local port, state, receive queue, inode) of each IPv4 TCP socket in
    the network of the process (a room has a network of its own). The
    receive queue of a listening socket is the number of connections it
    holds for accept; a socket that no process holds has inode 0."""
    found = []
    for line in _read(f"/proc/{pid}/net/tcp").splitlines()[1:]:
        fields = line.split()
        if len(fields) > 9:
            found.append((int(fields[1].partition(":")[2], 16), int(fields[3], 16),
                          int(fields[4].partition(":")[2], 16), int(fields[9])))
    return found


def _socket_inodes(pid):
    """The inodes of the sockets that the process holds open."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(int(target[8:-1]))
    return inodes


def connection_waits(pid):
    """True while a socket that the process listens on has a connection to
    accept: one in its queue, or one on its way (SYN_RECV at its port: the
    client counts it as made already). The rule above."""
    held = _socket_inodes(pid)
    sockets = _tcp_sockets(pid)
    ports = set()
    for port, state, queued, inode in sockets:
        if state == _TCP_LISTEN and inode in held:
            if queued > 0:
                return True
            ports.add(port)
    return any(state == _TCP_SYN_RECV and port in ports for port, state, _, _ in sockets)


def settled(pid):
    """True when the process has ended, or every live thread of it and of
    the processes below it sleeps in a call of the table (it waits for
    something outside it: input, a child, the end of a sleep, a wake-up),
    a thread that reads its standard input only while that input holds
    nothing (the rule above: with a line or an end of input there, the
    read is about to return), one in accept only while no connection waits
    for it, and no process below it has ended while its parent waits for
    a child: that parent is about to return."""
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
    holds = {}   # process: whether its standard input holds something
    for p in below:
        for tid in _tasks(p):
            b = _blocked_in(p, tid)
            if b is None:
                if alive(p):
                    return False
            elif b[0].kind == "input" and b[1] == 0:
                if p not in holds:
                    holds[p] = holds_input(p)
                # Still there once that is known (see _waits_for_user).
                if holds[p] or not _reads_user(p, tid):
                    return False
            elif b[0].name in ("accept", "accept4") and connection_waits(p):
                return False
    return True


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
