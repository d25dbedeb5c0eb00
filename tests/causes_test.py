#!/usr/bin/python3
"""Unit tests of the order of a scene's events by their causes
(show/record/order.py), from records whose times lie as a loaded
machine's tracers stamp them: each case a few records and what was typed,
the events that must come in that order whatever their times, and how
many events were ordered by time alone (a cause looked for and not
found).

    PYTHONPATH=$PWD /usr/bin/python3 tests/causes_test.py"""

import unittest
from dataclasses import replace

from show.draw import diagram, steps
from show.record import order
from show.record.recording import Recording, Row, Run, Typed
from show.record.records import Record


def call(run, seq, pid, tid, text, result, t, end):
    """A record of a call, as the tracer's annotation leaves it."""
    return Record(seq, tid, "call", name=text[:text.find("(")], call=text, result=result, t=t, end=end, pid=pid,
                  run=run, shown=True)


def signal(run, seq, pid, text, t):
    return Record(seq, pid, "signal", call=text, t=t, end=t, pid=pid, run=run)


# Two runs: tom (run 1, pid 10) and jerry (run 2, pid 20) on one queue;
# jerry's tracer stamps its receive before tom's stamps the send.
QUEUE = [call(1, 1, 10, 10, 'mq_open("vaxo", O_RDWR|O_CREAT, 0600, NULL)', "3</vaxo>", 1.0, 1.1),
         call(1, 2, 10, 10, 'mq_timedsend(3</vaxo>, "hello\\n", 6, 0, NULL)', "0", 10.0, 10.1),
         call(2, 1, 20, 20, 'mq_open("vaxo", O_RDWR)', "3</vaxo>", 2.0, 2.1),
         call(2, 2, 20, 20, 'mq_timedreceive(3</vaxo>, "hello\\n", 8192, NULL, NULL)', "6", 3.0, 9.5)]

# One process, two threads: the waker's wake is stamped before the wait
# it ends began.
FUTEX = [call(1, 1, 30, 30, "clone3({flags=CLONE_VM|CLONE_THREAD, ...}, 88)", "31", 1.0, 1.1),
         call(1, 2, 30, 31, "futex(0x4000, FUTEX_WAIT_PRIVATE, 0, NULL)", "0", 5.0, 6.0),
         call(1, 3, 30, 30, "futex(0x4000, FUTEX_WAKE_PRIVATE, 1)", "1", 4.9, 5.2)]

# A fork whose child's first call is stamped before the fork began, and
# a wait4 stamped as returning before the child ended.
FORK = [call(1, 1, 40, 40, "clone(child_stack=NULL, flags=SIGCHLD)", "41", 3.0, 3.2),
        call(1, 2, 41, 41, "getpid()", "41", 2.5, 2.6),
        call(1, 3, 41, 41, "exit_group(0)", "?", 2.7, 2.7),
        call(1, 4, 40, 40, "wait4(-1, NULL, 0, NULL)", "41", 2.0, 2.65),
        signal(1, 5, 40, "--- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=41, si_status=0} ---", 2.6)]

# A pipe: the child's read stamped before its parent's write.
PIPE = [call(1, 1, 50, 50, "write(4<pipe:[77]>, \"abc\", 3)", "3", 8.0, 8.1),
        call(1, 2, 51, 51, "read(3<pipe:[77]>, \"abc\", 100)", "3", 6.0, 7.0),
        call(1, 3, 51, 51, "read(3<pipe:[77]>, \"\", 100)", "0", 7.1, 7.2),
        call(1, 4, 50, 50, "exit_group(0)", "?", 9.0, 9.0),
        call(1, 0, 50, 50, "clone(child_stack=NULL, flags=SIGCHLD)", "51", 1.0, 1.1)]

# A line typed: the read that took it stamped as ending before the typing;
# then the end of input.
TYPED = [call(1, 1, 60, 60, 'read(0</dev/pts/3>, "hi\\n", 1024)', "3", 4.0, 4.5),
         call(1, 2, 60, 60, 'read(0</dev/pts/3>, "", 1024)', "0", 4.6, 4.7)]

# A receive whose send was not recorded.
ALONE = [call(1, 1, 70, 70, 'mq_timedreceive(3</vaxo>, "x", 8192, NULL, NULL)', "1", 1.0, 2.0)]


def runs(n=1, pid=None, ended=True):
    """n runs (a pair's where two), ended or still going."""
    return [Run(k, "prog", "AB"[k - 1] if n > 1 else "", "$ prog", 0.0, 100.0 if ended else None, 0 if ended else None,
                pid=pid[k - 1] if pid else None) for k in range(1, n + 1)]


