"""Rooms: the show layer's hand on tools/room.sh and on a room's keeper.

The programs meet through machine-wide names (the shm object and message
queue "/vaxo", the semaphore "/vaxosem", TCP port 6440). A room gives a run
of them its own copy of each: private IPC, network (loopback only), mount
(a fresh /dev/shm and /dev/mqueue, a /proc of its own) and PID namespaces.
tools/room.sh makes rooms; this module says how to call it, and speaks to
a room's keeper (show/play/keeper.py):

- availability(): whether rooms work here, and if not, why (the same line
  that room.sh prints when it falls back to the shared names).
- prefix(): the argv that runs a command in a new room of its own; the room
  ends with the command, and with it every process the command left.
- Room: for a stage that starts several programs at different moments in
  ONE room (a scene; a pair: A, then B). `room.sh --keeper FD` makes the
  room, whose first process is its keeper; Room.spawn() has the keeper
  fork a program inside, on a terminal given or on descriptors given, and
  gives a Child: its pid as this process sees it, its end and wait status
  when it comes, and signals to it. Closing the Room closes the keeper's
  socket: the keeper ends, and the kernel ends every process in the room,
  a stopped one too; if the owner dies, the socket closes all the same.
  Room.join() speaks to the room of another process (a pair's second
  pane), through the address its owner made it (Room(joinable=True)).
  Room.prefix() is `room.sh --enter PID --`, for a command entered from
  outside with nsenter (as room.sh's own callers do).
- fresh(): a Room made while the caller's last scene played, for a caller
  that plays one scene after another.

Where rooms do not work, a Room's keeper runs its programs on the shared
names, and every prefix runs the command there."""
from __future__ import annotations

import array
import atexit
import os
import secrets
import select
import shutil
import signal
import socket
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from show import suite
from show.play import limits as limiting
from show.play.keeper import encode, receive
from show.play.terminal import NotStarted

ROOM_SH = suite.TOP / "tools" / "room.sh"


@dataclass(frozen=True)
class Availability:
    ok: bool
    reason: str  # empty where rooms work


@dataclass(frozen=True)
class Account:
    """The unprivileged account a room's programs run as, in place of root."""
    name: str
    uid: int
    gid: int


def as_account(account):
    """What runs a command as the account, with none of root's rights: no
    groups, no capability (none inheritable, none in the bounding set),
    and no new rights through a setuid program."""
    if account is None:
        return []
    return ["setpriv", f"--reuid={account.uid}", f"--regid={account.gid}", "--clear-groups",
            "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"]


