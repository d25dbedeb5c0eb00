#!/usr/bin/python3
"""When a program waits for its user (show/play/procs.py): not while its
terminal holds a line it has not read, or an end of input (Ctrl-D) it has
not taken, even though /proc still shows it in the read that will take
them; and not while a tracer holds it at the return of that read.

    PYTHONPATH=$PWD SUITE_BIN=build/x86_64/bin /usr/bin/python3 tests/waits_test.py

Each case starts rev_words on a terminal of its own, alone or under
strace -f as the trace runs it (the reader is then strace's child), waits
until it waits for its user, and stops a process with SIGSTOP: the reader
itself, asleep in its read, or the tracer, so that the reader is held
where its read returns. Then the case types a line or Ctrl-D: as long as
the process stays stopped, the program must not count as waiting for its
user nor as settled. Once it is continued it reads what was typed: a line
brings the next prompt, which must be on the terminal by the time the
program waits again; Ctrl-D ends it, and it must never count as waiting
meanwhile.

And a program asleep in accept has not settled while a connection waits
for it: chat_server, stopped in accept, is not settled once chat_client
has connected; continued, it has accepted and said so by the time it has
settled. That case uses the chat's port: the test runs in a room of its
own (or holds the port's lock where there are no rooms)."""

import os
import signal
import time
from pathlib import Path

from show.play import names, procs
from show.play.terminal import Terminal
from show_checks import ShowTest, main, setting

# How the trace runs a program (show/record/tracer.py): strace follows its
# threads and children; its lines go nowhere here.
STRACE = ("strace", "-f", "-qq", "-o", "/dev/null")

# What rev_words shows first, and once it has read a size, as the terminal
# shows them (its line ends become \r\n).
PROMPT = b"\r\n enter size of array: "
NEXT = b"\r\n enter the string: "

# (name, the command in front of the program, whom SIGSTOP stops, what is
# typed, what the terminal shows after the prompt once the program waits
# again: the echo and the next prompt; None: the program ends with status
# 0, having shown nothing more)
CASES = [
    ("a line", (), "reader", "20", b"20\r\n" + NEXT),
    ("Ctrl-D", (), "reader", "^D", None),
    ("a line under strace -f", STRACE, "reader", "20", b"20\r\n" + NEXT),
    ("Ctrl-D under strace -f", STRACE, "reader", "^D", None),
    ("a line under strace -f, the tracer stopped", STRACE, "tracer", "20", b"20\r\n" + NEXT),
    ("Ctrl-D under strace -f, the tracer stopped", STRACE, "tracer", "^D", None),
]

# How long a case waits for a program before it fails.
WAIT = 20.0


