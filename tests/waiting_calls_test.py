#!/usr/bin/python3
"""The table of system calls (show/syscalls.table), as the show layer reads
it, and the calls a thread waits in as the C++ test driver was given them:

    SUITE_WAITING_CALLS_HEADER=build/x86_64/tests/generated/waiting_calls.h \
        PYTHONPATH=$PWD /usr/bin/python3 tests/waiting_calls_test.py

Every row is read, and a malformed one is refused with its line; a number
names one call in each numbering, the one the kernel's own table gives it
(where its headers are installed); the names that the show layer and the
tests ask for are there; the header that the build wrote for the driver
holds the same rows, in the same order; every call a program's record
names is in the table, and every formatter it names is in the labels."""

import os
import re
import tempfile
import unittest
from pathlib import Path

from show import programs, syscalls
from show.draw import labels
from show.play import procs

# The kernel's numbering of each ABI, as its headers write it.
KERNEL_HEADERS = {"x86_64": Path("/usr/include/x86_64-linux-gnu/asm/unistd_64.h"),
                  "i386": Path("/usr/include/x86_64-linux-gnu/asm/unistd_32.h")}

# The calls asked for by name (show/play/procs.py, tests/*_test.cpp), with
# the kind the definitions of "waits for its user" and "settled" rely on.
ASKED = {"read": "input", "mq_timedreceive": "wake", "futex": "wake",
         "nanosleep": "sleep", "clock_nanosleep": "sleep", "wait4": "child", "vfork": "child"}

# The header the build wrote for the driver (SUITE_WAITING_CALLS_HEADER).
GENERATED_HEADER = os.environ.get("SUITE_WAITING_CALLS_HEADER")


class WaitingCallsTest(unittest.TestCase):
    def setUp(self):
        self.rows = procs.read_table()

    def test_every_abi_has_rows(self):
        self.assertEqual({r.abi for r in self.rows}, set(procs.ABIS))

    def test_numbers_unique_per_abi(self):
        for abi in procs.ABIS:
            numbers = [r.number for r in self.rows if r.abi == abi]
            with self.subTest(abi):
                self.assertEqual(sorted(numbers), sorted(set(numbers)))

    def test_numbers_are_the_kernels(self):
        for abi, header in KERNEL_HEADERS.items():
            if not header.exists():
                self.skipTest(f"{header} is not installed (linux-libc-dev): the numbers are not checked")
            known = {m[1]: int(m[2]) for m in re.finditer(r"#define __NR_(\w+) (\d+)", header.read_text())}
            for r in (r for r in self.rows if r.abi == abi):
                with self.subTest(abi=abi, call=r.kernel):
                    self.assertEqual(known.get(r.kernel), r.number)

    def test_names_asked_for_are_there(self):
        for abi in procs.ABIS:
            kinds = {r.name: r.kind for r in self.rows if r.abi == abi}
            for name, kind in ASKED.items():
                with self.subTest(abi=abi, call=name):
                    self.assertEqual(kinds.get(name), kind)

    def test_a_malformed_row_is_refused_with_its_line(self):
        good = "read - - input in stream others - - moves terminal - 0 3"
        bad = {
            "a column short": "write - - output out stream long - - moves terminal -",
            "not a number": "poll - - input - - long - - - - - seven 168",
            "no such kind": "pause - - dreams - - long - - - - - 34 29",
            "no such value": "pipe - - object sideways - - - - pipe - - - -",
            "a number of a call that does not wait": "getpid - - other - - - - - bare - - 39 -",
            "a waiting call that never counts as a wait": "pause - - sleep - - - - - - - - 34 29",
            "a number of another call's name": "select - - input - - long - - - - - 23 82,_newselect=142",
            "a name in two rows": "readv read - input in vector others - - moves - - 19 145",
            "taken for a call not in the table": "open - creat object - - - - - - - - - -",
            "taken for a call and formatted itself": "pipe2 - read object - - - - - pipe - - - -",
            "not a name": "Read - - input in stream others - - moves terminal - 0 3",
            "separated by commas and spaces": "select _newselect, pselect6 - input - - long - - - - - 23 82",
        }
        for why, row in bad.items():
            with self.subTest(why), tempfile.NamedTemporaryFile("w", suffix=".table") as f:
                f.write(f"# a comment\n{good}\n{row}\n")
                f.flush()
                with self.assertRaisesRegex(ValueError, rf"{re.escape(f.name)}:3: "):
                    syscalls.read(f.name)

    def test_a_call_taken_for_another_goes_by_its_name(self):
        for made, shown in (("clone3", "clone"), ("nanosleep", "clock_nanosleep"), ("mmap2", "mmap"),
                            ("futex_time64", "futex"), ("FSTAT64", "fstat"), ("read", "read"),
                            ("ioctl", "ioctl"), ("unknown_time64", "unknown_time64")):
            with self.subTest(made):
                self.assertEqual(syscalls.base(made), shown)

    def test_every_call_a_program_names_is_known(self):
        for program, words in programs.CALLS.items():
            for word in words.split():
                name = word.removeprefix("raw:").partition("~")[0]
                with self.subTest(program=program, call=name):
                    self.assertIn(name, syscalls.BY_NAME)
                    self.assertEqual(syscalls.base(name), name)

    def test_every_label_has_its_formatter(self):
        for c in syscalls.CALLS:
            if c.label:
                with self.subTest(c.name):
                    self.assertIn(c.label, labels.FORMATTERS)

    def test_the_driver_has_the_same_rows(self):
        if GENERATED_HEADER is None:
            self.skipTest("no generated header given")
        text = Path(GENERATED_HEADER).read_text()
        rows = [procs.WaitingCall(m[1], int(m[2]), m[3], m[4], m[5])
                for m in re.finditer(r'\{"(\w+)", (\d+), "(\w+)", "(\w+)", WaitKind::(\w+)\}', text)]
        self.assertEqual(rows, self.rows)


if __name__ == "__main__":
    unittest.main()
