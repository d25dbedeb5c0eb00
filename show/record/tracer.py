"""The tracer: puts a tracer of system calls in front of each program that
a scene starts, and reads its records once the scene is over (or, for the
live page, while it goes on): each system call, signal and end of a
thread, with its process, program and role, and the line of the suite's
source that made it. Then the records of a scene as JSON
(build/trace/SCENE.json), which the page and the live page draw.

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
import termios
import time
from dataclasses import dataclass, field
from pathlib import Path

from show import programs, syscalls
from show.record import calls, records, rowlinks, sites, sources

# The calls that make a process or a thread (the table's column event).
_MAKERS = syscalls.names(event="make")


class Stop(Exception):
    """The trace cannot be made (one line says why)."""


# ---------------------------------------------------------------- tracing

@dataclass
class Traced:
    """What the tracer made of one run."""
    log: str                  # where the tracer wrote (the emulator: the start of its files' names)
    records: list = field(default_factory=list)
    pid: int = None           # the run's own process
    unlogged: str = ""        # why the run was not recorded ("": it was)
    links: list = field(default_factory=list)   # for each row of its screen: the record that finished it, or None


class Tracer:
    """Puts the tracer in front of each program that a scene starts, and
    reads its records once the scene is over."""

    def __init__(self, build, mode):
        self.build = build
        self.mode = mode                  # stacks, calls or emulator
        self.dir = tempfile.mkdtemp(prefix="syslab-trace.")
        self.root = None
        self.unlogged = {}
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

    def wrap(self, played, argv):
        log = f"{self.dir}/{id(self)}.{played.number}.{time.monotonic_ns()}"
        played.traced = Traced(log)
        if self.mode == "emulator":
            if played.program in self.unlogged:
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
        expression = calls.to_record([played.program])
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
        raw = calls.raw_forms([played.program])
        if raw:
            options[-2:-2] = ["-e", "raw=" + ",".join(raw)]
        if self.mode == "stacks":
            options.insert(0, "-k")
        return [shutil.which("strace")] + options + ["--"] + argv

    def scene_ended(self, stage):
        for played in stage.runs:
            self.read(played)
        for played in stage.runs:
            typed = [(t, text, t in stage.ahead) for t, side, text in stage.typed
                     if side == played.side and played.start <= t <= (played.end or t)]
            rows = played.screen.rows if played.screen is not None else []
            played.traced.links = rowlinks.links(played.traced.records, rows, typed, stage.width,
                                                 played.keys, self.mode != "emulator")

    def read(self, played, found=None):
        """The run's records, each marked whether the text and the picture
        show it: from its whole log, or found, the records of what the log
        holds so far (the live page's, while the run goes on)."""
        if played.traced is None:
            played.traced = Traced(None)
        played.traced.records = self._records(played, found)
        shown = {id(r) for r in _shown(played, self.mode)}
        for r in played.traced.records:
            r.shown = id(r) in shown
        return played.traced.records

    def _records(self, played, found=None):
        log = played.traced.log
        if played.failure or log is None:
            return []
        if found is not None:
            return self._placed(found, played)
        if self.mode == "emulator":
            if played.program in self.unlogged:
                played.traced.unlogged = self.unlogged[played.program]
                return []
            files = sorted((int(p.name.rsplit(".", 1)[1]), str(p)) for p in Path(self.dir).glob(Path(log).name + ".q.*"))
            found = records.parse_qemu(files)
        else:
            try:
                with open(log, errors="replace") as f:
                    found = records.parse_strace(f)
            except OSError:
                return []
        return self._placed(found, played)

    def _placed(self, found, played):
        """The records of a run with their processes, programs and roles, and
        the source lines that made them."""
        if not found:
            return []
        _annotate(found, played)
        _plain_raw(found)
        if self.mode == "stacks":
            sites.place(found, self.build.path(played.program), self.root)
            _fix_sites(found, played.program)
        elif self.mode == "calls":
            _drop_startup(found)
        else:
            _decorate(found)
        return found


def _annotate(found, played):
    """The process, program and role of each record."""
    main = found[0].tid if found[0].pid is None else found[0].pid
    group = {}
    children = []   # processes in the order they were made
    threads = {}    # pid: its threads in the order they started
    for r in found:
        if r.kind == "call" and calls.base(r.name) in _MAKERS and r.result.split("<")[0].isdigit():
            child = int(r.result.split("<")[0])
            parent = r.pid if r.pid is not None else group.get(r.tid, r.tid)
            if "CLONE_THREAD" in r.call:
                group[child] = parent
            else:
                group[child] = child
                children.append(child)
    known = programs.BY_NAME.get(played.program)
    process_roles = known.processes if known else ()
    thread_roles = known.threads if known else ()
    program_of = {main: played.program}
    started = set()   # the processes whose own program has started
    for r in found:
        r.run, r.terminal = played.number, played.side
        if r.pid is None:
            r.pid = group.get(r.tid, r.tid)
        program_of.setdefault(r.pid, played.program)
        # The run's process starts its program with its first execve; any
        # later one, and any of a child, runs another program (ps, grep).
        if r.kind == "call" and calls.base(r.name) == "execve" and r.result.startswith("0"):
            m = re.match(r'execve\("([^"]*)"', r.call)
            if m and (r.pid != main or main in started):
                program_of[r.pid] = Path(m.group(1)).name
                r.program = program_of[r.pid]
            started.add(r.pid)
        if not r.program:
            r.program = program_of[r.pid]
        if r.program != played.program:
            r.started = r.program
        tids = threads.setdefault(r.pid, [])
        if r.tid not in tids:
            tids.append(r.tid)
        if r.program != played.program:
            r.role = ""
        elif r.pid != main or r.tid == r.pid:
            k = 0 if r.pid == main else 1 + children.index(r.pid) if r.pid in children else -1
            r.role = process_roles[k] if 0 <= k < len(process_roles) else ""
            if thread_roles and r.pid == main:
                r.role = thread_roles[0]
        else:
            k = tids.index(r.tid)
            r.role = thread_roles[k] if k < len(thread_roles) else f"thread {k + 1}"
    played.traced.pid = main


def _fix_sites(found, program):
    """The calls whose stack strace records without a frame of the suite's
    own, yet made by it: the unwinder stops inside clone3 (its stack is
    new), so a clone takes the line of its thread's next call, which is in
    the same pthread_create or fork; strace now and then records a
    process's last call without its stack (a vfork child's exit, as its
    parent resumes); and the C library's own calls at exit(). A program that
    the run started (ps, grep) is not the suite's: its calls have no line."""
    for k, r in enumerate(found):
        if r.kind != "call" or r.site or r.program != program:
            continue
        b = calls.base(r.name)
        if b == "clone":
            for later in found[k + 1:]:
                if later.tid == r.tid and later.site:
                    r.site, r.via, r.called = later.site, later.via, later.called
                    break
        if not r.site and r.at_exit:
            # main has returned: exit(), whose frame the stack shows,
            # flushes and closes the streams.
            r.via = "exit"
        elif not r.site and not r.frames and (b == "exit_group" or r.never_returned):
            r.stack_lost = True


def _decorate(found):
    """The emulator's log shows descriptors as bare numbers: each first
    argument that is one is followed by its file, as strace -yy shows it,
    from the calls that made it (the facility's expressions look for it)."""
    files = {}   # (pid, fd): its file
    for r in found:
        if r.kind != "call":
            continue
        b = calls.base(r.name)
        m = re.match(r"^(\w+\()(-?\d+)(.*)$", r.call)
        fd = m.group(2) if m else None
        if fd is not None and (r.pid, fd) in files:
            r.call = f"{m.group(1)}{fd}<{files[r.pid, fd]}>{m.group(3)}"
        # What the call does to the table of descriptors.
        if r.result.isdigit():
            name = re.search(r'"([^"]*)"', r.call)
            if b == "openat" and name:
                files[r.pid, r.result] = name.group(1)
            elif b == "mq_open" and name:
                files[r.pid, r.result] = "/" + name.group(1).lstrip("/")
            elif b in ("socket", "accept", "accept4"):
                files[r.pid, r.result] = "TCP"
            elif b in ("dup", "dup2", "fcntl") and fd is not None and (r.pid, fd) in files:
                files[r.pid, r.result] = files[r.pid, fd]
            elif b in _MAKERS and "CLONE_THREAD" not in r.call:
                child = int(r.result)
                for (pid, other), f in list(files.items()):
                    if pid == r.pid:
                        files[child, other] = f
        if b == "close" and fd is not None:
            files.pop((r.pid, fd), None)


def _plain(text):
    """Each hexadecimal argument as a decimal number, a 32-bit one with its
    sign (strace's raw 0xffffffff: the descriptor -1)."""
    def dec(m):
        v = int(m.group(1), 16)
        if len(m.group(1)) == 8 and v >= 2 ** 31:
            v -= 2 ** 32
        return str(v)
    return re.sub(r"(?<=[(, ])0x([0-9a-fA-F]+)(?=[,)])", dec, text)


def _plain_raw(found):
    """The calls whose arguments are asked raw, with each as the decimal
    number the program passed (strace and the emulator alike), and a
    descriptor followed by its file where an earlier call of its process
    named it."""
    files = {}   # (pid, fd): its file, as strace -yy names it
    for r in found:
        if r.kind != "call":
            continue
        m = re.match(r"^(\d+)<(.*)>$", r.result)
        if m:
            files[r.pid, m.group(1)] = m.group(2)
        for fd, name in re.findall(r"[(, ](\d+)<([^<>]*(?:<[^<>]*>)?[^<>]*)>", r.call):
            files[r.pid, fd] = name
        if calls.base(r.name) not in calls.Facility(r.program).raw:
            continue
        r.call = _plain(r.call)
        # The emulator names the requests it knows (a terminal's, which
        # x86 numbers alike on 32 and 64 bits): the number, as strace gives it.
        r.call = re.sub(r"^(ioctl\(-?\d+, ?)([A-Z][A-Z0-9_]+)(?=[,)])",
                        lambda m: m.group(1) + str(getattr(termios, m.group(2), m.group(2))), r.call)
        m = re.match(r"^(\w+\()(\d+)([,)].*)$", r.call)
        if m and (r.pid, m.group(2)) in files:
            r.call = f"{m.group(1)}{m.group(2)}<{files[r.pid, m.group(2)]}>{m.group(3)}"
        r.call = re.sub(r",(?=\S)", ", ", r.call)


def _drop_startup(found):
    """Without stacks: the start-up of the program's main thread (the
    loader, the C library's set-up before main) is left out
    (records.Startup says where it ends)."""
    main = found[0].tid
    startup = records.Startup()
    for r in found:
        if r.tid != main or r.kind != "call":
            continue
        if not startup.made(r.name):
            break
        r.startup = True


def _shown(played, mode):
    """The records of a run to show: those of its facility, with a line of
    the suite's code (every call after the start-up, without stacks), the
    facility's calls that were still waiting when their process ended (whose
    stack strace never records) in a process that showed a call, and the
    signals and ends of the processes that showed a call."""
    shown, started = [], set()
    for r in played.traced.records if played.traced else []:
        if r.kind == "call":
            facility = calls.Facility(r.program)
            if mode == "stacks":
                known = bool(r.made_by()) or bool(r.started) or (r.never_returned and r.pid in started)
            else:
                known = not r.startup
            if not known or not facility.shows(r.name, r.text()):
                continue
            started.add(r.pid)
        elif r.pid not in started:
            continue
        shown.append(r)
    return shown


def shown(played):
    """The records of a run that the text and the picture show, as read()
    marked them."""
    return [r for r in (played.traced.records if played.traced else []) if r.shown]


def transcript_json(stage):
    """The transcript's rows in causal order, each with the run whose
    terminal showed it and the seq of that run's record that finished it
    (show.record.rowlinks): null for the tour's own lines, the commands and
    exit statuses, and where none was recorded."""
    by_number = {p.number: p for p in stage.runs}
    out = []
    for order, item in enumerate(stage.transcript()):
        played = by_number.get(item.run)
        link = None
        if played is not None and item.row is not None and played.traced is not None \
                and item.row < len(played.traced.links):
            link = played.traced.links[item.row]
        out.append({"order": order, "side": item.side, "text": item.text, "time": item.time, "run": item.run,
                    "printed": item.row is not None, "record": link.seq if link is not None else None})
    return out


def scene_json(stage, mode, root=None):
    runs, recs = [], []
    for played in stage.runs:
        traced = played.traced
        runs.append({"number": played.number, "program": played.program, "terminal": played.side,
                     "command": played.command, "start": played.start, "end": played.end,
                     "status": played.status, "pid": traced.pid if traced else None,
                     "unlogged": traced.unlogged if traced else ""})
        for r in traced.records if traced else []:
            recs.append(dict(r.to_json(), made_by=r.made_by()))
    scene = {"scene": stage.scene.name, "title": stage.scene.title, "mode": mode,
             "note": stage.scene.trace_note, "skipped": stage.skipped, "stuck": stage.stuck,
             "runs": runs, "records": recs, "transcript": transcript_json(stage),
             "typed": [{"t": t, "terminal": side, "text": text, "ahead": t in stage.ahead}
                       for t, side, text in stage.typed]}
    # The source lines around each call's site, which the page shows when
    # an arrow is clicked.
    scene["sources"] = sources.around(scene, root)
    return scene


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