def state(pid):
    """The state letter of the process ("" when it is gone)."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return ""
    return stat[stat.rfind(")") + 2:][:1]


class WaitsTest(ShowTest):
    def until(self, terminal, condition, what):
        """Waits until condition() holds, taking the terminal's output;
        False (a failure noted) after WAIT seconds."""
        deadline = time.monotonic() + WAIT
        while not condition():
            terminal.pump()
            if time.monotonic() > deadline:
                self.soft_fail(f"waited {WAIT:.0f} s in vain for {what}; the terminal shows {terminal.output()!r}")
                return False
            time.sleep(0.002)
        terminal.pump()
        return True

    def waits(self, pid):
        """What the stage asks before it types: the program waits for its
        user on its terminal, and has settled."""
        return names.stands("waits", pid), procs.waits_for_user(pid), procs.settled(pid)

    def test_cases(self):
        program = str(Path(setting("SUITE_BIN"), "rev_words"))
        for name, prefix, stopped, typed, after in CASES:
            with self.subTest(name):
                self.case(name, [*prefix, program], stopped, typed, after)

    def case(self, name, argv, stopped, typed, after):
        terminal = Terminal(argv)
        held = None
        try:
            if not self.until(terminal, lambda: PROMPT in terminal.output() and all(self.waits(terminal.pid)),
                              f"{name}: rev_words to wait for its user"):
                return
            reader = procs.user_readers(terminal.pid)[0]
            held = reader if stopped == "reader" else terminal.pid
            os.kill(held, signal.SIGSTOP)
            if not self.until(terminal, lambda: state(held) in ("T", "t"), f"{name}: the process to stop"):
                return
            reads = procs.user_reads(terminal.pid)
            before = len(terminal.output())
            if typed == "^D":
                terminal.key(typed)
            else:
                terminal.type(typed)
                if not self.until(terminal, lambda: typed.encode() + b"\r\n" in terminal.output()[before:],
                                  f"{name}: the echo of {typed!r}"):
                    return
            if stopped == "tracer":
                # The reader goes on alone until the tracer's stop at the
                # return of its read.
                if not self.until(terminal, lambda: procs.read_returned(reads) and state(reader) == "t",
                                  f"{name}: the read to return to the stopped tracer"):
                    return
            else:
                self.check(f"{name}: the terminal holds what was typed", procs.holds_input(reader), True)
            # Asked as the stage asks, twice and more, 10 ms apart.
            for _ in range(3):
                self.check(f"{name}: stopped, it counts as (on its terminal, waiting, settled)",
                           self.waits(terminal.pid), (False, False, False))
                time.sleep(0.01)
            os.kill(held, signal.SIGCONT)
            held = None
            if after is not None:
                if self.until(terminal, lambda: procs.waits_for_user(terminal.pid),
                              f"{name}: rev_words to wait again"):
                    # What the program wrote before its read is on the
                    # terminal once the read waits (a read of the master
                    # lets the line discipline pass it on first).
                    terminal.pump()
                    self.check(f"{name}: the terminal shows, as it waits again", terminal.output()[before:], after)
                return
            seen = []
            def ended():
                if procs.waits_for_user(terminal.pid):
                    seen.append(True)
                return not terminal.running() and not terminal.pump()
            if self.until(terminal, ended, f"{name}: rev_words to end"):
                self.check(f"{name}: counted as waiting for its user after Ctrl-D", bool(seen), False)
                self.check(f"{name}: exit status", terminal.exit_code(), 0)
                self.check(f"{name}: the terminal shows", terminal.output(), PROMPT)
        finally:
            if held is not None:
                os.kill(held, signal.SIGCONT)
            terminal.kill()
            terminal.wait(timeout=5)
            terminal.close()

    def test_accept(self):
        bin_dir = Path(setting("SUITE_BIN"))
        server = Terminal([str(bin_dir / "chat_server")])
        client = None
        held = None
        try:
            if not self.until(server, lambda: procs.listening(names.PORT, server.pid) and procs.settled(server.pid),
                              "chat_server to wait in accept"):
                return
            held = server.pid
            os.kill(held, signal.SIGSTOP)
            if not self.until(server, lambda: state(held) == "T", "chat_server to stop"):
                return
            client = Terminal([str(bin_dir / "chat_client")])
            if not self.until(client, lambda: procs.waits_for_user(client.pid), "chat_client to connect and wait"):
                return
            for _ in range(3):
                self.check("stopped in accept with a client connected, chat_server counts as (a connection "
                           "waits, settled)", (procs.connection_waits(server.pid), procs.settled(server.pid)),
                           (True, False))
                time.sleep(0.01)
            os.kill(held, signal.SIGCONT)
            held = None
            if self.until(server, lambda: procs.settled(server.pid), "chat_server to settle again"):
                server.pump()
                self.check("chat_server shows, once settled", server.output(), b"waiting for client's reply...\r\n")
        finally:
            if held is not None:
                os.kill(held, signal.SIGCONT)
            for terminal in (client, server):
                if terminal is not None:
                    terminal.kill()
                    terminal.wait(timeout=5)
                    terminal.close()

    def check(self, what, got, want):
        if got != want:
            self.soft_fail(f"{what}: {got!r}, and not {want!r}")


if __name__ == "__main__":
    main()