# name, runs, records, what was typed, the events that must come in this
# order (("B" or "E", a record's index: its begin or end; "T", what was
# typed: its index)), how many events went by their times alone.
CASES = [
    ("a receive stamped before its send", runs(2, [10, 20]), QUEUE, [], [(("B", 1), ("E", 3))], 0),
    ("a wake stamped before the wait it ends", runs(1, [30]), FUTEX, [],
     [(("B", 0), ("B", 1)), (("B", 1), ("B", 2)), (("B", 2), ("E", 1))], 0),
    ("a child's first call stamped before its fork, a wait4 before the child's end", runs(1, [40]), FORK, [],
     [(("B", 0), ("B", 1)), (("B", 2), ("E", 3)), (("B", 2), ("B", 4))], 0),
    ("a read of a pipe stamped before the write of its bytes", runs(1, [50]), PIPE, [],
     [(("B", 0), ("E", 1)), (("B", 3), ("E", 2))], 0),
    ("a read of the terminal stamped before the typing", runs(1, [60]), TYPED,
     [Typed(4.8, "", "hi", False), Typed(4.9, "", "^D", False)],
     [(("T", 0), ("E", 0)), (("B", 0), ("T", 0)), (("T", 1), ("E", 1))], 0),
    ("a receive whose send is missing goes by its time", runs(1, [70]), ALONE, [], [], 1),
]


def place(o, records, event):
    what, k = event
    if what == "T":
        return o.typed_place(k)
    return o.place(records[k], "end" if what == "E" else "t")


class Causes(unittest.TestCase):
    def test_cases(self):
        for name, given_runs, records, typed, before, fallbacks in CASES:
            with self.subTest(name):
                recording = Recording("scene", runs=given_runs, records=records, typed=typed)
                o = order.of(recording)
                for first, then in before:
                    a, b = place(o, records, first), place(o, records, then)
                    self.assertIsNotNone(a, f"{first} is placed")
                    self.assertIsNotNone(b, f"{then} is placed")
                    self.assertLess(a, b, f"{first} before {then}: {o.placed}")
                self.assertEqual(o.fallbacks, fallbacks, o.unexplained())
                # Every event is placed once.
                self.assertEqual(len(o.placed), len(set(o.placed)))
                self.assertFalse(o.pending)

    def test_drawn(self):
        """The diagram and its steps follow the order: tom's send is drawn
        before jerry's receive that its tracer stamped earlier, and jerry's
        row, which its write printed, shows after both."""
        write = call(2, 3, 20, 20, 'write(1</dev/pts/2>, "tom : hello\\n", 12)', "12", 9.6, 9.7)
        records = [replace(r) for r in QUEUE] + [write]
        recording = Recording("queue", runs=runs(2, [10, 20]), records=records,
                              transcript=[Row(0, "A", "$ prog", 0.0, 1), Row(1, "B", "$ prog", 0.0, 2),
                                          Row(2, "B", "tom : hello", 9.7, 2, True, write.seq)])
        drawn = diagram.diagram(recording)
        calls = [title for _, title in drawn.titles]
        send = next(k for k, title in enumerate(calls) if title.startswith("mq_timedsend"))
        receive = next(k for k, title in enumerate(calls) if title.startswith("mq_timedreceive"))
        self.assertLess(send, receive, drawn.text)
        played = steps.steps(recording, drawn)["steps"]
        step_of = {k: n for n, (messages, _) in enumerate(played) for k in messages}
        row = next(n for n, (_, rows) in enumerate(played) if 2 in rows)
        self.assertLess(step_of[send], step_of[receive])
        self.assertLess(step_of[receive], row)

    def test_grown(self):
        """Grown as the live page grows it: the send comes in a later
        reading than the receive it caused. The receive's end waits one
        reading for it, so that nothing placed moves; a cause that comes
        later still moves what it must, and says from where."""
        o = order.Order(runs(2, [10, 20], ended=False))
        o.add([QUEUE[2], QUEUE[3]])
        o.grow()
        self.assertNotIn(("E", QUEUE[3].key), o.rank)
        o.add([QUEUE[0], QUEUE[1]])
        self.assertIsNone(o.grow())
        self.assertLess(o.place(QUEUE[1]), o.place(QUEUE[3], "end"))
        self.assertEqual(o.fallbacks, 0)
        # The send that comes after the receive was placed by its time.
        late = order.Order(runs(2, [10, 20], ended=False))
        late.add([QUEUE[2], QUEUE[3]])
        late.grow()
        late.grow()
        self.assertIsNotNone(late.rank.get(("E", QUEUE[3].key)))
        late.add([QUEUE[0], QUEUE[1]])
        moved = late.grow()
        self.assertIsNotNone(moved)
        self.assertLess(late.place(QUEUE[1]), late.place(QUEUE[3], "end"))
        self.assertEqual(late.fallbacks, 0)

    def test_under_way(self):
        """A call under way has its begin only; once it has ended, the
        same record (its key) gets its end, after what came meanwhile."""
        waiting = call(1, 5, 60, 60, 'read(0</dev/pts/3>,', "?", 4.0, None)
        waiting.under_way, waiting.begun = True, 5
        o = order.Order(runs(1, [60], ended=False), [Typed(4.8, "", "hi", False)])
        o.add([waiting])
        o.grow()
        self.assertIsNotNone(o.place(waiting))
        self.assertEqual(o.place(waiting, "end"), o.place(waiting))
        done = call(1, 6, 60, 60, 'read(0</dev/pts/3>, "hi\\n", 1024)', "3", 4.0, 5.0)
        done.begun = 5
        o.add([done])
        o.grow()
        self.assertLess(o.typed_place(0), o.place(done, "end"))
        self.assertLess(o.place(done), o.typed_place(0))
        self.assertEqual(o.fallbacks, 0)


if __name__ == "__main__":
    unittest.main()
