#!/usr/bin/python3
"""The pairs' transcripts are in causal order and the same in every run,
on an idle machine and with one core busy: the chat and queue scenes are
played 8 times (the last 4 with a busy loop that this test starts and
ends), and each time

- every line that one side shows as received comes after the line where
  the other side typed it;
- the scene's transcript, masked as the tour's expectation is, is the
  same as in the first run.

    PYTHONPATH=$PWD SUITE_BIN=build/x86_64/bin /usr/bin/python3 tests/order_test.py

(from the checkout, in a room: it uses the fixed names "/vaxo" and port
6440.)"""

import difflib
import signal
import subprocess
import sys

from show.draw import layout
from show.play.runner import Build
from show.scenes import BY_NAME, Type
from show.play.stage import Stage
from show_checks import ShowTest, main, setting
from tour_masks import mask

RUNS, BUSY_FROM = 8, 4
# How each side labels what it typed, and what it received, by scene.
LABELS = {"queue": {"A": ("tom : ", "jerry : "), "B": ("jerry : ", "tom : ")},
          "chat": {"A": ("me : ", "client : "), "B": ("me : ", "server : ")}}


class OrderTest(ShowTest):
    def causal(self, name, stage):
        """Every received line after the line that sent it."""
        fail = self.soft_fail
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

    def test_order(self):
        fail = self.soft_fail
        build = Build(setting("SUITE_BIN"))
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
                    self.causal(name, stage)
                    text = mask("\n".join(layout.scene(stage)))[0]
                    if name not in first:
                        first[name] = text
                    elif text != first[name]:
                        fail(f"{name}, run {run + 1} ({'busy' if busy else 'idle'}) differs from run 1:\n"
                             + "\n".join(difflib.unified_diff(first[name].split("\n"), text.split("\n"),
                                                              "run 1", f"run {run + 1}", lineterm="")))
        finally:
            if busy is not None:
                busy.send_signal(signal.SIGKILL)
                busy.wait()


if __name__ == "__main__":
    main()
