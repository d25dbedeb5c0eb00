"""The live page's hand on the rooms (show/play/room.py, tools/room.sh):
whether they work here (for the account the pages' programs run as, if
any), and what makes each page's Room (where they do not, a Room of the
machine's shared names, and one page at a time)."""

from show.play import room as _room


def availability(account=None):
    return _room.here(account)


def module():
    """What makes a page's Room."""
    return _room
