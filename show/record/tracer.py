"""The tracer: puts a tracer of system calls in front of each program that
a scene starts, and reads its records once the scene is over (or, for the
live page, while it goes on): each system call, signal and end of a
thread, with its process, program and role, and the line of the suite's
source that made it (show.record.annotate). What it makes of a played
scene is its Recording (show.record.recording), which the text, the
diagrams and their page take.

How the calls of a build are recorded (choose_mode):
  - strace -f -k: every thread and child, and for each call the stack, whose
    innermost frame in the program gives FILE:LINE. Debian's strace records
    the stacks of 64-bit processes only.
  - strace -f alone (--calls-only, or an i386 build run natively, whose
    stacks strace cannot record): the calls without source lines.
  - the emulator's own log of system calls, where the i386 programs run
    under qemu-i386: no stacks, no source lines, no times.
"""

import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from show import programs
from show.record import calls, records, rowlinks, sites, sources
from show.record.annotate import Annotator
from show.record.recording import Recording, Row, Run, Typed


class Stop(Exception):
    """The trace cannot be made (one line says why)."""


# ---------------------------------------------------------------- tracing

class Tracer:
    """Puts the tracer in front of each program that a scene starts, and
    reads its records once the scene is over."""

    def __init__(self, build, mode):
        self.build = build
        self.mode = mode                  # stacks, calls or emulator
        self.dir = tempfile.mkdtemp(prefix="syslab-trace.")
        self.root = None
        self.unlogged = {}
        self.logs = {}                    # the number of each run of the scene: where its tracer writes
        if mode == "emulator":
            # qemu-user (7.2) aborts a program while it writes the log line of
            # its accept() (an assertion fails in the emulator), so chat_server
            # would end before its client came: it runs without the log.
            version = subprocess.run([build.runner[0], "--version"], capture_output=True, text=True).stdout
            v = re.search(r"version ([0-9.]+)", version)
            self.unlogged["chat_server"] = (f"{Path(build.runner[0]).name} {v.group(1) if v else ''} ends a program "
                                            "while it logs its accept(): it runs without the log")
        elif mode == "stacks":
            self.root = sites.source_root(build.path("hdrview"))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def wrap(self, number, program, argv):
        """The command line that runs argv, the scene's run number of
        that program, under the tracer."""
        log = f"{self.dir}/{id(self)}.{number}.{time.monotonic_ns()}"
        self.logs[number] = log
        if self.mode == "emulator":
            if program in self.unlogged:
                return argv
            # On one processor, a forked child and its parent seldom write to
            # their shared log at the same moment, so their lines stay whole.
            cpus = re.search(r"^Cpus_allowed_list:\s*(\d+)", Path("/proc/self/status").read_text(), re.M)
            n = len(self.build.runner)
            return (["taskset", "-c", cpus.group(1) if cpus else "0"] + argv[:n]
                    + ["-d", "strace,tid", "-D", log + ".q.%d"] + argv[n:])
        # strace starts the program and follows its threads and children
        # (-f); -ttt -T give each call its time and its length, -yy the file
        # or socket behind each descriptor, -k the stack. With -o it keeps
        # the terminal's signals from itself: Ctrl-C reaches the program.
        # Only the calls of the program's facility and those that make and
        # end processes are recorded: each costs the tracer a look at the
        # stack.
        expression = calls.to_record([program])
        if self.mode == "calls":
            # ...and those that tell where the C library's start-up ends.
            expression = expression[:-2] + "|" + "|".join(records.Startup.NAMES) + ")$"
        # The bytes written to the terminal (descriptors 1 and 2) and read
        # from it (0) come whole, in a dump after each call, for the rows
        # they printed (show.record.rowlinks); -s cuts only the strings shown.
        options = ["-f", "-ttt", "-T", "-yy", "-qq", "-s", "128", "-e", "trace=" + expression,
                   "-e", "write=1,2", "-e", "read=0", "-o", log]
        # The calls whose arguments are shown as the numbers the program
        # passed (rt_chardev's thread id as an ioctl request, which strace
        # would decode as a terminal's request).
        raw = calls.raw_forms([program])
        if raw:
            options[-2:-2] = ["-e", "raw=" + ",".join(raw)]
        if self.mode == "stacks":
            options.insert(0, "-k")
        return [shutil.which("strace")] + options + ["--"] + argv

    def scene_ended(self, scene, runs, typed, transcript, width, skipped="", stuck=""):
        """The Recording of a played scene, from what the stage hands over:
        runs, each run as a dict (number, side, program, command, start,
        end, status, failure, keys: the keys pressed in its terminal, rows:
        its screen's (time, text)); typed, (time, side, text, ahead) of what
        the user typed; transcript, (time, side, text, run, row) of each row
        in causal order (row: its index in its run's rows, None for the
        tour's own lines); width, the terminals' width."""
        recording = Recording(scene.name, scene.title, self.mode, scene.trace_note, skipped, stuck,
                              typed=[Typed(t, side, text, ahead) for t, side, text, ahead in typed])
        links = {}
        for given in runs:
            run = Run(given["number"], given["program"], given["side"], given["command"], given["start"],
                      given["end"], given["status"], failure=given["failure"])
            recording.runs.append(run)
            recording.records += self.read(run, self.logs.get(run.number))
        order = recording.ordered()
        for given, run in zip(runs, recording.runs):
            typed_here = [(k, t) for k, t in enumerate(recording.typed)
                          if t.terminal == run.terminal and run.start <= t.t <= (run.end or t.t)]
            links[run.number] = rowlinks.links(recording.of_run(run.number), given["rows"], typed_here, width,
                                               given["keys"], order if recording.timed else None)
        for order, (when, side, text, number, row) in enumerate(transcript):
            link = None
            if row is not None and row < len(links.get(number, [])):
                link = links[number][row]
            recording.transcript.append(Row(order, side, text, when, number, row is not None,
                                            link.seq if link is not None else None))
        # The source lines around each call's site, which the page shows when
        # an arrow is clicked.
        recording.sources = sources.around(recording.records, self.root)
        self.logs = {}
        return recording

    def read(self, run, log):
        """The records of a run (a Run, whose pid and unlogged it fills in)
        from its whole log, annotated, each marked whether the text and the
        picture show it."""
        if run.failure or log is None:
            return []
        if self.mode == "emulator":
            if run.program in self.unlogged:
                run.unlogged = self.unlogged[run.program]
                return []
            files = sorted((int(p.name.rsplit(".", 1)[1]), str(p))
                           for p in Path(self.dir).glob(Path(log).name + ".q.*"))
            found = records.parse_qemu(files)
        else:
            try:
                with open(log, errors="replace") as f:
                    found = records.parse_strace(f)
            except OSError:
                return []
        annotator = self.annotator(run)
        annotator.add(found)
        run.pid = annotator.main
        return found

    def annotator(self, run):
        """What annotates the records of a run (show.record.annotate)."""
        path = self.build.path(run.program) if self.mode == "stacks" else None
        return Annotator(run.number, run.terminal, run.program, self.mode, path, self.root)


