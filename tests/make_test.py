#!/usr/bin/python3
"""What `make tour`, `make trace`, `make pair` and `make check` print of
the build they start (the Makefile's programs-PRESET rule, which builds
the programs alone, and build-PRESET, which builds everything): nothing
when the build is up to date, one line when something is built, and that
line and the failure when the build fails, with its status; and the
build each asks of cmake.

The rules run with a stand-in for cmake in front on the search path,
which answers the build with what ninja prints in each case and notes
its arguments; nothing is built and the checkout is left as it was.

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
# notes its arguments, prints what ninja would and ends with its status.
case " $* " in
  *" --build "*) echo "$*" >"$STAND_IN_ARGS"; cat "$STAND_IN_OUTPUT"; exit "$STAND_IN_STATUS" ;;
esac
exit 0
"""

# The rules, and the build that each asks for.
RULES = (("programs-x86_64", "--build --preset x86_64 --target programs"),
         ("build-x86_64", "--build --preset x86_64"))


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
            output, args = Path(d, "output"), Path(d, "args")
            env = {k: v for k, v in os.environ.items()
                   if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "SUITE_BUILD_TAG")}
            env.update(PATH=f"{d}:{os.environ.get('PATH', '/usr/bin:/bin')}", STAND_IN_OUTPUT=str(output),
                       STAND_IN_ARGS=str(args), LC_ALL="C")
            for rule, build in RULES:
                for case in CASES:
                    what = f"{rule}, {case.what}"
                    with self.subTest(what):
                        output.write_text(case.ninja)
                        args.unlink(missing_ok=True)
                        env["STAND_IN_STATUS"] = str(case.status)
                        # -o setup: the rule's own lines only, not the package check's.
                        r = subprocess.run(["make", "--no-print-directory", "-C", str(top), "-o", "setup", rule],
                                           env=env, capture_output=True, text=True)
                        if r.stdout != case.out:
                            fail(f"{what}: make printed {r.stdout!r}, not {case.out!r}")
                        if r.returncode != case.make_status:
                            fail(f"{what}: make's status is {r.returncode}, not {case.make_status}: {r.stderr}")
                        if case.make_status == 0 and r.stderr:
                            fail(f"{what}: make said on standard error {r.stderr!r}")
                        asked = args.read_text().strip() if args.exists() else ""
                        if asked != build:
                            fail(f"{what}: the rule asked cmake {asked!r}, not {build!r}")

    def test_programs_only(self):
        """make tour, trace, pair and live build the programs of their
        preset alone, not the tests; make check builds everything."""
        top = Path(source_dir())
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
        programs = "--target programs "
        for goal, preset, target in (("tour", "i386", programs), ("pair", "i386", programs),
                                     ("trace", "x86_64", programs), ("live", "x86_64", programs),
                                     ("test-x86_64", "x86_64", "")):
            with self.subTest(goal):
                # -n: the commands are printed, not run.
                r = subprocess.run(["make", "--no-print-directory", "-n", "-C", str(top), "-o", "setup", goal,
                                    "NAME=queue"], env=env, capture_output=True, text=True)
                if f"cmake --build --preset {preset} {target}2>&1" not in r.stdout.replace("  ", " "):
                    self.soft_fail(f"make {goal} builds {preset} with {target or 'no target'}: {r.stdout[:600]!r}")


if __name__ == "__main__":
    main()
