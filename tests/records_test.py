#!/usr/bin/python3
"""Unit tests of the records (show/record): strace's output fed a line at
a time gives what the whole output gives, the rule that takes
consecutive calls alike as one, and strace's escaped strings read a byte
at a time (checked against strace itself where it is installed).

    PYTHONPATH=$PWD /usr/bin/python3 tests/records_test.py"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from show.draw import labels, text
from show.live.live_records import Stream
from show.record import escapes, merge, parts, records
from show.record.annotate import Annotator

# strace -f -ttt -T -yy -k: a call cut by another thread's
# (<unfinished ...>, then resumed), frames after calls, a frame cutting
# into a call as it was written, a signal, a thread's end, and a call
# still waiting when the output ends.
LOG = """\
100 1.000000 openat(AT_FDCWD, "in.txt", O_RDONLY) = 3</tmp/in.txt> <0.000010>
 > /usr/lib/libc.so.6(open64+0x10) [0x1000]
 > /bin/prog(main+0x20) [0x2000]
100 1.100000 read(0</dev/pts/1>,  <unfinished ...>
101 1.200000 write(1</dev/pts/1>, "hi\\n", 3) = 3 <0.000020>
 > /bin/prog(worker+0x30) [0x3000]
100 1.300000 <... read resumed>"ab\\n", 10) = 3 <0.200000>
 > /bin/prog(main+0x40) [0x4000]
101 1.400000 +++ exited with 0 +++
100 1.500000 --- SIGCHLD {si_signo=SIGCHLD, si_code=CLD_EXITED, si_pid=102, si_uid=0, si_status=0} ---
100 1.600000 read(0</dev/pts/1>, "a", 1) = 1 <0.000010>
100 1.600100 read(0</dev/pts/1>, "b", 1) = 1 <0.000010>
 > /bin/prog(main+0x50) [0x5000]
