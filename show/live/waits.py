"""Waiting on a condition, as the live page's tests, its benchmark and its
picture wait for what the page shows or where the programs stand: the
condition asked again and again, never a fixed sleep for its own sake."""

import time


class WaitedInVain(AssertionError):
    """The condition did not hold in time (one line says what was awaited)."""


def until(condition, what="the page", timeout=30.0, step=0.02):
    """Asks condition() every step seconds until it gives something true,
    which it returns; WaitedInVain after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise WaitedInVain(f"waited {timeout:.0f} s in vain for {what}")
        time.sleep(step)
