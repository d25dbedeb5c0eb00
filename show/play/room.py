"""Rooms: the show layer's hand on tools/room.sh.

The programs meet through machine-wide names (the shm object and message
queue "/vaxo", the semaphore "/vaxosem", TCP port 6440). A room gives a run
of them its own copy of each: private IPC, network (loopback only), mount
(a fresh /dev/shm and /dev/mqueue, a /proc of its own) and PID namespaces.
The mechanism is tools/room.sh alone; this module only says how to call it:

- availability(): whether rooms work here, and if not, why (the same line
  that room.sh prints when it falls back to the shared names).
- prefix(): the argv that runs a command in a new room of its own; the room
  ends with the command, and with it every process the command left.
- Room: for a stage that starts several programs at different moments in
  ONE room (a pair: A, then B). `room.sh --hold` makes the room; its first
  process waits for the end of its standard input and says its pid as the
  host sees it; Room.prefix() is `room.sh --enter PID --`, which enters the
  room's namespaces with nsenter (as a normal user: the room's user
  namespace, then a nested one at the user's own uid, as in a new room).
  Closing the Room ends its standard input, so its first process exits and
  the kernel ends every process in the room; if the caller dies, the pipe
  closes all the same.

Where rooms do not work, every prefix runs the command on the shared names.
"""
from __future__ import annotations

import os
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from show import suite

ROOM_SH = suite.TOP / "tools" / "room.sh"


@dataclass(frozen=True)
class Availability:
    ok: bool
    reason: str  # empty where rooms work


def availability() -> Availability:
    r = subprocess.run([str(ROOM_SH), "--probe"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, check=False)
    return Availability(r.returncode == 0, r.stdout.strip())


_found = None


def here() -> Availability:
    """availability(), asked once per process: a stage that plays many
    scenes opens a room for each where rooms work, and says once why not
    where they do not."""
    global _found
    if _found is None:
        _found = availability()
    return _found


def say_if_shared(tool: str) -> None:
    """One line on standard error where rooms do not work here: why, and
    that the scenes then use the machine's shared names."""
    found = here()
    if not found.ok:
        suite.say(tool, f"no private room here: {found.reason}; the scenes use the machine's shared names")


def prefix() -> list[str]:
    """The argv in front of a command that runs it in a new room."""
    return [str(ROOM_SH), "--"]


class Room:
    """One room held open; programs start into it with prefix()."""

    def __init__(self, apart: bool = False) -> None:
        """apart: the room's processes are not the caller's children (setsid
        -f), so that they stand in no tree of the caller's processes, as a
        pair's pane, whose tree is taken for its program's, needs; the room
        still ends when the caller closes it or dies."""
        self._apart = apart
        argv = [str(ROOM_SH), "--hold"]
        if apart:
            argv = ["setsid", "-f"] + argv
        # Where this process has found that rooms work, room.sh need not
        # find it out again for each room (SYSLAB_ROOMS=on).
        env = dict(os.environ, SYSLAB_ROOMS="on") if _found is not None and _found.ok else None
        self._holder = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        assert self._holder.stdout is not None
        words = self._holder.stdout.readline().split()
        if len(words) != 2 or words[0] != "room":
            self.close()
            raise RuntimeError("tools/room.sh --hold said no room")
        self.pid = words[1]  # "-": no room, the shared names
        if apart:
            self._holder.wait()  # setsid, which has handed the room on

    @property
    def private(self) -> bool:
        return self.pid != "-"

    def prefix(self, foreground: bool = False) -> list[str]:
        """The argv in front of a command that runs it in this room;
        foreground: on its terminal as a shell's job (a process group of
        its own, the terminal's foreground one), so that Ctrl-C reaches it
        alone."""
        return [str(ROOM_SH), "--enter", self.pid] + (["--foreground"] if foreground else []) + ["--"]

    def close(self, timeout: float = 10.0) -> None:
        """Ends the room and every process in it."""
        if self._holder.stdin is not None and not self._holder.stdin.closed:
            self._holder.stdin.close()
        if self._apart:
            # Not a child: its end shows in /proc.
            deadline = time.monotonic() + timeout
            while self.private and Path(f"/proc/{self.pid}").exists() and time.monotonic() < deadline:
                time.sleep(0.01)
        try:
            self._holder.wait(timeout)
        except subprocess.TimeoutExpired:
            self._holder.kill()  # unshare's --kill-child takes the room with it
            self._holder.wait()
        if self._holder.stdout is not None:
            self._holder.stdout.close()

    def __enter__(self) -> Room:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
