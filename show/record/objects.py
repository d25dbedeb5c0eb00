"""The kernel objects that a call meets, from the files behind its
descriptors and the names it opens: the terminal, a pipe, the TCP
connection, the semaphore, shared memory, a message queue, a file."""

from dataclasses import dataclass
from pathlib import PurePosixPath

from show import syscalls

# The calls that name their object besides their descriptors (the table's
# column object): a file by its path, a message queue by its name, the
# TCP connection.
_NAMES_PATH = syscalls.names(object="path")
_NAMES_QUEUE = syscalls.names(object="queue")
_ON_SOCKET = syscalls.names(object="socket")


@dataclass(frozen=True)
class Thing:
    """A kernel object (or the terminal)."""
    key: str
    label: str


def thing_of(name):
    """The object behind a descriptor's file or a name, or None for none
    worth showing (the loader's files)."""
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
    found = [thing_of(name) for _, name in r.parts.fds]
    b = r.base
    names = [s for s, _ in r.parts.strings]
    if b in _NAMES_PATH and names and names[0]:
        found.append(thing_of(names[0]))
    elif b in _NAMES_QUEUE and names:
        found.append(thing_of("/" + names[0].lstrip("/")))
    elif b in _ON_SOCKET:
        found.append(Thing("socket", "TCP connection"))
    return [t for t in found if t is not None]


def target(r):
    """The object a call acts on: its first descriptor's, else the first
    name it opens (None: none; a private mapping acts on none)."""
    b = r.base
    if b == "mmap" and "MAP_SHARED" not in r.call:
        return None
    things = things_in(r)
    if b == "openat" and len(things) > 1 and things[0].key != "terminal":
        return things[-1]   # the name it opened, not its descriptor's file
    return things[0] if things else None
