"""A program on a terminal of its own: a pseudo-terminal whose line
discipline echoes what is typed, right after the prompt, and turns Ctrl-C
into SIGINT for the program's process group, as any terminal does. The
screen its output makes is show/screen.py's (Screen, KEYS and rows_of are
also named here)."""

import errno
import fcntl
import os
import select
import shutil
import signal
import struct
import termios
import time

from show.play.keeper import reset_signals
from show.screen import KEYS, Screen, rows_of

# The screen's names are this module's too: the stage takes them from here.
__all__ = ["KEYS", "NotStarted", "Screen", "Terminal", "reset_signals", "rows_of"]


class NotStarted(Exception):
    """The program could not be started (its reason)."""


class Terminal:
    """One program on a new pseudo-terminal of columns x rows: its own
    child, or, given a room (show/play/room.py), a program that the room's
    keeper starts in the room, whose end and status the keeper reports."""

    def __init__(self, argv, *, cwd=None, env=None, columns=80, rows=40, room=None):
        self.chunks = []           # (time, bytes) as they came from the terminal
        self.status = None         # the wait status once it has ended
        self.closed = False        # every holder of the terminal has closed it
        self.closed_at = None
        self.started = time.time()
        self.child = None          # the room's Child, when a keeper started it
        master, slave = os.openpty()
        fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.slave_name = os.ttyname(slave)
        if room is not None:
            try:
                self.child = room.spawn(argv, env=env, cwd=cwd, terminal=slave)
            except NotStarted:
                os.close(master)
                raise
            finally:
                os.close(slave)
            self.pid = self.child.pid
            self.master = master
            os.set_blocking(master, False)
            return
        program = argv[0] if "/" in argv[0] else shutil.which(argv[0]) or argv[0]
        err_r, err_w = os.pipe2(os.O_CLOEXEC)
        pid = os.fork()
        if pid == 0:
            try:
                os.close(master)
                os.close(err_r)
                # A session of its own with the terminal as its controlling
                # one: its process group is the terminal's foreground group.
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(slave, fd)
                # Nothing else of this process's: the program starts with the
                # three descriptors a shell gives it.
                os.closerange(3, err_w)
                os.closerange(err_w + 1, os.sysconf("SC_OPEN_MAX"))
                reset_signals()
                if cwd is not None:
                    os.chdir(cwd)
                os.execve(program, argv, env if env is not None else os.environ)
            except OSError as e:
                os.write(err_w, (e.strerror or "cannot start").encode())
            os._exit(127)
        os.close(slave)
        os.close(err_w)
        self.pid = pid
        self.master = master
        failure = b""
        while True:
            part = os.read(err_r, 512)
            if not part:
                break
            failure += part
        os.close(err_r)
        if failure:
            self.wait()
            self.close()
            raise NotStarted(failure.decode(errors="replace"))
        os.set_blocking(master, False)

    # ---- input

    def type(self, text):
        """Types text and Enter, as the keyboard sends them."""
        self._send(text.encode() + b"\r")

    def key(self, name):
        """A key by its name: ^C (the interrupt character) or ^D (the end
        of input at the start of a line)."""
        self._send(KEYS[name][0])

    def flow(self, on):
        """Lets the program's output through, or holds it as Ctrl-S does:
        a write to a held terminal waits until it is let through again."""
        if self.closed:
            return
        try:
            fd = os.open(self.slave_name, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError:
            return
        try:
            termios.tcflow(fd, termios.TCOON if on else termios.TCOOFF)
        except OSError:
            pass
        finally:
            os.close(fd)

    def _send(self, data):
        while data:
            n = os.write(self.master, data)
            data = data[n:]

    # ---- output and end

    def pump(self):
        """Takes what the terminal has to show now. False once nothing
        more can come."""
        if self.closed:
            return False
        while True:
            try:
                data = os.read(self.master, 65536)
            except BlockingIOError:
                return True
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                data = b""
            if not data:   # EIO: the last holder of the terminal closed it
                self.closed = True
                self.closed_at = time.time()
                return False
            self.chunks.append((time.time(), data))

    def output(self):
        return b"".join(data for _, data in self.chunks)

    def running(self):
        if self.status is None:
            if self.child is not None:
                if not self.child.running():
                    self.status = self.child.status
            else:
                pid, status = os.waitpid(self.pid, os.WNOHANG)
                if pid == self.pid:
                    self.status = status
        return self.status is None

    def exit_code(self):
        """The status as a shell gives it: 128 + N after signal N."""
        if os.WIFSIGNALED(self.status):
            return 128 + os.WTERMSIG(self.status)
        return os.WEXITSTATUS(self.status)

    def wait(self, timeout=None):
        """Waits for the end of the program and of everything that still
        holds its terminal (a child that outlives it); True when both came."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while self.running() or not self.closed:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left < 0:
                return False
            if not self.closed:
                select.select([self.master], [], [], 0.01)
                self.pump()
            elif self.child is not None:
                # The keeper's report of its end.
                self.child.wait(left)
            else:
                time.sleep(0.01)
        return True

    def kill(self, sig=signal.SIGKILL):
        """Ends the program's process group, once it is no longer waited for."""
        if self.status is None:
            if self.child is not None:
                self.child.signal(sig, group=True)
                return
            try:
                os.killpg(self.pid, sig)
            except OSError:
                pass

    def close(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None
            self.closed = True
