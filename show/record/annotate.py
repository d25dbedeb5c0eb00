"""The records of one run made readable, as they come: each record's
process, program and role, the calls whose arguments are shown as the
numbers the program passed, the source line that made each call (strace's
stacks, show.record.sites), the calls of the start-up (without stacks),
the files behind the emulator's bare descriptors, and whether the text
and the picture show it.

An Annotator takes a run's records in batches, in the order strace wrote
them (the trace gives it a whole log at once; the live page what each
log gained since its last drawing), and carries what it learnt from one
batch to the next: each record is annotated once. A record still under
way (the live page's, show.record.records.StraceParser.snapshot) is
annotated with its batch and not kept: its finished form comes later."""

import re
import termios
from pathlib import Path

from show import programs, syscalls
from show.record import calls, records, sites

# The calls that make a process or a thread (the table's column event).
_MAKERS = syscalls.names(event="make")


def _child(r):
    """The process or thread a call that makes one made (None: none, or
    not known yet)."""
    if r.kind != "call" or calls.base(r.name) not in _MAKERS:
        return None
    value = r.result.split("<")[0]
    return int(value) if value.isdigit() else None


class Annotator:
    """The records of one run (its number, side and program), annotated a
    batch at a time; mode: stacks, calls or emulator; program_path and
    root: where the program and the suite's sources are (stacks only)."""

    def __init__(self, number, side, program, mode, program_path=None, root=None):
        self.number, self.side, self.program = number, side, program
        self.mode = mode
        self.program_path, self.root = program_path, root
        known = programs.BY_NAME.get(program)
        self.process_roles = known.processes if known else ()
        self.thread_roles = known.threads if known else ()
        self.main = None          # the run's own process
        self.group = {}           # tid: its process, as the calls that made them say
        self.children = []        # processes in the order they were made
        self.threads = {}         # pid: its threads in the order they first showed
        self.program_of = {}      # pid: the program it runs
        self.started = set()      # the processes whose own program has started
        self.files = {}           # (pid, fd): its file, as strace -yy names it (raw calls)
        self.emulated = {}        # (pid, fd): its file, from the calls that made it (the emulator)
        self.clones = {}          # tid: its calls that made a thread or process, still without a line
        self.lines = {}           # (tid, name): the calls it made with a line, latest last
        self.startup = records.Startup()
        self.startup_main = None  # the thread whose start-up is looked for (without stacks)
        self.showing = set()      # the processes that showed a call

    # ---- the whole

    def add(self, found):
        """Annotates a batch of records (in the order of their lines) and
        gives it back."""
        if not found:
            return found
        self._annotate(found)
        self._plain_raw(found)
        if self.mode == "stacks":
            stacked = [r for r in found if r.frames]
            if stacked:
                sites.place(stacked, self.program_path, self.root)
            self._fix_sites(found)
        elif self.mode == "calls":
            self._drop_startup(found)
        else:
            self._decorate(found)
        for r in found:
            r.shown = self._shows(r)
        return found

    # ---- processes, programs and roles

    def _annotate(self, found):
        if self.main is None:
            self.main = found[0].tid if found[0].pid is None else found[0].pid
            self.program_of[self.main] = self.program
        # Which process each thread belongs to, from the calls that made
        # them: those of the batch first, since a new thread's first calls
        # may be written before the call that made it returns.
        for r in found:
            child = _child(r)
            if child is None or r.under_way:
                continue
            parent = r.pid if r.pid is not None else self.group.get(r.tid, r.tid)
            self._made(child, parent, "CLONE_THREAD" in r.call)
        making = [r for r in found if r.under_way and r.kind == "call" and calls.base(r.name) in _MAKERS]
        for r in found:
            r.run, r.terminal = self.number, self.side
            if r.pid is None:
                if r.tid not in self.group and r.tid != self.main and making:
                    # A thread or process that a call still under way is
                    # making (vfork's child runs before vfork returns).
                    maker = making[0]
                    self._made(r.tid, maker.pid if maker.pid is not None else self.group.get(maker.tid, maker.tid),
                               "CLONE_THREAD" in maker.call)
                r.pid = self.group.get(r.tid, r.tid)
            self.program_of.setdefault(r.pid, self.program)
            # The run's process starts its program with its first execve; any
            # later one, and any of a child, runs another program (ps, grep).
            if r.kind == "call" and calls.base(r.name) == "execve" and r.result.startswith("0"):
                m = re.match(r'execve\("([^"]*)"', r.call)
                if m and (r.pid != self.main or self.main in self.started):
                    self.program_of[r.pid] = Path(m.group(1)).name
                    r.program = self.program_of[r.pid]
                self.started.add(r.pid)
            if not r.program:
                r.program = self.program_of[r.pid]
            if r.program != self.program:
                r.started = r.program
            tids = self.threads.setdefault(r.pid, [])
            if r.tid not in tids:
                tids.append(r.tid)
            r.role = self._role(r, tids)

    def _made(self, child, parent, thread):
        if child in self.group:
            return
        if thread:
            self.group[child] = parent
        else:
            self.group[child] = child
            self.children.append(child)

    def _role(self, r, tids):
        if r.program != self.program:
            return ""
        main = self.main
        if r.pid != main or r.tid == r.pid:
            k = 0 if r.pid == main else 1 + self.children.index(r.pid) if r.pid in self.children else -1
            role = self.process_roles[k] if 0 <= k < len(self.process_roles) else ""
            if self.thread_roles and r.pid == main:
                role = self.thread_roles[0]
            return role
        k = tids.index(r.tid)
        return self.thread_roles[k] if k < len(self.thread_roles) else f"thread {k + 1}"

    # ---- arguments

    def _plain_raw(self, found):
        """The calls whose arguments are asked raw, with each as the decimal
        number the program passed (strace and the emulator alike), and a
        descriptor followed by its file where an earlier call of its process
        named it."""
        files = self.files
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

    # ---- source lines

    def _fix_sites(self, found):
        """The calls whose stack strace records without a frame of the
        suite's own, yet made by it: the unwinder stops inside clone3 (its
        stack is new), so a clone takes the line of its thread's next call,
        which is in the same pthread_create or fork; strace now and then
        records a process's last call without its stack (a vfork child's
        exit, as its parent resumes); and the C library's own calls at
        exit(). A call still waiting when its process ended has none either:
        strace writes a call's stack as it returns. Its line is known where
        the same thread made the same call before, with the same arguments
        as far as the waiting one shows them (a loop's wait again), from a
        line; else its stack is said not recorded. A program that the run
        started (ps, grep) is not the suite's: its calls have no line."""
        for r in found:
            if r.site and r.tid in self.clones:
                for clone in self.clones.pop(r.tid):
                    clone.site, clone.via, clone.called = r.site, r.via, r.called
            if r.kind == "call" and r.site and not r.under_way:
                self.lines.setdefault((r.tid, r.name), []).append(r)
            if r.kind != "call" or r.site or r.program != self.program:
                continue
            b = calls.base(r.name)
            if b == "clone" and not r.under_way:
                self.clones.setdefault(r.tid, []).append(r)
            if r.at_exit:
                # main has returned: exit(), whose frame the stack shows,
                # flushes and closes the streams.
                r.via = "exit"
            elif not r.frames and r.never_returned:
                before = self._same_call(r)
                if before is not None:
                    r.site, r.via, r.called = before.site, before.via, before.called
                else:
                    r.stack_lost = True
            elif not r.frames and b == "exit_group":
                r.stack_lost = True

    def _same_call(self, r):
        """The latest call of r's thread made from a line with the same
        arguments as far as r, still waiting, shows them (None: none)."""
        shown = (r.pre or r.call).rstrip(", ")
        for before in reversed(self.lines.get((r.tid, r.name), [])):
            if before.call.startswith(shown):
                return before
        return None

    def _drop_startup(self, found):
        """Without stacks: the start-up of the program's main thread (the
        loader, the C library's set-up before main) is left out
        (records.Startup says where it ends)."""
        if self.startup_main is None:
            self.startup_main = found[0].tid
        for r in found:
            if self.startup.over:
                return
            if r.tid != self.startup_main or r.kind != "call":
                continue
            if not self.startup.made(r.name):
                return
            r.startup = True

    def _decorate(self, found):
        """The emulator's log shows descriptors as bare numbers: each first
        argument that is one is followed by its file, as strace -yy shows
        it, from the calls that made it (the facility's expressions look
        for it)."""
        files = self.emulated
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

    # ---- what is shown

    def _shows(self, r):
        """Whether the text and the picture show a record: a call of the
        facility with a line of the suite's code (every call after the
        start-up, without stacks), a call of the facility still waiting
        when its process ended, or still under way, in a process that
        showed a call (strace writes no stack for it), and the signals and
        ends of the processes that showed a call."""
        if r.kind != "call":
            return r.pid in self.showing
        if self.mode == "stacks":
            waiting = r.never_returned or r.under_way
            known = bool(r.made_by()) or bool(r.started) or (waiting and r.pid in self.showing)
        else:
            known = not r.startup
        if not known or not calls.Facility(r.program).shows(r.name, r.text()):
            return False
        if not r.under_way:
            self.showing.add(r.pid)
        return True


def _plain(text):
    """Each hexadecimal argument as a decimal number, a 32-bit one with its
    sign (strace's raw 0xffffffff: the descriptor -1)."""
    def dec(m):
        v = int(m.group(1), 16)
        if len(m.group(1)) == 8 and v >= 2 ** 31:
            v -= 2 ** 32
        return str(v)
    return re.sub(r"(?<=[(, ])0x([0-9a-fA-F]+)(?=[,)])", dec, text)
