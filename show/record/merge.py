"""Consecutive calls alike, taken as one: the rule that the text trace and
the diagram share. Calls are alike when the same thread made them, the
same call at the same line through the same function, on the same object,
with the same outcome (failed, at the end of its input, or done); where
whole functions are asked (the diagram), the calls that one C library
function made at one known line are alike whatever their names. A run of them is consecutive: nothing of another
thread began or ended between one and the next (as far as the records
given tell), and none after the first waited (a wait is worth its own
row and its own bar)."""

import bisect

from show import syscalls

# How long a call that can block must have taken to count as a wait
# (seconds), unless another thread did something meanwhile.
WAIT_SHOWN = 0.02

# The calls that can wait for something outside the thread (the table's
# column waits), and those of them that wait for others: they count as a
# wait when another thread did something meanwhile, however short.
MAY_BLOCK = syscalls.names(waits=("others", "long"))
WAIT_FOR_OTHERS = syscalls.names(waits="others")
# The calls that bring something from their object to their thread.
INWARD = syscalls.names(data="in")
# The calls that make a thread or a process.
MAKERS = syscalls.names(event="make")
# The calls that are each an event of their own, never taken together:
# making, waiting for and signalling processes, running a program,
# ending, sleeping, and the futex (a wait or a wake of another thread).
OWN = syscalls.names(event=("make", "reap", "signal", "own"))


def outcome(r):
    """How a call ended, as far as merging goes."""
    if r.result.startswith(("-1", "?")):
        return "failed"
    return "end" if r.base in INWARD and r.result == "0" else "done"


def alike(a, b, whole_functions=False):
    """True when the call b is like the call a (see above; order and waits
    aside)."""
    from show.record.objects import target
    return (a.kind == "call" and b.kind == "call" and not a.under_way and not b.under_way
            and (a.run, a.pid, a.tid) == (b.run, b.pid, b.tid)
            and a.base not in OWN and b.base not in OWN and (a.site, a.via) == (b.site, b.via)
            and (a.base == b.base or (whole_functions and bool(a.site)))
            and (a.base in INWARD) == (b.base in INWARD)
            and outcome(a) == outcome(b) and _key(target(a)) == _key(target(b)))


def _key(thing):
    return thing.key if thing is not None else None


class Stamps:
    """When each thread of the records began or ended a call, to tell
    whether another thread did something within a span of time."""

    def __init__(self, records):
        self.stamps = sorted([(r.t, _task(r)) for r in records if r.t is not None]
                             + [(r.end, _task(r)) for r in records if r.end is not None])

    def add(self, r):
        """A record more (the live page's, as its log grows)."""
        for v in (r.t, r.end):
            if v is not None:
                bisect.insort(self.stamps, (v, _task(r)))

    def others_between(self, task, start, stop, closed):
        """True when a thread other than task began or ended a call after
        start and before stop (at stop too where closed)."""
        k = bisect.bisect_right(self.stamps, (start, (float("inf"),))) if not closed \
            else bisect.bisect_left(self.stamps, (start, ()))
        while k < len(self.stamps) and (self.stamps[k][0] <= stop if closed else self.stamps[k][0] < stop):
            if self.stamps[k][1] != task:
                return True
            k += 1
        return False


def _task(r):
    return (r.run if r.run is not None else 0, r.pid, r.tid)


def waited(r, stamps):
    """True when a call waited: one that can, that took long or never
    returned, or one that waits for others during which another thread
    did something. A file never makes its reader wait. Without times
    (the emulator's log) no call is known to have waited."""
    from show.record.objects import target
    b = r.base
    if r.kind != "call" or b not in MAY_BLOCK or r.t is None:
        return False
    if b == "futex" and "WAIT" not in r.call:
        return False
    thing = target(r)
    if thing is not None and thing.key.startswith("file:"):
        return False
    if r.end is None or not r.returned or r.end - r.t >= WAIT_SHOWN:
        return True
    if b not in WAIT_FOR_OTHERS:
        return False   # what goes out waits only when it takes long
    return stamps.others_between(_task(r), r.t, r.end, False)


def runs_of(records, whole_functions=False, stamps=None):
    """The records, in the order given, as runs of consecutive calls alike
    (lists; a record that is no call is a run alone); stamps: those of the
    records the waits are measured against, where not only these."""
    stamps = stamps if stamps is not None else Stamps(records)
    runs = []
    for r in records:
        last = runs[-1][-1] if runs else None
        if last is not None and alike(last, r, whole_functions) and not waited(r, stamps) and not _gap(last, r, stamps):
            runs[-1].append(r)
        else:
            runs.append([r])
    return runs


def _gap(last, r, stamps):
    """True when another thread did something between the end of the call
    last and the start of r."""
    start, stop = last.end if last.end is not None else last.t, r.t
    if start is None or stop is None:
        return False
    return stamps.others_between(_task(r), start, stop, True)
