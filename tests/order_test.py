#!/usr/bin/python3
"""The pairs' transcripts are in causal order and the same in every run,
on an idle machine and with one core busy: the chat and queue scenes are
played 8 times (the last 4 with a busy loop that this test starts and
ends), and each time

- every line that one side shows as received comes after the line where
  the other side typed it;
- the scene's transcript, masked as the tour's expectation is, is the
  same as in the first run.

    tests/order_test.py SOURCE BIN

It uses the fixed names ("/vaxo", port 6440)."""

import os
import signal
import subprocess
import sys
from pathlib import Path

SRC, BIN = sys.argv[1:3]
sys.path.insert(0, SRC)
sys.path.insert(0, str(Path(__file__).resolve().parent))
from show.draw import layout  # noqa: E402
from show.play.runner import Build  # noqa: E402
from show.scenes import BY_NAME, Type  # noqa: E402
from show.play.stage import Stage  # noqa: E402
from show_checks import fail, failures  # noqa: E402
from tour_masks import mask  # noqa: E402

RUNS, BUSY_FROM = 8, 4
# How each side labels what it typed, and what it received, by scene.
LABELS = {"queue": {"A": ("tom : ", "jerry : "), "B": ("jerry : ", "tom : ")},
          "chat": {"A": ("me : ", "client : "), "B": ("me : ", "server : ")}}


def causal(name, stage):
    """Every received line after the line that sent it."""
    seen = []   # (side, text) of the rows so far
    for item in stage.transcript():
        if item.side not in ("A", "B"):
            continue
        for step in BY_NAME[name].steps:
            if not isinstance(step, Type) or step.side == item.side:
                continue
            own, received = LABELS[name][item.side]
            sender_own = LABELS[name][step.side][0]
            if item.text == received + step.text and (step.side, sender_own + step.text) not in seen:
                fail(f"{name}: {item.side} shows {item.text!r} before {step.side} typed it")
        seen.append((item.side, item.text))


def main():
    build = Build(BIN)
    first = {}
    busy = None
    try:
        for run in range(RUNS):
            if run == BUSY_FROM:
                busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for name in LABELS:
                stage = Stage(BY_NAME[name], build).play()
                if stage.skipped or stage.stuck:
                    fail(f"{name}, run {run + 1}: {stage.skipped or stage.stuck}")
                    continue
                causal(name, stage)
                text = mask("\n".join(layout.scene(stage)))[0]
                if name not in first:
                    first[name] = text
                elif text != first[name]:
                    import difflib
                    fail(f"{name}, run {run + 1} ({'busy' if busy else 'idle'}) differs from run 1:\n"
                         + "\n".join(difflib.unified_diff(first[name].split("\n"), text.split("\n"),
                                                          "run 1", f"run {run + 1}", lineterm="")))
    finally:
        if busy is not None:
            busy.send_signal(signal.SIGKILL)
            busy.wait()
    if failures:
        return 1
    print(f"order: passed ({RUNS} runs of {', '.join(LABELS)}, {RUNS - BUSY_FROM} with one core busy)")
    return 0


sys.exit(main())
