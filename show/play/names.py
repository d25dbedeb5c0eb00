"""The machine-wide names that the programs of a scene use, as names.ini
at the top of the checkout spells them (the programs have them from the
same file): the shared-memory object and the semaphore (a scene that uses
"shm"), the message queue ("mq"), the chat's TCP port ("port"), and the
device of rt_chardev. It says whether they are free for a scene, what
of them is there, and removes what a scene left.

Each question is asked of a place (Where): the host, whose names every
process shares, so that a scene checks that nobody else uses them before
it starts and removes what it made after; or a room (show/play/room.py),
whose names are its own: there nobody else can use them, nothing needs
checking, and what the scene left goes with the room, so nothing is
removed here and the host's names are never touched."""

import configparser
import ctypes
import ctypes.util
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from show import suite
from show.play import procs

# The one file that spells the names.
FILE = suite.TOP / "names.ini"
# The keys of a use that say who uses its names, and are no names.
_NOT_NAMES = ("folders", "lock")


def read(path=FILE):
    """{use: {key: name}} of the file: each section's names, without the
    keys that say who uses them."""
    ini = configparser.ConfigParser(interpolation=None, comment_prefixes=("#",), delimiters=("=",))
    with open(path) as f:
        ini.read_file(f)
    return {use: {k: v for k, v in ini[use].items() if k not in _NOT_NAMES} for use in ini.sections()}


NAMES = read()
SHM_OBJECT = NAMES["shm"]["object"]
SEMAPHORE = NAMES["shm"]["semaphore"]
QUEUE = NAMES["mq"]["queue"]
PORT = int(NAMES["port"]["number"])
DEVICE = NAMES["device"]["path"]


def fill(pattern):
    """A regular expression with each {USE.KEY} replaced by that name (as
    text to match): how programs.ini's patterns name them."""
    return re.sub(r"\{(\w+)\.(\w+)\}", lambda m: re.escape(NAMES[m[1]][m[2]]), pattern)


# What a scene's uses stand for, in the words that reports use.
SHM_WORDS = f'the shared-memory object "{SHM_OBJECT}"'
SEM_WORDS = f'the semaphore "{SEMAPHORE}"'
QUEUE_WORDS = f'the message queue "{QUEUE}"'
PORT_WORDS = f"port {PORT}"


def spelled(use):
    """The name that a use stands for, as a message spells it."""
    return {"shm": f'"{SHM_OBJECT}"', "mq": f'"{QUEUE}"', "port": PORT_WORDS}[use]


@dataclass(frozen=True)
class Where:
    """A place whose names a scene uses."""
    name: str
    shared: bool          # its names are every process's: check before, remove after
    shm_dir: Path         # where its shared-memory objects and semaphores lie
    net: int = None       # a process in its network (None: this process's own)


HOST = Where("host", True, Path("/dev/shm"))


def room(pid):
    """The place of a room whose first process is pid (as the host sees it)."""
    return Where("room", False, Path(f"/proc/{pid}/root/dev/shm"), int(pid))


def stands(state, pid, where=HOST):
    """procs.stands, with the names and the network of the place."""
    return procs.stands(state, pid, port=PORT, queue=QUEUE, net=where.net)


@dataclass(frozen=True)
class Taken:
    """What of the names was there at one moment: a snapshot, so that what
    a scene made can be told from what it found."""
    shm: bool = False
    semaphore: bool = False
    queue: bool = False

    def words(self):
        """The names there, as reports say them."""
        return [w for there, w in ((self.shm, SHM_WORDS), (self.semaphore, SEM_WORDS),
                                   (self.queue, QUEUE_WORDS)) if there]

    def encode(self):
        """One word for a command line (decode reads it back)."""
        return ",".join(k for k, there in (("shm", self.shm), ("sem", self.semaphore),
                                           ("mq", self.queue)) if there) or "-"

    @staticmethod
    def decode(word):
        keys = set(word.split(","))
        return Taken("shm" in keys, "sem" in keys, "mq" in keys)


def _shm_path(where, name):
    return where.shm_dir / name.lstrip("/")


def _sem_path(where):
    # glibc keeps a named semaphore as a file "sem.NAME" beside the objects.
    return where.shm_dir / ("sem." + SEMAPHORE.lstrip("/"))


def _librt():
    librt = ctypes.CDLL(ctypes.util.find_library("rt") or "librt.so.1", use_errno=True)
    librt.mq_open.restype = ctypes.c_int
    librt.mq_open.argtypes = (ctypes.c_char_p, ctypes.c_int)
    return librt


def queue_exists():
    """True while a message queue has the name (whether /dev/mqueue is
    mounted or not)."""
    librt = _librt()
    fd = librt.mq_open(QUEUE.encode(), os.O_RDONLY | os.O_NONBLOCK)
    if fd < 0:
        return False
    librt.mq_close(fd)
    return True


def _queue_held():
    """True while some process holds the queue open."""
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid() and procs.holds_queue(int(entry), QUEUE):
            return True
    return False


def taken(where=HOST):
    """What of the names is there now: in a room, as a program of the room
    sees them (the room's message queues are in its own IPC namespace)."""
    if not where.shared:
        said = subprocess.run([str(suite.TOP / "tools" / "room.sh"), "--enter", str(where.net), "--",
                               str(suite.TOP / "tools" / "show.sh"), "play.names", "--taken"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        return Taken.decode(said.stdout.strip() or "-")
    return Taken(_shm_path(where, SHM_OBJECT).exists(), _sem_path(where).exists(), queue_exists())


def busy(uses, where=HOST):
    """Why a scene that uses these names cannot play now ("" when it can):
    someone else may still need one of them."""
    if not where.shared:
        return ""
    if "shm" in uses and _shm_path(where, SHM_OBJECT).exists():
        return f'an object "{SHM_OBJECT}" exists already; its owner may still need it'
    # A queue that nobody holds is a killed host's: the next host replaces it.
    if "mq" in uses and queue_exists() and _queue_held():
        return f'a message queue "{QUEUE}" is open already; its owner may still need it'
    if "port" in uses and procs.listening(PORT):
        return f"something else already listens on port {PORT}"
    return ""


def clean(uses, before, where=HOST):
    """Removes what a scene that used these names left, once its programs
    have ended: the object outlives its programs, the semaphore too (only
    a scene that made it removes it), and the queue when its host was
    killed. before is what was there when the scene started. The port is
    free once its programs have ended. Returns what it removed, in words."""
    if not where.shared:
        return []
    removed = []
    if "shm" in uses:
        if _unlink(_shm_path(where, SHM_OBJECT)):
            removed.append(SHM_WORDS)
        if not before.semaphore and _unlink(_sem_path(where)):
            removed.append(SEM_WORDS)
    if "mq" in uses and _librt().mq_unlink(QUEUE.encode()) == 0:
        removed.append(QUEUE_WORDS)
    return removed


def _unlink(path):
    try:
        os.unlink(path)
        return True
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    # --taken: what of the names is there, as one word (Taken.encode): how
    # a room's are read from outside it. --files: the files that the
    # shared-memory object and the semaphore are on the host, one a line
    # (for scripts that leave a user's own alone and remove their own).
    if sys.argv[1:] == ["--taken"]:
        print(taken().encode())
    elif sys.argv[1:] == ["--files"]:
        print(_shm_path(HOST, SHM_OBJECT))
        print(_sem_path(HOST))
    else:
        print("usage: tools/show.sh play.names --taken | --files", file=sys.stderr)
        sys.exit(2)