def availability(account=None) -> Availability:
    """Whether rooms work here (for the account's rooms: as the account)."""
    r = subprocess.run(as_account(account) + [str(ROOM_SH), "--probe"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, check=False)
    return Availability(r.returncode == 0, r.stdout.strip() or r.stderr.strip())


_found = {}


def here(account=None) -> Availability:
    """availability(), asked once per process (and account): a stage that
    plays many scenes opens a room for each where rooms work, and says once
    why not where they do not."""
    if account not in _found:
        _found[account] = availability(account)
    return _found[account]


def say_if_shared(tool: str) -> None:
    """One line on standard error where rooms do not work here: why, and
    that the scenes then use the machine's shared names."""
    found = here()
    if not found.ok:
        suite.say(tool, f"no private room here: {found.reason}; the scenes use the machine's shared names")


def prefix() -> list[str]:
    """The argv in front of a command that runs it in a new room."""
    return [str(ROOM_SH), "--"]


class KeeperGone(Exception):
    """The room's keeper has ended (its room with it)."""


class Child:
    """A program that a room's keeper started."""

    def __init__(self, line, ident):
        self._line = line
        self.ident = ident
        self.pid = None        # as this process sees it
        self.status = None     # its wait status, once it has ended
        self.failure = None    # why it could not be started
        self.started = False

    def running(self) -> bool:
        """Whether it still runs, without waiting."""
        if self.status is None:
            self._line.pump(0)
        return self.status is None

    def wait(self, timeout=None) -> bool:
        """Waits for its end, at most timeout seconds; True once it came."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.status is None:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return False
            self._line.pump(left)
        return True

    def signal(self, sig, group=True) -> None:
        """Sends the signal to its process group (group) or to it alone,
        while it runs."""
        if self.status is None:
            self._line.send(encode("signal", self.ident, int(sig), "group" if group else "one"))


class _Line:
    """The socket to a keeper: requests out, reports in, each report given
    to the Child it is about."""

    def __init__(self, sock):
        self.sock = sock
        self.children = {}
        self.gone = False
        self.next_id = 0

    def fileno(self):
        return self.sock.fileno()

    def hello(self):
        """The keeper's first message: (whether it keeps a room, its pid as
        this process sees it)."""
        fields, _, creds = receive(self.sock)
        if len(fields) != 2 or fields[0] != b"hello" or creds is None:
            raise KeeperGone("the keeper did not start")
        return fields[1] == b"room", creds[0]

    def send(self, message, fds=()):
        if self.gone:
            return
        ancillary = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
        try:
            self.sock.sendmsg([message], ancillary)
        except OSError:
            self._lost()

    def pump(self, timeout=0.0):
        """Takes every report that has come, waiting up to timeout seconds
        (None: for ever) for the first."""
        while not self.gone:
            try:
                if not select.select([self.sock], [], [], timeout)[0]:
                    return
            except (OSError, ValueError):   # closed meanwhile (by close(), in another thread)
                self._lost()
                return
            timeout = 0
            try:
                fields, fds, creds = receive(self.sock)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                fields, fds, creds = [], [], None
            for fd in fds:
                os.close(fd)
            if not fields:
                self._lost()
                return
            self._report(fields, creds)

    def _report(self, fields, creds):
        verb, ident = fields[0], fields[1].decode() if len(fields) > 1 else ""
        child = self.children.get(ident)
        if child is None:
            return
        if verb == b"pid" and creds is not None:
            child.pid = creds[0]
        elif verb == b"started":
            child.started = True
        elif verb == b"failed":
            child.failure = b"\0".join(fields[2:]).decode(errors="replace") or "cannot start"
            self.children.pop(ident)
        elif verb == b"ended" and len(fields) == 3:
            child.status = int(fields[2])
            self.children.pop(ident)

    def _lost(self):
        """The keeper has gone, and with it its room: a program it did not
        report ended with the room, killed."""
        self.gone = True
        for child in self.children.values():
            if child.started:
                child.status = signal.SIGKILL
            elif child.failure is None:
                child.failure = "the room has ended"
        self.children = {}

    def spawn(self, argv, env, cwd, terminal, fds):
        self.next_id += 1
        ident = str(self.next_id)
        env = dict(os.environ) if env is None else env
        program = argv[0] if "/" in argv[0] else shutil.which(argv[0], path=env.get("PATH", os.defpath)) or argv[0]
        if terminal is not None:
            mode, given = "tty", [terminal]
        else:
            mode, given = "fds", list(fds)
        child = Child(self, ident)
        self.children[ident] = child
        self.send(encode("spawn", ident, mode, os.fsencode(cwd or ""), os.fsencode(program), len(argv),
                         *(os.fsencode(a) for a in argv), *(os.fsencode(f"{k}={v}") for k, v in env.items())),
                  given)
        while not child.started and child.failure is None:
            if self.gone:
                child.failure = child.failure or "the room has ended"
                break
            self.pump(None)
        if child.failure is not None:
            raise NotStarted(child.failure)
        return child

    def close(self):
        if not self.gone:
            self._lost()
        self.sock.close()


class Room:
    """One room held open, whose keeper starts programs in it; prefix()
    enters it from outside."""

    def __init__(self, apart: bool = False, *, limits: limiting.Limits = None, account: Account = None,
                 joinable: bool = False) -> None:
        """apart: the room's processes are not the caller's children (setsid
        -f), so that they stand in no tree of the caller's processes; the
        room still ends when the caller closes it or dies. limits: what
        its programs may take together (show/play/limits.py). account:
        the room is made and its programs run as that account (run as
        root). joinable: another process of this user may start programs
        in it, through self.address (Room.join)."""
        self._apart = apart
        self._holder = None
        self._cgroup = None
        self.address = None
        self.private, self.keeper, self.pid = False, None, "-"
        mine, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        # The keeper's reports carry its credentials: the pid of the
        # process that sent them, as this process sees it.
        mine.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        argv = [str(ROOM_SH), "--keeper", str(theirs.fileno())]
        found = limiting.holder() if limits is not None else None
        if limits is not None:
            argv += ["--address-space", str(limits.address_space)]
            if found.cgroup is None:
                argv += ["--processes", str(limits.processes)]
        argv = as_account(account) + argv
        if apart:
            argv = ["setsid", "-f"] + argv
        # Where this process has found that rooms work (for the account),
        # room.sh need not find it out again for each room (SYSLAB_ROOMS=on).
        env = dict(os.environ, SYSLAB_ROOMS="on") if account in _found and _found[account].ok else None
        self._line = _Line(mine)
        try:
            self._holder = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            pass_fds=[theirs.fileno()], env=env)
            theirs.close()
            self.private, keeper = self._line.hello()
        except (OSError, KeeperGone):
            theirs.close()
            self.close()
            raise RuntimeError("tools/room.sh --keeper started no keeper")
        self.keeper = keeper   # its pid, as this process sees it
        self.pid = str(keeper) if self.private else "-"   # "-": no room, the shared names
        if found is not None and found.cgroup is not None:
            self._cgroup = limiting.Cgroup(found.cgroup, f"syslab-room-{keeper}", limits)
            self._cgroup.take(keeper)
        if apart:
            self._holder.wait()  # setsid, which has handed the room on
        if joinable:
            self._listen()

    @classmethod
    def join(cls, address: str) -> Room:
        """The room of another process of this user, at its address: its
        programs may be started from here too; closing this only lets go
        of it."""
        room = cls.__new__(cls)
        room._apart, room._holder, room._cgroup, room.address = False, None, None, address
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        room._line = _Line(sock)
        try:
            sock.connect(_abstract(address))
            room.private, room.keeper = room._line.hello()
        except (OSError, KeeperGone):
            sock.close()
            raise RuntimeError(f"no room at {address}")
        room.pid = str(room.keeper) if room.private else "-"
        return room

    def _listen(self):
        """A socket in the abstract namespace (nothing on any file system to
        remove), under a name nobody can guess, that the keeper accepts
        this user's connections on."""
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        while True:
            address = f"@syslab-room-{secrets.token_hex(16)}"
            try:
                listener.bind(_abstract(address))
                break
            except OSError:
                continue
        listener.listen(8)
        self._line.send(encode("listen"), [listener.fileno()])
        listener.close()
        self.address = address

    def fileno(self) -> int:
        """The keeper's socket: readable when a report has come."""
        return self._line.fileno()

    def spawn(self, argv, *, env=None, cwd=None, terminal=None, fds=(0, 1, 2)) -> Child:
        """Starts argv in the room, as a shell starts a job: a session of its
        own, on the terminal (a descriptor of it: its controlling terminal,
        whose foreground process group the program's becomes) or, without
        one, on the descriptors fds (its 0, 1 and 2); env (default: this
        process's) and cwd. NotStarted: it could not be started (the
        reason)."""
        return self._line.spawn(argv, env, cwd, terminal, fds)

    def prefix(self, foreground: bool = False) -> list[str]:
        """The argv in front of a command that enters this room from
        outside; foreground: on its terminal as a shell's job (a process
        group of its own, the terminal's foreground one), so that Ctrl-C
        reaches it alone."""
        return [str(ROOM_SH), "--enter", self.pid] + (["--foreground"] if foreground else []) + ["--"]

    def close(self, timeout: float = 10.0) -> None:
        """Ends the room and every process in it (a Room joined: lets go of
        it)."""
        self._line.close()
        if self._apart and self.private:
            # Not a child: its end shows in /proc.
            deadline = time.monotonic() + timeout
            while Path(f"/proc/{self.keeper}").exists() and time.monotonic() < deadline:
                time.sleep(0.01)
        if self._holder is not None:
            try:
                self._holder.wait(timeout)
            except subprocess.TimeoutExpired:
                self._holder.kill()  # unshare's --kill-child takes the room with it
                self._holder.wait()
        if self._cgroup is not None:
            self._cgroup.remove()

    def __enter__(self) -> Room:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


_ahead = None   # the thread making a room for the next fresh(), and what it made


def fresh() -> Room:
    """A new Room, for a caller that plays scenes one after another (the
    tour, the trace): the one made for it while the last scene played, and
    another made now, in a thread, for the next call. Making a room (room.sh,
    the namespaces' set-up, the keeper's start) then takes none of a scene's
    time; the one made ahead after the last scene is closed at the
    process's end (or, were it killed, ends with its socket)."""
    global _ahead
    room = None
    if _ahead is not None:
        thread, made = _ahead
        thread.join()
        room = made[0] if made else None
    if room is None:
        room = Room()   # the first; or the one ahead failed: this one says why
    made = []
    thread = threading.Thread(target=_make, args=(made,), daemon=True)
    thread.start()
    _ahead = (thread, made)
    return room


def _make(made):
    try:
        made.append(Room())
    except RuntimeError:
        pass   # the next fresh() makes its room itself, and says why it fails


@atexit.register
def _close_ahead():
    global _ahead
    if _ahead is not None:
        thread, made = _ahead
        _ahead = None
        thread.join()
        for room in made:
            room.close()


def _abstract(address):
    """The socket address of an address in the abstract namespace
    ("@NAME")."""
    return "\0" + address[1:]
