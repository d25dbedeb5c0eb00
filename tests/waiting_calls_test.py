#!/usr/bin/python3
"""The table of the system calls a thread waits in (show/play/waiting_calls.tsv),
as the show layer reads it and as the C++ test driver was given it:

    SUITE_WAITING_CALLS_HEADER=build/x86_64/tests/generated/waiting_calls.h \
        PYTHONPATH=$PWD /usr/bin/python3 tests/waiting_calls_test.py

Every row is read; a number names one call in each numbering, the one the
kernel's own table gives it (where its headers are installed); the names
that the show layer and the tests ask for are there; and the header that
the build wrote for the driver holds the same rows, in the same order."""

import os
import re
import tempfile
import unittest
from pathlib import Path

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
        good = "x86_64\t0\tread\tread\tinput"
        for bad in ("x86_64\t0\tread\tread", "x86_64\tzero\tread\tread\tinput", "arm\t0\tread\tread\tinput",
                    "x86_64\t0\tread\tread\tdreams", "x86_64\t0\t\tread\tinput", "x86_64 0 read read input"):
            with self.subTest(bad), tempfile.NamedTemporaryFile("w", suffix=".tsv") as f:
                f.write(f"# a comment\n{good}\n{bad}\n")
                f.flush()
                with self.assertRaisesRegex(ValueError, rf"{re.escape(f.name)}:3: "):
                    procs.read_table(f.name)

    def test_the_driver_has_the_same_rows(self):
        if GENERATED_HEADER is None:
            self.skipTest("no generated header given")
        text = Path(GENERATED_HEADER).read_text()
        rows = [procs.WaitingCall(m[1], int(m[2]), m[3], m[4], m[5])
                for m in re.finditer(r'\{"(\w+)", (\d+), "(\w+)", "(\w+)", WaitKind::(\w+)\}', text)]
        self.assertEqual(rows, self.rows)


if __name__ == "__main__":
    unittest.main()
