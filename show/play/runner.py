"""How the programs of a build are started: the one place that decides it.

An x86_64 build runs natively. An i386 build runs natively where the
kernel runs 32-bit x86 code, and under the user-mode emulator qemu-i386
where it does not. The host is asked once per boot of its kernel, by
running a freshly built -m32 program; the finding is kept in
build/i386-runner (for an installed copy, or a checkout the user cannot
write to, in the user's own place: show/suite.py work_dir). A host where
an enabled entry of binfmt_misc takes i386 ELF files (e.g. qemu-i386
registered with the F flag) runs that program too, but through an
emulator: it counts as emulated, and the programs run under qemu-i386
named in front of each. SUITE_I386_RUNNER overrides it: empty runs the
i386 programs natively, a command (with its arguments) is put in front of
each one.

    tools/show.sh play.runner            the runner of i386 programs, or an empty line
    tools/show.sh play.runner --why      one line saying how they run
    tools/show.sh play.runner --bin DIR  the runner of the programs in DIR, once
                                         they are all there and can be started
                                         (status 1 and one line on standard
                                         error when not)
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from show import programs, suite

EMULATOR = "qemu-i386"

# The search path of every program that a scene starts (tour, trace, pairs,
# live page), the same on every host: pipeps's execlp tries its directories
# one by one, and the trace shows each try, so the caller's own PATH would
# put that host's directories into the scene.
SCENE_PATH = "/usr/local/bin:/usr/bin:/bin"


class Refused(Exception):
    """The programs cannot be run here; the message says why."""


BINFMT_DIR = Path("/proc/sys/fs/binfmt_misc")
# The first bytes of i386 ELF files: executables and shared objects (PIE).
I386_HEADERS = [bytes.fromhex("7f454c46010101000000000000000000" + kind + "0300")
                for kind in ("0200", "0300")]


def binfmt_emulator(binfmt_dir=BINFMT_DIR):
    """The interpreter of the enabled binfmt_misc entry that takes i386 ELF
    files, or None."""
    try:
        if (binfmt_dir / "status").read_text().strip() != "enabled":
            return None
        entries = sorted(binfmt_dir.iterdir())
    except OSError:
        return None
    for entry in entries:
        if entry.name in ("status", "register"):
            continue
        try:
            lines = entry.read_text().splitlines()
        except OSError:
            continue
        fields = dict(line.split(" ", 1) for line in lines[1:] if " " in line)
        if not lines or lines[0] != "enabled" or "magic" not in fields:
            continue
        magic = bytes.fromhex(fields["magic"])
        mask = bytes.fromhex(fields.get("mask", "ff" * len(magic)))
        offset = int(fields.get("offset", "0"))
        for header in I386_HEADERS:
            part = header[offset:offset + len(magic)]
            if len(part) == len(magic) and all(b & m == g & m for b, g, m in zip(part, magic, mask)):
                return fields.get("interpreter", entry.name)
    return None


def _boot_id():
    try:
        return Path("/proc/sys/kernel/random/boot_id").read_text().strip()
    except OSError:
        return "unknown"


def _probe():
    """True when this kernel runs a 32-bit x86 program."""
    with tempfile.TemporaryDirectory(prefix="syslab-i386-probe.") as d:
        src, exe = Path(d, "probe.c"), Path(d, "probe")
        src.write_text("int main(void) { return 42; }\n")
        cc = subprocess.run(["gcc", "-m32", "-o", str(exe), str(src)], capture_output=True, text=True)
        if cc.returncode != 0:
            raise Refused("cannot build a 32-bit program (is g++-multilib installed? run tools/setup.sh):\n"
                          + cc.stderr.rstrip())
        # A kernel without IA-32 emulation refuses the exec (ENOEXEC): only
        # a probe that ran and returned its own status counts as native.
        try:
            return subprocess.run([str(exe)]).returncode == 42
        except OSError:
            return False


def i386_runner():
    """The words put in front of each i386 program: [] natively."""
    forced = os.environ.get("SUITE_I386_RUNNER")
    if forced is not None:
        return forced.split()
    # Asked each time: an emulator may be registered after the boot.
    if binfmt_emulator() is not None:
        return [EMULATOR]
    cache = suite.work_dir() / "i386-runner"
    boot = _boot_id()
    try:
        lines = cache.read_text().split("\n")
        if lines[0] == boot:
            return lines[1].split()
    except (OSError, IndexError):
        pass
    runner = [] if _probe() else [EMULATOR]
    # Only a saving: where it cannot be kept, the next start asks again.
    fresh = cache.with_name(f"{cache.name}.{os.getpid()}")
    try:
        cache.parent.mkdir(parents=True, exist_ok=True)
        fresh.write_text(f"{boot}\n{' '.join(runner)}\n")
        fresh.replace(cache)
    except OSError:
        fresh.unlink(missing_ok=True)
    return runner


def why(runner):
    """One line saying how the i386 programs run."""
    if not runner:
        return "The i386 programs run natively."
    if os.environ.get("SUITE_I386_RUNNER") is not None:
        return f"The i386 programs run under {' '.join(runner)}, as SUITE_I386_RUNNER asks."
    registered = binfmt_emulator()
    if registered is not None:
        return (f"The i386 programs run under {' '.join(runner)}, because this host runs them through "
                f"an emulator registered with binfmt_misc ({registered}).")
    return f"The i386 programs run under {' '.join(runner)}, because this host's kernel runs no 32-bit x86 code."


class Build:
    """The programs of one build's bin/ and how to start them."""

    def __init__(self, bin_dir):
        self.bin = Path(bin_dir).resolve()
        if not (self.bin / "hdrview").is_file():
            raise Refused(f"no programs in {bin_dir}: build them first (make tour builds build/i386)")
        missing = [p for p in programs.NAMES if not os.access(self.bin / p, os.X_OK)]
        if missing:
            raise Refused(f"missing from {bin_dir}: {' '.join(missing)}; build them first")
        self.i386 = suite.is_i386(self.bin / "hdrview")
        self.runner = i386_runner() if self.i386 else []
        self.how = why(self.runner) if self.i386 else f"The programs in {self.bin} run natively."
        if self.runner and shutil.which(self.runner[0]) is None:
            raise Refused(f"{self.how[:-1]}, but {self.runner[0]} is not installed: "
                          "run tools/setup.sh as root (Debian package qemu-user)")

    def path(self, program):
        return self.bin / program

    def library(self, name):
        """A library built with the programs (the stand-in that a scene
        preloads): in lib/ beside bin/, in a build tree as in an installed
        copy."""
        return self.bin.parent / "lib" / name

    def argv(self, program, args=(), env=None, shown=None):
        """The command line that runs a program of the build. env is set for
        the program alone: through the emulator's -E, so that a preloaded
        library acts on the program and not on the emulator; natively the
        caller puts it in the program's environment. shown replaces the
        program's path (./NAME in a pane)."""
        words = list(self.runner)
        if self.runner:
            for key, value in (env or {}).items():
                words += ["-E", f"{key}={value}"]
        return words + [shown or str(self.path(program))] + list(args)

    def check_startable(self):
        """One start of a program that ends at once (its usage line, status
        1) tells whether the programs can be started here at all."""
        try:
            r = subprocess.run(self.argv("identview"), stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, errors="replace")
            said, status = (r.stdout + r.stderr).strip(), r.returncode
        except OSError as e:
            said, status = e.strerror, -1
        if said != "usage: identview PATH" or status != 1:
            raise Refused(f"The programs in {self.bin} cannot be started here: {said.split(': ')[-1]}")


def main(argv):
    parser = argparse.ArgumentParser(prog="tools/show.sh play.runner",
                                     description="How the i386 programs run on this host.")
    how = parser.add_mutually_exclusive_group()
    how.add_argument("--why", action="store_true", help="one line saying how they run")
    how.add_argument("--bin", metavar="DIR",
                     help="the runner of the programs in DIR, once they are all there and can be started")
    options = parser.parse_args(argv)
    try:
        if options.why:
            print(why(i386_runner()))
        elif options.bin is not None:
            build = Build(options.bin)
            build.check_startable()
            print(" ".join(build.runner))
        else:
            print(" ".join(i386_runner()))
    except Refused as e:
        suite.say("runner", str(e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
