"""The keeper of a room: the room's first process, which starts the room's
programs on its owner's requests and reports their ends.

tools/room.sh --keeper FD makes the room and runs this file as the room's
first process (PID 1 of its PID namespace), as

    /usr/bin/python3 -I -S keeper.py FD [--processes N] [--address-space BYTES]

(one start of Python per room: it imports only modules built into
Debian's interpreter, _socket and _signal in place of socket and signal,
whose Python layers would import enum and more at each start). Where
rooms do not work, room.sh runs it all the same, on the machine's shared
names. FD is its end of a socketpair
(SOCK_SEQPACKET) whose other end its owner holds (show/play/room.py). As a
normal user, room.sh has put it in a user namespace of its own at the
user's uid and gid, without capabilities: every program it forks is there
already, and the kernel counts their processes together (--processes).

Requests and reports are one message each: fields separated by NUL bytes,
the first the message's verb.

    to the keeper                                        descriptors with it
      spawn ID tty|fds CWD PATH ARGC ARGV... ENV...      the terminal, or 0 1 2
      signal ID SIGNAL group|one
      listen                                             a listening socket
    from the keeper
      hello room|shared    (its pid, as the owner sees it: the message's credentials)
      pid ID               sent by the program's own process before its exec:
                           its credentials carry its pid as the owner sees it
      started ID
      failed ID REASON     the exec failed (the reason as strerror says it)
      ended ID STATUS      its wait status

A program runs as a shell runs a job: a session of its own, whose
controlling terminal is the terminal given (the terminal's foreground
process group is then the program's), descriptors 0, 1 and 2 and no other,
and the signals at their defaults. A second client may connect through a
listening socket that the owner hands over (a pair's second pane): its
peer must be the keeper's own user. When the owner's socket closes (the
owner ended, or died), the keeper ends: in a room, the kernel then ends
every process of the room at once, a stopped one too; on the shared names,
the keeper ends each program's process group first. As PID 1 it reaps
every orphan of the room."""

import _signal as signal
import _socket as socket
import fcntl
import os
import select
import sys

# The signals a program finds at their defaults when a shell starts it,
# whatever the starting process ignores or blocks (a script in the
# background ignores SIGINT; the keeper ignores the terminal's).
DEFAULT_SIGNALS = (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN,
                   signal.SIGTTOU, signal.SIGPIPE, signal.SIGCHLD, signal.SIGHUP,
                   signal.SIGTERM)
# The largest message (an environment of some size, its argv) and the most
# descriptors one carries.
MESSAGE_MAX = 1 << 18
FDS_MAX = 3
_TIOCSCTTY = 0x540E


