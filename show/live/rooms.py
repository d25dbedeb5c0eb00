"""The live page's hand on the rooms (show/play/room.py, tools/room.sh):
whether they work here, and the module whose Room each page holds. Where
the checkout has no rooms, every page plays on the machine's shared names,
one at a time."""

from dataclasses import dataclass

try:
    from show.play import room as _room
except ImportError:
    _room = None


@dataclass(frozen=True)
class Shared:
    """No room: the programs start on the machine's shared names."""
    pid: str = "-"
    private: bool = False

    def prefix(self):
        return []

    def close(self, timeout=10.0):
        pass


class _NoRooms:
    Room = Shared


def availability():
    if _room is None:
        return _Availability(False, "this checkout has no rooms (show/play/room.py)")
    return _room.availability()


@dataclass(frozen=True)
class _Availability:
    ok: bool
    reason: str


def module():
    """What makes a page's Room: the rooms' module, or one of shared names."""
    return _room if _room is not None else _NoRooms
