#!/usr/bin/python3
"""What `make tour`, `make trace` and `make pair` print of the build they
start (the Makefile's build-PRESET rule): nothing when the build is up to
date, one line when something is built, and that line and the failure
when the build fails, with its status.

The rule runs with a stand-in for cmake in front on the search path,
which answers the build with what ninja prints in each case; nothing is
built and the checkout is left as it was.

    /usr/bin/python3 tests/make_test.py

(the checkout that holds the test, or SUITE_SOURCE_DIR.)"""

import os
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

from show_checks import ShowTest, main, source_dir

STAND_IN = """#!/bin/sh
# cmake as the build rule calls it: configuring says nothing, building
# prints what ninja would and ends with its status.
case " $* " in
  *" --build "*) cat "$STAND_IN_OUTPUT"; exit "$STAND_IN_STATUS" ;;
esac
exit 0
"""


@dataclass(frozen=True)
class Case:
    what: str
    ninja: str          # what the build prints
    status: int         # the build's exit status
    out: str            # what make prints
    make_status: int


BUILT = "building x86_64 (build/x86_64)\n"
CASES = (
    Case("up to date", "[0/2] Re-checking globbed directories...\nninja: no work to do.\n", 0, "", 0),
    Case("something built",
         "[0/2] Re-checking globbed directories...\n[1/3] Building CXX object bits/bit_ops.o\n"
         "[2/3] Linking CXX executable bin/bit_ops\n[3/3] Linking CXX executable bin/bit_toggle\n", 0, BUILT, 0),
    Case("the glob changed", "[0/2] Re-checking globbed directories...\n[1/2] Re-running CMake...\n"
         "ninja: no work to do.\n", 0, BUILT, 0),
    Case("the build fails",
         "[1/2] Building CXX object bits/bit_ops.o\nFAILED: bits/bit_ops.o\n"
         "bits/bit_ops.cpp:3:1: error: expected ';'\nninja: build stopped: subcommand failed.\n", 1,
         BUILT + "FAILED: bits/bit_ops.o\nbits/bit_ops.cpp:3:1: error: expected ';'\n"
         "ninja: build stopped: subcommand failed.\n", 2),
)


class MakeTest(ShowTest):
    def test_build_rule(self):
        fail, top = self.soft_fail, Path(source_dir())
        with tempfile.TemporaryDirectory(prefix="syslab-make-test.") as d:
            stand_in = Path(d, "cmake")
            stand_in.write_text(STAND_IN)
            stand_in.chmod(0o755)
            output = Path(d, "output")
            env = {k: v for k, v in os.environ.items()
                   if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "SUITE_BUILD_TAG")}
            env.update(PATH=f"{d}:{os.environ.get('PATH', '/usr/bin:/bin')}", STAND_IN_OUTPUT=str(output), LC_ALL="C")
            for case in CASES:
                with self.subTest(case.what):
                    output.write_text(case.ninja)
                    env["STAND_IN_STATUS"] = str(case.status)
                    # -o setup: the rule's own lines only, not the package check's.
                    r = subprocess.run(["make", "--no-print-directory", "-C", str(top), "-o", "setup", "build-x86_64"],
                                       env=env, capture_output=True, text=True)
                    if r.stdout != case.out:
                        fail(f"{case.what}: make printed {r.stdout!r}, not {case.out!r}")
                    if r.returncode != case.make_status:
                        fail(f"{case.what}: make's status is {r.returncode}, not {case.make_status}: {r.stderr}")
                    if case.make_status == 0 and r.stderr:
                        fail(f"{case.what}: make said on standard error {r.stderr!r}")


if __name__ == "__main__":
    main()