def reset_signals():
    """In a child about to run a program: the signals as a shell leaves
    them, at their defaults and none blocked."""
    for sig in DEFAULT_SIGNALS:
        signal.signal(sig, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def encode(*fields):
    return b"\0".join(f if isinstance(f, bytes) else str(f).encode() for f in fields)


def receive(sock):
    """One message: (its fields, the descriptors it carried, the sender's
    credentials (pid, uid, gid) where the socket passes them). No fields:
    the other end closed."""
    data, ancillary, _, _ = sock.recvmsg(MESSAGE_MAX, socket.CMSG_SPACE(4 * FDS_MAX)
                                         + socket.CMSG_SPACE(12))
    fds, creds = [], None
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            usable = len(payload) - len(payload) % 4
            fds += [int.from_bytes(payload[k:k + 4], sys.byteorder) for k in range(0, usable, 4)]
        elif level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS and len(payload) >= 12:
            creds = tuple(int.from_bytes(payload[k:k + 4], sys.byteorder, signed=True) for k in (0, 4, 8))
    return (data.split(b"\0") if data else []), fds, creds


def _tell(conn, message):
    """A report to a client; one that has gone is found so by the loop,
    at its socket's end."""
    try:
        conn.sendall(message)
    except OSError:
        pass


class Keeper:
    def __init__(self, owner):
        self.owner = owner
        self.clients = {owner.fileno(): owner}
        self.listener = None
        self.children = {}      # pid in the room: (client, id)
        self.in_room = os.getpid() == 1

    def run(self):
        wake_r, wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(wake_w)
        # A handler of its own, so that SIGCHLD wakes the loop.
        signal.signal(signal.SIGCHLD, lambda *_: None)
        self.owner.sendall(encode("hello", "room" if self.in_room else "shared"))
        while True:
            watched = list(self.clients) + [wake_r] + ([self.listener.fileno()] if self.listener else [])
            try:
                ready = select.select(watched, [], [])[0]
            except InterruptedError:
                continue
            if wake_r in ready:
                while True:
                    try:
                        if not os.read(wake_r, 512):
                            break
                    except BlockingIOError:
                        break
            self._reap()
            for fd in ready:
                if self.listener is not None and fd == self.listener.fileno():
                    self._accept()
                elif fd in self.clients and not self._serve(self.clients[fd]):
                    if self.clients[fd] is self.owner:
                        return
                    self._drop(fd)

    def _accept(self):
        try:
            fd, _ = self.listener._accept()
        except OSError:
            return
        conn = socket.socket(fileno=fd)
        peer = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12)
        if int.from_bytes(peer[4:8], sys.byteorder) != os.getuid():
            conn.close()   # only the keeper's own user may ask
            return
        conn.setblocking(True)
        self.clients[conn.fileno()] = conn
        _tell(conn, encode("hello", "room" if self.in_room else "shared"))

    def _drop(self, fd):
        conn = self.clients.pop(fd)
        # Its programs run on; their ends are reported to nobody.
        self.children = {pid: (None if c is conn else c, i) for pid, (c, i) in self.children.items()}
        conn.close()

    def _serve(self, conn):
        """Acts on one request; False when the client has gone."""
        try:
            fields, fds, _ = receive(conn)
        except OSError:
            return False
        if not fields:
            for fd in fds:
                os.close(fd)
            return False
        verb = fields[0]
        try:
            if verb == b"spawn" and len(fields) >= 6 and fields[5].isdigit():
                self._spawn(conn, fields, fds)
            elif verb == b"signal" and len(fields) == 4 and fields[2].isdigit():
                self._signal(conn, fields)
            elif verb == b"listen" and conn is self.owner and len(fds) == 1 and self.listener is None:
                self.listener = socket.socket(fileno=fds.pop())
                self.listener.setblocking(False)
        finally:
            for fd in fds:
                os.close(fd)
        return True

    def _spawn(self, conn, fields, fds):
        ident, mode, cwd, path = fields[1:5]
        argc = int(fields[5])
        argv, env = fields[6:6 + argc], fields[6 + argc:]
        if (mode == b"tty" and len(fds) != 1) or (mode == b"fds" and len(fds) != 3) or len(argv) != argc or not argv:
            _tell(conn, encode("failed", ident, "a request the keeper cannot read"))
            return
        err_r, err_w = os.pipe2(os.O_CLOEXEC)
        try:
            pid = os.fork()
        except OSError as e:
            # The room's processes at their cap, say.
            os.close(err_r)
            os.close(err_w)
            _tell(conn, encode("failed", ident, e.strerror or "cannot start"))
            return
        if pid == 0:
            try:
                self._become(conn, ident, mode, fds, cwd, err_w)
                os.execve(path, argv, dict(e.split(b"=", 1) for e in env if b"=" in e))
            except OSError as e:
                os.write(err_w, (e.strerror or "cannot start").encode())
            except BaseException:
                os.write(err_w, b"cannot start")
            os._exit(127)
        os.close(err_w)
        failure = b""
        while True:
            part = os.read(err_r, 512)
            if not part:
                break
            failure += part
        os.close(err_r)
        self.children[pid] = (conn, ident)
        _tell(conn, encode("failed", ident, failure) if failure else encode("started", ident))

    @staticmethod
    def _become(conn, ident, mode, fds, cwd, err_w):
        """In the child: a session of its own, on its terminal or the
        descriptors given, and nothing else of the keeper's."""
        os.setsid()
        if mode == b"tty":
            fcntl.ioctl(fds[0], _TIOCSCTTY, 0)
            fds = fds * 3
        # Descriptors 0, 1 and 2 may be among those given: each is first
        # moved above them.
        high = [os.dup(fd) if fd < 3 else fd for fd in fds]
        for target, fd in enumerate(high):
            os.dup2(fd, target)
        # Its pid as the owner sees it: the credentials of a message the
        # program's own process sends.
        conn.sendall(encode("pid", ident))
        os.closerange(3, err_w)
        os.closerange(err_w + 1, os.sysconf("SC_OPEN_MAX"))
        reset_signals()
        if cwd:
            os.chdir(cwd)

    def _signal(self, conn, fields):
        ident, number, whom = fields[1:4]
        for pid, (c, i) in self.children.items():
            if c is conn and i == ident:
                try:
                    (os.killpg if whom == b"group" else os.kill)(pid, int(number))
                except OSError:
                    pass
                return

    def _reap(self):
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            conn, ident = self.children.pop(pid, (None, None))
            if conn is not None:
                _tell(conn, encode("ended", ident, status))

    def end(self):
        """Outside a room: each program's process group ends with the
        keeper (in a room, the kernel ends every process of the room)."""
        if not self.in_room:
            for pid in self.children:
                for kill in (os.killpg, os.kill):
                    try:
                        kill(pid, signal.SIGKILL)
                    except OSError:
                        pass


USAGE = "usage: tools/room.sh --keeper FD [--processes N] [--address-space BYTES]"


def main(argv):
    options = dict(zip(argv[1::2], argv[2::2]))
    if not argv or not argv[0].isdigit() or len(argv) % 2 != 1 \
            or not all(k in ("--processes", "--address-space") and v.isdigit() for k, v in options.items()):
        os.write(2, (USAGE + "\n").encode())
        sys.exit(2)
    owner = socket.socket(fileno=int(argv[0]))
    # The terminal's signals are for its programs; a room's end is its
    # owner's to say.
    for sig in (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU,
                signal.SIGHUP, signal.SIGPIPE):
        signal.signal(sig, signal.SIG_IGN)
    try:
        os.setsid()
    except OSError:
        pass   # a session of its own already
    if "--processes" in options or "--address-space" in options:
        import resource
        if "--address-space" in options:
            size = int(options["--address-space"])
            resource.setrlimit(resource.RLIMIT_AS, (size, size))
        if "--processes" in options:
            # Those of its user that the kernel counts already: in a room,
            # the keeper alone (its user namespace is the room's).
            uid = os.getuid()
            counted = sum(1 for p in os.listdir("/proc") if p.isdigit() and _owner(p) == uid)
            limit = int(options["--processes"]) + counted
            resource.setrlimit(resource.RLIMIT_NPROC, (limit, limit))
    keeper = Keeper(owner)
    try:
        keeper.run()
    finally:
        keeper.end()
    # At once: in a room, the kernel ends the rest.
    os._exit(0)


def _owner(pid):
    try:
        return os.stat(f"/proc/{pid}").st_uid
    except OSError:
        return None


if __name__ == "__main__":
    main(sys.argv[1:])
