"""What a room's programs may take together (the live page's rooms), and
which mechanism of the kernel holds them to it here.

Where a cgroup v2 subtree is delegated to this user (writable, with the
pids and memory controllers: systemd's user manager's, or one that an
administrator made and names in SYSLAB_CGROUP), each room gets a cgroup of
its own with pids.max and memory.max: the room's processes and memory are
capped together. Elsewhere the room's user namespace does it: the keeper
of the room sets RLIMIT_NPROC on itself, and the kernel counts the
processes of the room's user namespace against it (as root the rooms of
the live page run as an account of their own, so they have one too);
memory is capped per process (RLIMIT_AS), not for the room as a whole.
how() says which holds, in words."""

import os
from dataclasses import dataclass
from pathlib import Path

CGROUP_ROOT = Path("/sys/fs/cgroup")


@dataclass(frozen=True)
class Limits:
    processes: int       # processes of the room's programs at once
    address_space: int   # bytes of address space of each process
    memory: int          # bytes of memory of the room as a whole (a cgroup's memory.max)


@dataclass(frozen=True)
class Holder:
    """The mechanism that holds a room to its limits: a cgroup v2 subtree
    to make the rooms' cgroups in, or None (the user namespace), and why
    not a cgroup."""
    cgroup: Path = None
    why_not: str = ""


def _mountinfo():
    try:
        return Path("/proc/self/mountinfo").read_text().splitlines()
    except OSError:
        return []


def _unified():
    """Where the cgroup v2 hierarchy is mounted, or None."""
    for line in _mountinfo():
        left, _, right = line.partition(" - ")
        if right.split()[:1] == ["cgroup2"]:
            return Path(left.split()[4])
    return None


def _own_cgroup(mount):
    """This process's cgroup v2, as a directory under the mount."""
    try:
        lines = Path("/proc/self/cgroup").read_text().splitlines()
    except OSError:
        return None
    for line in lines:
        if line.startswith("0::"):
            return mount / line[3:].lstrip("/")
    return None


def _candidates(mount):
    """Where a delegated subtree may be: SYSLAB_CGROUP, else systemd's user
    manager's (user@UID.service) and this process's own cgroup's parent."""
    named = os.environ.get("SYSLAB_CGROUP")
    if named:
        return [Path(named)]
    found = []
    own = _own_cgroup(mount)
    uid = os.getuid()
    manager = mount / "user.slice" / f"user-{uid}.slice" / f"user@{uid}.service"
    if manager.is_dir():
        found.append(manager)
    if own is not None and own != mount:
        found.append(own.parent)
    return found


def holder():
    """The cgroup subtree that can hold the rooms, or why none can."""
    mount = _unified()
    if mount is None:
        return Holder(why_not="no cgroup v2 hierarchy is mounted")
    controllers = set((mount / "cgroup.controllers").read_text().split()) \
        if (mount / "cgroup.controllers").exists() else set()
    if not {"pids", "memory"} <= controllers:
        return Holder(why_not=f"the cgroup v2 hierarchy ({mount}) has no pids and memory controllers "
                              "(cgroup v1 holds them)")
    reasons = []
    for place in _candidates(mount):
        why = _why_not_place(place)
        if not why:
            return Holder(cgroup=place)
        reasons.append(f"{place}: {why}")
    return Holder(why_not="no cgroup v2 subtree is delegated to this user"
                          + (f" ({'; '.join(reasons)})" if reasons else ""))


def _why_not_place(place):
    """Why rooms' cgroups cannot be made under place ("" where they can):
    its controllers must include pids and memory, it must be writable, and
    its children must have both or be able to get them (a cgroup that
    holds processes of its own cannot give its children controllers)."""
    try:
        have = set((place / "cgroup.controllers").read_text().split())
        given = set((place / "cgroup.subtree_control").read_text().split())
        own = (place / "cgroup.procs").read_text().split()
    except OSError:
        return "not a cgroup"
    if not {"pids", "memory"} <= have:
        return "no pids and memory controllers"
    if not all(os.access(p, os.W_OK) for p in (place, place / "cgroup.subtree_control", place / "cgroup.procs")):
        return "not writable"
    if not {"pids", "memory"} <= given and own:
        return "it holds processes of its own, and its children lack the pids and memory controllers"
    return ""


def how(limits, holder_found=None):
    """In words: what holds a room's programs to the limits here."""
    found = holder_found or holder()
    size = f"{limits.address_space / (1 << 30):g} GB"
    if found.cgroup is not None:
        return (f"{limits.processes} processes and {limits.memory / (1 << 30):g} GB of memory per page "
                f"(a cgroup each, under {found.cgroup}); {size} of address space per process")
    return (f"{limits.processes} processes per page (counted in its room's user namespace), {size} of "
            f"address space per process, no memory cap per page: no cgroup here ({found.why_not})")


class Cgroup:
    """A room's own cgroup under the holder's subtree."""

    def __init__(self, place, name, limits):
        if not {"pids", "memory"} <= set((place / "cgroup.subtree_control").read_text().split()):
            (place / "cgroup.subtree_control").write_text("+pids +memory")
        self.path = place / name
        self.path.mkdir()
        (self.path / "pids.max").write_text(str(limits.processes + 1))   # the keeper too
        (self.path / "memory.max").write_text(str(limits.memory))

    def take(self, pid):
        """Moves the process (the room's keeper) in: what it starts is
        counted there."""
        (self.path / "cgroup.procs").write_text(str(pid))

    def remove(self):
        try:
            self.path.rmdir()
        except OSError:
            pass