def choose_mode(build, calls_only):
    """How the calls of this build are recorded here (Stop when no way is
    left)."""
    if build.runner:
        if not Path(build.runner[0]).name.startswith("qemu-"):
            raise Stop(f"the programs in {build.bin} run through {' '.join(build.runner)}, whose system calls "
                       "cannot be recorded; only qemu-user's emulators keep a log of them")
        return "emulator", ""
    if shutil.which("strace") is None:
        raise Stop("strace is not installed: run tools/setup.sh as root (it installs the Debian package strace)")
    if calls_only:
        return "calls", "The calls come without source lines (--calls-only)."
    if not stacks_recorded(build):
        if build.i386:
            return "calls", ("strace records no stack for a 32-bit process, so the calls come without "
                             "source lines (an x86_64 build has them).")
        raise Stop("this strace cannot show the stack of a call (-k): Debian's package strace can")
    # Each program's table of call sites places its calls; llvm-symbolizer
    # makes those that are missing (a build made by hand).
    if sites.symbolizer() is None and sites.missing([build.path(p) for p in programs.NAMES]):
        raise Stop("llvm-symbolizer is not installed: run tools/setup.sh as root (it installs the Debian package llvm-14)")
    return "stacks", ""


def stacks_recorded(build):
    """True when strace -k records the stack of a program of this very build
    (Debian's strace: of 64-bit processes only)."""
    program = build.path("identview")
    with tempfile.TemporaryDirectory(prefix="syslab-trace-probe.") as d:
        log = Path(d, "log")
        subprocess.run(["strace", "-f", "-k", "-e", "trace=openat", "-o", str(log), str(program), "/nonexistent"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            return f" > {program.resolve()}(" in log.read_text(errors="replace")
        except OSError:
            return False