102 1.700000 futex(0x1234, FUTEX_WAIT_PRIVATE, 0, NULL > /bin/prog(other+0x60) [0x6000]
100 1.800000 exit_group(0) = ?
 > /usr/lib/libc.so.6(exit+0x1) [0x7000]
103 1.900000 clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=1, tv_nsec=0},  <unfinished ...>
"""


def key(r):
    return (r.seq, r.tid, r.kind, r.name, r.call, r.result, r.t, r.end, r.frames, r.unfinished, r.pre)


class Parser(unittest.TestCase):
    def test_fed_line_by_line_is_the_batch(self):
        batch = records.parse_strace(LOG.splitlines(True))
        parser = records.StraceParser()
        fed = []
        for line in LOG.splitlines(True):
            fed += parser.feed(line)
        fed += parser.close()
        self.assertEqual([key(r) for r in sorted(fed, key=lambda r: r.seq)], [key(r) for r in batch])

    def test_records_come_once_whole(self):
        parser = records.StraceParser()
        lines = LOG.splitlines(True)
        given = []
        for k, line in enumerate(lines):
            for r in parser.feed(line):
                given.append(r)
                # Given back only once no frame can follow for it.
                self.assertFalse(k + 1 < len(lines) and lines[k + 1].startswith(" > ") and parser.stackable is r)
        given += parser.close()
        self.assertEqual(len({id(r) for r in given}), len(given))

    def test_log_read_as_written(self):
        """The live page's reading: the log grows by pieces that end
        anywhere, even inside a line; after each, the records so far are
        what the whole output up to its last whole line gives, and taking
        them changes nothing for the next; a line begun and not ended that
        begins a call (strace ends it when the call returns) is that call,
        under way, after them."""
        data = LOG.encode()
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "log")
            stream = Stream()
            at = 0
            for size in [1, 7, 30, 2, 55, 120, 3, 64, 9, 400, 1000, 40, 5, 2000]:
                with open(log, "ab") as f:
                    f.write(data[at:at + size])
                at = min(at + size, len(data))
                stream.read(log)
                cut = data.rfind(b"\n", 0, at) + 1
                whole, begun = data[:cut].decode(), data[cut:at].decode()
                want = [key(r) for r in records.parse_strace(whole.splitlines(True))]
                got = stream.records()
                call = re.match(r"^(\d+) [\d.]+ (\w+)\(", begun)
                if call:
                    last = got.pop()
                    self.assertEqual((last.tid, last.name, last.under_way, last.returned),
                                     (int(call.group(1)), call.group(2), True, False), f"at byte {at}")
                self.assertEqual([key(r) for r in got], want, f"at byte {at}")
                # Those still waiting where the log ends so far are under way.
                self.assertTrue(all(r.under_way for r in got if r.kind == "call" and not r.returned
                                    and not r.name.startswith("exit")), f"at byte {at}")
            self.assertEqual(at, len(data))

    def test_waiting_alone(self):
        """A process alone that waits in a call: strace has begun its line
        and ends it once the call returns. The call before it is finished,
        its stack whole; the one it waits in is under way."""
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "log")
            with open(log, "w") as f:
                f.write('7 1.000000 write(1</dev/pts/1>, "tom : ", 6) = 6 <0.000100>\n'
                        " > /bin/prog(main+0x10) [0x1010]\n"
                        "7 1.100000 read(0</dev/pts/1>, ")
            stream = Stream()
            done = stream.read(log)
            self.assertEqual([(r.name, r.result, len(r.frames)) for r in done], [("write", "6", 1)])
            waiting = stream.under_way()
            self.assertEqual([(r.name, r.call, r.t, r.under_way, r.returned, r.never_returned) for r in waiting],
                             [("read", "read(0</dev/pts/1>,", 1.1, True, False, False)])
            # Once it returns, the same call (its key) comes finished.
            with open(log, "a") as f:
                f.write('"hi\\n", 10) = 3 <0.500000>\n')
            back = stream.read(log) + stream.close()
            self.assertEqual([(r.name, r.result, r.under_way, r.key) for r in back],
                             [("read", "3", False, waiting[0].key)])

    def test_parts(self):
        batch = records.parse_strace(LOG.splitlines(True))
        read = next(r for r in batch if r.unfinished)
        self.assertEqual((read.name, read.result, read.pre), ("read", "3", "read(0</dev/pts/1>, "))
        self.assertEqual(read.parts.fds, ((0, "/dev/pts/1"),))
        self.assertEqual(read.parts.strings, (("ab\\n", False),))
        self.assertEqual(read.parts.first, "0")
        self.assertEqual([f[1] for f in read.frames], ["main+0x40"])
        opened = batch[0]
        self.assertEqual(opened.parts.fds, ((3, "/tmp/in.txt"),))
        self.assertEqual(len(opened.frames), 2)
        # A frame cut into the futex's line: the call waits, the frame is its own.
        futex = next(r for r in batch if r.name == "futex")
        self.assertTrue(futex.never_returned and futex.frames == [])
        ended = next(r for r in batch if r.name == "exit_group")
        self.assertFalse(ended.returned or ended.never_returned)
        self.assertEqual(len(ended.frames), 1)
        sleep = batch[-1]
        self.assertEqual((sleep.name, sleep.never_returned), ("clock_nanosleep", True))
        signal = next(r for r in batch if r.kind == "signal")
        self.assertNotIn("si_uid", signal.call)


# A call still waiting when its process ended has no stack: its line is
# the same thread's earlier call's, where that one had the same arguments
# as far as the waiting call shows them; else its stack is said not
# recorded. (name, the thread's calls before, with their lines, the call
# as it began to wait, the line it gets.)
SLEEP = "clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=%d, tv_nsec=0}, "
WAITING = [
    ("the same sleep again", [(SLEEP % 2 + "0x7f00) ", "0", "main.cpp:168 thread_function")], SLEEP % 2,
     "main.cpp:168 thread_function"),
    ("a sleep of another length", [(SLEEP % 2 + "0x7f00) ", "0", "main.cpp:168 thread_function")], SLEEP % 3, ""),
    ("no call before", [], SLEEP % 3, ""),
    ("the same wait on another word", [("futex(0x5060, FUTEX_WAIT_PRIVATE, 0, NULL)", "0", "main.cpp:156 f")],
     "futex(0x5064, FUTEX_WAIT_PRIVATE, 0, NULL", ""),
]


class Annotation(unittest.TestCase):
    def test_waiting_at_the_end(self):
        for name, before, waiting, site in WAITING:
            with self.subTest(name):
                found = [records.Record(0, 7, "call", name="read", call="read(0</dev/pts/1>, \"x\\n\", 10)",
                                        result="2", t=1.0, end=1.1, pid=7, site="main.cpp:1 main")]
                for k, (text, result, line) in enumerate(before, 1):
                    found.append(records.Record(k, 8, "call", name=text[:text.find("(")], call=text.rstrip(" "),
                                                result=result, t=2.0 + k, end=2.5 + k, pid=7, site=line))
                last = records.Record(9, 8, "call", name=waiting[:waiting.find("(")], call=waiting + ")",
                                      pre=waiting, unfinished=True, t=9.0, end=9.5, pid=7)
                found.append(last)
                Annotator(1, "", "alarm_thread", "stacks").add(found)
                self.assertTrue(last.never_returned)
                self.assertEqual(last.site, site)
                self.assertEqual(last.made_by(), site or "(its stack was not recorded)")


def call(seq, tid, text, result, t, end, site="prog.cpp:1 main", via="read"):
    r = records.Record(seq, tid, "call", name=text[:text.find("(")], call=text, result=result, t=t, end=end,
                       pid=tid, run=1, site=site, via=via)
    return r


class Merge(unittest.TestCase):
    def test_alike_in_a_row(self):
        a = call(1, 7, 'read(0<pipe:[9]>, "a", 1)', "1", 1.0, 1.0001)
        b = call(2, 7, 'read(0<pipe:[9]>, "b", 1)', "1", 1.001, 1.0011)
        end = call(3, 7, 'read(0<pipe:[9]>, "", 1)', "0", 1.002, 1.0021)
        self.assertTrue(merge.alike(a, b))
        self.assertFalse(merge.alike(b, end))          # the end of its input stands apart
        self.assertEqual([len(run) for run in merge.runs_of([a, b, end])], [2, 1])

    def test_apart(self):
        a = call(1, 7, 'read(0<pipe:[9]>, "a", 1)', "1", 1.0, 1.0001)
        other_thread = call(2, 8, 'read(0<pipe:[9]>, "b", 1)', "1", 1.001, 1.0011)
        other_line = call(3, 7, 'read(0<pipe:[9]>, "c", 1)', "1", 1.002, 1.0021, site="prog.cpp:2 main")
        other_object = call(4, 7, 'read(4<pipe:[10]>, "d", 1)', "1", 1.003, 1.0031, site="prog.cpp:2 main")
        for b in (other_thread, other_line, other_object):
            self.assertFalse(merge.alike(a if b is not other_object else other_line, b))
        # Another thread between: two runs, though the first and last are alike.
        later = call(5, 7, 'read(0<pipe:[9]>, "e", 1)', "1", 1.004, 1.0041)
        self.assertEqual([len(run) for run in merge.runs_of([a, other_thread, later])], [1, 1, 1])

    def test_a_wait_begins_a_run(self):
        a = call(1, 7, 'read(0</dev/pts/1>, "a\\n", 10)', "2", 1.0, 1.0001)
        waited = call(2, 7, 'read(0</dev/pts/1>, "b\\n", 10)', "2", 1.1, 2.0)
        self.assertTrue(merge.alike(a, waited))
        self.assertEqual([len(run) for run in merge.runs_of([a, waited])], [1, 1])

    def test_own_events_never_merge(self):
        a = call(1, 7, "clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=1000})", "0", 1.0, 1.00001)
        b = call(2, 7, "clock_nanosleep(CLOCK_REALTIME, 0, {tv_sec=0, tv_nsec=1000})", "0", 1.0001, 1.00011)
        self.assertFalse(merge.alike(a, b))

    def test_whole_functions(self):
        stat = call(1, 7, "newfstatat(1</dev/pts/1>, \"\", {st_mode=S_IFCHR}, AT_EMPTY_PATH)", "0", 1.0, 1.00001,
                    via="printf")
        write = call(2, 7, 'write(1</dev/pts/1>, "\\n", 1)', "1", 1.0001, 1.00011, via="printf")
        self.assertFalse(merge.alike(stat, write))
        self.assertTrue(merge.alike(stat, write, whole_functions=True))
        stat.site = write.site = ""
        self.assertFalse(merge.alike(stat, write, whole_functions=True))   # no line: each call stands apart


# Strings as strace writes them (without -x unless said), each byte's
# escaped form, and the bytes.
ESCAPED = [
    ("plain", "hi there", list("hi there"), b"hi there"),
    ("white space by its letter", r"\t\n\v\f\r", [r"\t", r"\n", r"\v", r"\f", r"\r"], b"\t\n\v\f\r"),
    ("quote and backslash", r'say \"a\\b\"', ["s", "a", "y", " ", r'\"', "a", r"\\", "b", r'\"'], b'say "a\\b"'),
    ("octal in few digits", r"\0\1\33[0m", [r"\0", r"\1", r"\33", "[", "0", "m"], b"\0\1\x1b[0m"),
    ("octal in three before a digit", r"\0017\0001", [r"\001", "7", r"\000", "1"], b"\x017\x001"),
    ("octal above 127", r"\177ELF\200\377", [r"\177", "E", "L", "F", r"\200", r"\377"], b"\x7fELF\x80\xff"),
    ("hexadecimal (-x)", r"\x7f\x45\x0a1", [r"\x7f", r"\x45", r"\x0a", "1"], b"\x7fE\n1"),
    ("another letter stands for itself", r"\q\x", [r"\q", r"\x"], b"qx"),
    ("a backslash at the end", "a\\", ["a", "\\"], b"a\\"),
    ("empty", "", [], b""),
]


class Escapes(unittest.TestCase):
    def test_cases(self):
        for name, body, escaped, data in ESCAPED:
            with self.subTest(name):
                self.assertEqual([e for e, _ in escapes.pieces(body)], escaped)
                self.assertEqual(escapes.unescape(body), data)

    def test_cut_after_characters(self):
        # A label keeps DATA_SHOWN characters, an escape one of them; the
        # text counts the NUL bytes at the end.
        body = r"\0017" + "a" * 30
        self.assertEqual(labels.quoted(body, False), '"' + r"\0017" + "a" * (labels.DATA_SHOWN - 2) + '…"')
        self.assertEqual(text._abridge(r"hi\n" + r"\0" * 97, False, 100), r'"hi\n" + 97 NUL bytes')
        self.assertEqual(text._abridge(r"hi\n" + r"\x00" * 97, False, 100), r'"hi\n" + 97 NUL bytes')

    def test_as_strace_writes_them(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        # Every byte, and the bytes 1 and 0 each before a digit.
        data = bytes(range(256)) + b"\x017\x001"
        program = f"import os; os.write(os.open('/dev/null', os.O_WRONLY), {data!r})"
        for option in ([], ["-x"], ["-xx"]):
            with self.subTest(option=option), tempfile.TemporaryDirectory(prefix="syslab-escapes.") as d:
                log = os.path.join(d, "log")
                subprocess.run(["strace", *option, "-qq", "-s", "1000", "-e", "trace=write", "-e", "signal=none",
                                "-o", log, "/usr/bin/python3", "-c", program], check=True)
                with open(log) as f:
                    lines = [line for line in f if line.startswith("write(")]
                self.assertEqual(len(lines), 1)
                body = parts.QUOTED.search(lines[0]).group(1)
                self.assertEqual(escapes.unescape(body), data)
                self.assertEqual(len(escapes.pieces(body)), len(data))


if __name__ == "__main__":
    unittest.main()
