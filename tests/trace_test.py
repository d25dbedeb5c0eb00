#!/usr/bin/python3
"""Tests of the trace (tools/trace.sh), run as a user runs it: programs
named on its command line, its output read line by line, and the records
it keeps of each scene (build/trace/SCENE.json) read as the page of
diagrams reads them.

    PYTHONPATH=$PWD SUITE_SOURCE_DIR=$PWD SUITE_BIN=build/x86_64/bin \
    SUITE_TRACE_LEFTOVERS=build/x86_64/tests/trace_leftovers \
        /usr/bin/python3 tests/trace_test.py TraceTest.test_console

from the checkout (in a room for the cases ipc and chat, which use the
fixed names): SUITE_SOURCE_DIR is the suite's source tree, SUITE_BIN a
build's bin/, SUITE_TRACE_LEFTOVERS the helper that lists the kernel
objects under the suite's fixed names (tests/trace_leftovers.cpp). One
test per case: a row of PROGRAMS_OF below (test_console, test_alarm,
test_ipc, test_chat, test_proc), or one of the cases at the end
(test_no_strace, test_calls_only, test_elsewhere); "-k proc" picks by
name. For each program of the row, the trace must show:
  - its facility's key calls, in order, in its first run, and those of the
    process it creates;
  - threads and processes apart, where it has more than one;
  - where the calls come with source lines (strace -k): a FILE:LINE for
    every call, each a line of that file that calls the C function that
    makes the call, and the C function named beside it one that makes it;
    or the C library's own calls at exit;
  - none of the start-up's calls (the loader, the C library's set-up);
  - records with a time, the process and thread, their roles, and the
    objects behind the descriptors;
and the trace must end with status 0, leaving no process, no file and no
kernel object behind."""

import functools
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

from show import notes  # the scenes' key notes, which the trace prints with each scene
from show.play.runner import SCENE_PATH  # the search path that every scene runs with
from show.record import escapes
from show.record.calls import base  # the names of the calls, as the trace names them
from show.scenes import SCENES
from show.play.procs import listening
from show_checks import ShowTest, main, processes_with, setting, source_dir, user_env

# The programs named to the trace, by case (a pair's partner comes along).
PROGRAMS_OF = {
    "console": "hdrview bit_toggle rev_words rot_check rt_chardev",
    "alarm": "bell_loop alarm_thread",
    "ipc": "guarded_writer plain_reader turn_entry queue_host",
    "chat": "chat_server",
    "proc": "duoline duolinev pipeps",
}

# The key calls of a program, in order, in the process that was started
# (its threads included): NAME, or NAME~TEXT for a call NAME whose line
# holds TEXT. Names as on x86_64.
KEY_CALLS = {
    "hdrview": "openat read close",
    "identview": "openat read close",
    "bit_toggle": "write read~5 write~00000000",
    "rev_words": "write read write write",
    "rt_chardev": "openat~/dev/myChar getpid sched_setscheduler clone gettid ioctl",
    "bell_loop": "write read clock_nanosleep write",
    "alarm_thread": "clone read clock_nanosleep write",
    "guarded_writer": "openat~/dev/shm/vaxo openat~/dev/shm/sem. ftruncate mmap~MAP_SHARED read close",
    "guarded_reader": "openat~/dev/shm/vaxo openat~/dev/shm/sem.vaxosem mmap~MAP_SHARED close unlink~/dev/shm/vaxo",
    "plain_writer": "openat~/dev/shm/vaxo ftruncate mmap~MAP_SHARED close",
    "plain_reader": "openat~/dev/shm/vaxo fstat mmap~MAP_SHARED close unlink~/dev/shm/vaxo",
    "turn_entry": "openat~/dev/shm/vaxo ftruncate mmap~MAP_SHARED read",
    "turn_answer": "openat~/dev/shm/vaxo mmap~MAP_SHARED read",
    "queue_host": "mq_open mq_timedsend mq_timedreceive mq_timedsend mq_unlink",
    "queue_chat": "mq_open mq_timedreceive mq_timedsend close",
    "chat_server": "socket setsockopt bind listen accept read write",
    "chat_client": "socket connect write read close",
    "duoline": "openat clone wait4 read write close",
    "duolinev": "openat vfork openat wait4 read write close",
    "pipeps": "pipe clone close dup2 execve",
}

# Without the right to real-time scheduling, rt_chardev is refused its
# switch and ends there: its key calls stop at the refusal, and it makes
# no second thread.
KEY_CALLS_WITHOUT_RT = {"rt_chardev": "openat~/dev/myChar getpid sched_setscheduler~EPERM"}


def rt_right():
    """True when this process may switch a program to SCHED_RR 87."""
    chrt = shutil.which("chrt")
    return chrt is not None and subprocess.run([chrt, "-r", "87", "true"], capture_output=True).returncode == 0


# The key calls of the process it creates, in order. (Not its exit_group:
# strace may find the child gone before it can show where that call came
# from.)
CHILD_CALLS = {
    "duoline": "getpid read write close",
    "duolinev": "getpid read write close",
    "pipeps": "close dup2 execve",
}

# What must stand apart: its threads (a thread id other than the process
# id) or its processes (two process ids); and the roles the records give
# them.
APART = {"alarm_thread": "thread", "rt_chardev": "thread", "duoline": "process", "duolinev": "process",
         "pipeps": "process"}
ROLES = {"alarm_thread": {"reader", "worker"}, "duoline": {"parent", "child"}, "duolinev": {"parent", "child"},
         "queue_host": {"tom"}, "queue_chat": {"jerry"}, "chat_server": {"server"}, "chat_client": {"client"}}

# The objects behind the descriptors that a program's records must name.
OBJECTS = {"pipeps": "<pipe:[", "chat_server": "<TCP:[", "guarded_writer": "</dev/shm/vaxo>",
           "duolinev": "/duolinev.text>", "queue_host": "</vaxo>"}

# The C library functions that may make each call: a cited line must call
# one of them, and the function named beside it must be one of them.
MAKERS = {
    "openat": "fopen open shm_open sem_open",
    "read": "read fgets fread getchar getc fgetc scanf fscanf fseek fseeko",
    "write": "write fwrite fputs puts printf fprintf putchar putc fputc fflush fclose perror sem_open",
    "lseek": "lseek fseek fseeko ftell ftello rewind fclose",
    "close": "close fclose sem_open mq_close",
    "fstat": "fstat fopen fgets fread getchar getc scanf printf puts fputs fwrite putchar fflush sem_open fseeko fseek",
    "ioctl": "ioctl isatty printf puts fputs fwrite putchar fflush",
    "mmap": "mmap sem_open pthread_create",
    "ftruncate": "ftruncate",
    "link": "sem_open link",
    "unlink": "sem_open shm_unlink sem_unlink unlink",
    "futex": "pthread_mutex_lock pthread_mutex_unlock pthread_cond_wait pthread_cond_signal sem_wait sem_post",
    "clock_nanosleep": "sleep nanosleep usleep clock_nanosleep",
    "clone": "fork pthread_create",
    "vfork": "vfork",
    "execve": "execlp execl execvp execv execve",
    "wait4": "wait waitpid wait4",
    "pipe": "pipe",
    "dup2": "dup2",
    "exit_group": "exit _exit",
    "getpid": "getpid",
    "gettid": "gettid syscall",
    "sched_setscheduler": "pthread_setschedparam sched_setscheduler",
    "mq_open": "mq_open",
    "mq_timedsend": "mq_send mq_timedsend",
    "mq_timedreceive": "mq_receive mq_timedreceive",
    "mq_getsetattr": "mq_getattr mq_setattr",
    "mq_unlink": "mq_unlink",
    "socket": "socket", "setsockopt": "setsockopt", "bind": "bind", "listen": "listen",
    "accept": "accept", "connect": "connect",
}

# The functions a source line may name where the compiler (or an inline
# function of a C library header) calls another: printf("...\n") is
# compiled as puts.
IN_PLACE_OF = {"puts": ("printf",), "putchar": ("printf",), "putc": ("putchar", "fputc"), "fputs": ("fprintf",),
               "fwrite": ("fprintf", "fputs"), "fputc": ("fprintf",)}

# Calls that belong to a process's start-up, never to a facility here.
STARTUP = set("brk mprotect munmap set_robust_list rseq set_tid_address arch_prctl prlimit64 getrandom "
              "access set_thread_area ugetrlimit".split())

# Where the compiler calls another function than the source names: the
# program, and what its calling column must say on some row.
IN_PLACE_SHOWN = {"rot_check": "printf (as puts)"}

# What fseeko's lseek and read in hdrview's block are: the note after it.
SEEK_NOTE = ("fseeko refills the stream's buffer where the new position lies outside it (and at its first "
             "seek): an lseek to the start of its 4096-byte block, then a read; within the buffer, only an lseek "
             "back to the buffer's end. SEEK_END asks fstat for the file's size first.")

# A directory of the PATH of the user who runs the trace, which no scene
# may search.
USERS_DIR = "/nonexistent/syslab-trace-test"

# Where ps lists the tracer's processes: the line that says so.
TRACER_NOTE = "ps lists the tracer too: under make trace each program runs under strace."


@functools.cache
def source_text(src, file):
    """The lines of the suite's source file named file, or None."""
    paths = [p for folder in ("elf", "bits", "strings", "alarm", "shm", "mq", "chat", "proc", "rt", "common")
             for p in Path(src, folder).glob(file)]
    return paths[0].read_text().split("\n") if len(paths) == 1 else None


# The scenes whose rows must each be linked to the call that printed them:
# a pair that takes turns, a pair over TCP, a single terminal.
ROWLINK_PROGRAMS = "queue_host chat_server bell_loop"


class TraceTest(ShowTest):
    @classmethod
    def setUpClass(cls):
        cls.src, cls.bin = source_dir(), setting("SUITE_BIN")
        cls.leftovers = setting("SUITE_TRACE_LEFTOVERS")

    # ---- the cases, one test each

    def test_console(self):
        self.case_table("console")

    def test_alarm(self):
        self.case_table("alarm")

    def test_ipc(self):
        self.case_table("ipc")

    def test_chat(self):
        self.case_table("chat")

    def test_proc(self):
        self.case_table("proc")

    def test_no_strace(self):
        self.case_no_strace()

    def test_calls_only(self):
        self.case_calls_only()

    def test_elsewhere(self):
        self.case_elsewhere()

    def test_rowlinks(self):
        self.case_rowlinks()

    def finish(self, out_text=""):
        if self.soft_failed and out_text:
            print("\nThe trace printed:\n" + out_text)

    # ---- running the trace as a user does

    def trace(self, args, tmp, env=None, script=None):
        e = dict(user_env(), TMPDIR=tmp)
        e.update(env or {})
        return subprocess.run([script or f"{self.src}/tools/trace.sh"] + args, capture_output=True, text=True, env=e)

    # ---- reading the output

    def blocks(self, text):
        """The blocks of calls: (program, side, rows); each row is (pid, tid,
        site, via, call text, lib), the columns found where the block's heading
        puts them. A call that does not fit its row stands on the lines below,
        indented past the process's id; where no call fits, the heading's "call
        = result" stands alone below it. via is what the calling column says:
        the function the source names, with the one the compiler called in its
        place after "as" (printf (as puts)); lib, a preloaded library that made
        the call in place of the C library's function ("(via LIB) " before the
        call)."""
        found, lines = [], text.split("\n")
        k = 0
        while k < len(lines):
            m = re.match(r"^  system calls of (\w+)(?:, terminal (\w))?:$", lines[k])
            if not m or k + 1 >= len(lines):
                k += 1
                continue
            head = lines[k + 1]
            rows = []
            cols = {name: head.find(name) for name in ("pid/tid", "made by", "calling", "call = result")}
            k += 2
            # Where the row has no room for it, the function called stands
            # before the call: "calling: call = result" below the heading.
            calling_below = cols["calling"] < 0 and k < len(lines) and lines[k].strip() == "calling: call = result"
            if cols["call = result"] < 0:
                if k >= len(lines) or lines[k].strip() not in ("call = result", "calling: call = result"):
                    self.soft_fail(f"{m.group(1)}: no column of the calls: {head!r}")
                k += 1
            at = cols["call = result"] if cols["call = result"] >= 0 else None
            while k < len(lines) and lines[k].startswith("    ") and lines[k].strip():
                line = lines[k]
                k += 1
                if not line[:cols["pid/tid"] + 1].strip():
                    # The call's next line.
                    if not rows:
                        self.soft_fail(f"{m.group(1)}: a line of a call before any row: {line!r}")
                        continue
                    glue = "" if rows[-1][4].endswith("|") or not rows[-1][4] else " "
                    rows[-1][4] += glue + line.strip()
                    continue
                who = line[cols["pid/tid"]:].split()[0]
                pid, _, tid = who.partition("/")
                tid = tid or pid
                call = line[at:] if at is not None else ""
                if calling_below:
                    site, via = line[cols["made by"]:].strip(), None
                elif cols["made by"] >= 0:
                    site = line[cols["made by"]:cols["calling"]].strip()
                    via = line[cols["calling"]:at].strip()
                    if call and line[at - 2:at] != "  ":
                        self.soft_fail(f"{m.group(1)}: the call does not stand in its column: {line!r}")
                else:
                    site, via = "", ""
                rows.append([pid, tid, site, via, call])
            for row in rows:
                if row[3] is None:
                    called = re.match(r"^(\w+(?: \(as \w+\))?): (.*)$", row[4])
                    row[3:5] = [called.group(1), called.group(2)] if called else ["", row[4]]
                started = re.match(r"^\((\w+)\) (.*)$", row[4])
                if started and not row[2]:
                    row[2], row[4] = f"({started.group(1)})", started.group(2)
                lib = re.match(r"^\(via ([^)]*)\) (.*)$", row[4])
                row[4:] = [lib.group(2), lib.group(1)] if lib else [row[4], ""]
            found.append((m.group(1), m.group(2) or "", [tuple(r) for r in rows]))
        return found

    @staticmethod
    def name_of(call):
        call = re.sub(r"^<\.\.\. resumed> ", "", call)
        m = re.match(r"^(\w+)\(", call)
        return m.group(1) if m else None

    def source_line(self, file, line):
        """The line of the suite's source file named file, or None."""
        text = source_text(self.src, file)
        return text[line - 1] if text is not None and 0 < line <= len(text) else None

    def check_calls(self, out, with_sites, programs=None):
        found = self.blocks(out)
        seen = {program for program, _, _ in found}
        first = {}
        for program, side, rows in found:
            first.setdefault(program, rows)
        for program in programs or PROGRAMS_OF[self.case].split():
            if program not in seen:
                self.soft_fail(f"{program}: no system calls shown")
        may_rt = rt_right()
        for program, rows in first.items():
            calls = [r for r in rows if self.name_of(r[4])]
            if program not in KEY_CALLS or not calls:
                if program in KEY_CALLS:
                    self.soft_fail(f"{program}: no call shown")
                continue
            main = calls[0][0]
            key_calls = KEY_CALLS[program]
            if program in KEY_CALLS_WITHOUT_RT and not may_rt:
                print(f"SKIP: {program}'s second thread and its ioctl: no right to real-time scheduling here "
                      "(root, CAP_SYS_NICE or an RLIMIT_RTPRIO of 87); its refusal is checked instead", flush=True)
                key_calls = KEY_CALLS_WITHOUT_RT[program]
                if not re.search(r"^setschedparam at rt_chardev\.cpp: \d+: Operation not permitted$", out, re.M):
                    self.soft_fail(f"{program}: the refusal of real-time scheduling is not shown")
            for whose, want in (("started", key_calls), ("child", CHILD_CALLS.get(program, ""))):
                want, k = want.split(), 0
                for pid, _, _, _, call, _ in calls:
                    if (pid == main) != (whose == "started") or k >= len(want):
                        continue
                    name, _, text = want[k].partition("~")
                    if base(self.name_of(call)) == name and text in call:
                        k += 1
                if k != len(want):
                    self.soft_fail(f'{program}: key calls of the {whose} process "{" ".join(want)}" not shown in order; '
                         f'found up to "{" ".join(want[:k])}"')
            if APART.get(program) == "thread" and (may_rt or program not in KEY_CALLS_WITHOUT_RT) and \
                    not any(pid != tid for pid, tid, *_ in calls):
                self.soft_fail(f"{program}: no call of a second thread (pid/tid with tid other than pid)")
            if APART.get(program) == "process" and len({pid for pid, *_ in calls}) < 2:
                self.soft_fail(f"{program}: the calls of only one process")
        for program, _, rows in found:
            for pid, tid, site, via, call, lib in rows:
                name = self.name_of(call)
                if not name:
                    continue
                b = base(name)
                if b in STARTUP:
                    self.soft_fail(f"{program}: a start-up call: {call}")
                if any(s in call for s in ("ld.so", "libc.so", "locale")):
                    self.soft_fail(f"{program}: a call of the loader: {call}")
                if site in ("(ps)", "(grep)"):
                    continue
                if not with_sites:
                    if site:
                        self.soft_fail(f"{program}: a source line where none can be: {site} {call}")
                    continue
                self.check_site(program, b, site, via, call, lib)

    def check_site(self, program, b, site, via, call, lib):
        if not site:
            self.soft_fail(f"{program}: no source line for {call}")
            return
        if site == "(the C library, at exit)":
            if b not in ("write", "lseek", "close", "exit_group"):
                self.soft_fail(f"{program}: {b} at exit: {call}")
            if via != "exit":
                self.soft_fail(f"{program}: {via or '(nothing)'} named as the C function that made {b} at exit: {call}")
            return
        if site == "(its stack was not recorded)":
            # strace records a call's stack as it returns: only a process's
            # last call, or a call still waiting when its process ended, may
            # lack it.
            waiting = call.endswith("<unfinished ...>") or call.endswith("never returned: the process ended")
            if b != "exit_group" and not waiting:
                self.soft_fail(f"{program}: {b} shown without its stack: {call}")
            return
        m = re.match(r"^(\S+):(\d+) (\S+)$", site)
        if not m:
            self.soft_fail(f"{program}: {site} is not FILE:LINE FUNCTION")
            return
        code = self.source_line(m.group(1), int(m.group(2)))
        if code is None:
            self.soft_fail(f"{program}: {m.group(1)}:{m.group(2)} is not a line of one file of the suite")
            return
        functions = MAKERS.get(b, "").split()
        if lib:
            # A call made by a preloaded library (the tests' stand-in for a
            # device): the line calls a function that the library replaces.
            path = next(Path(self.bin).parent.rglob(lib), None)
            nm = subprocess.run(["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True).stdout if path else ""
            functions = [w[2] for w in (l.split() for l in nm.splitlines()) if len(w) == 3 and w[1] == "T"]
        if not any(self.calls_in(f, code) for f in functions):
            self.soft_fail(f'{program}: {m.group(1)}:{m.group(2)} does not call what makes {b}: "{code.strip()}" for {call}')
        # The function the source names there; where the compiler called
        # another in its place, that one after "as": the line names the first,
        # and the second makes the call.
        named, made = re.match(r"^(\S*)(?: \(as (\S+)\))?$", via).groups() if via else ("", None)
        made = made or named
        if not lib and made not in MAKERS.get(b, "").split():
            self.soft_fail(f"{program}: {via or '(nothing)'} named as the C function that made {b}: {call}")
        if named and named != made and not self.calls_in(named, code):
            self.soft_fail(f'{program}: {via}, but {m.group(1)}:{m.group(2)} does not call {named}: "{code.strip()}"')
        if named == made and named and not lib and not self.calls_in(named, code) and \
                any(self.calls_in(f, code) for f in IN_PLACE_OF.get(named, ())):
            self.soft_fail(f'{program}: {named} made {b} at {m.group(1)}:{m.group(2)}, which calls another: "{code.strip()}"')

    @staticmethod
    def calls_in(function, code):
        return re.search(rf"(^|[^A-Za-z0-9_]){re.escape(function)}\s*\(", code) is not None

    # ---- what the trace's text shows a learner

    def check_width(self, out):
        """No line wider than 80 columns, but one that is a single token that
        cannot be broken (a long path)."""
        for line in out.split("\n"):
            if len(line) > 80 and len(line.split()) > 1:
                self.soft_fail(f"a line of {len(line)} columns: {line!r}")

    @staticmethod
    def data_length(body):
        """The bytes of a string as strace escapes them."""
        return len(escapes.pieces(body))

    def check_text(self, out, mode):
        found = self.blocks(out)
        words = " ".join(out.split())
        if "\\0" * 12 in out:
            self.soft_fail("a run of NUL bytes shown one by one")
        for program, _, rows in found:
            for pid, tid, site, via, call, lib in rows:
                name = self.name_of(call)
                # ioctl's request as the number the program passed: rt_chardev's
                # thread id, never a terminal's request that strace decoded.
                if name == "ioctl" and program == "rt_chardev":
                    m = re.match(r"^ioctl\(-?\d+(?:<[^>]*>)?, (\d+), 3\) = ", call)
                    if not m or m.group(1) != tid:
                        self.soft_fail(f"rt_chardev: the ioctl of thread {tid} does not show its id as the request: {call}")
                # A block of the chat: its line, then its zero bytes counted.
                if program in ("chat_server", "chat_client") and name in ("read", "write") and "TCP:" in call \
                        and call.endswith(" = 100"):
                    m = re.search(r', "((?:[^"\\]|\\.)*)" \+ (\d+) NUL bytes, 100\) = 100$', call)
                    if not m or self.data_length(m.group(1)) + int(m.group(2)) != 100:
                        self.soft_fail(f"{program}: a 100-byte block not shown as its line and its NUL bytes counted: {call}")
        if mode != "stacks":
            return
        for program, want in IN_PLACE_SHOWN.items():
            if any(p == program for p, _, _ in found) and \
                    not any(via == want for p, _, rows in found if p == program for *_, via, _, _ in rows):
                self.soft_fail(f"{program}: no call shown as made by {want}")
        for program, _, rows in found:
            if program != "hdrview":
                continue
            made = {self.name_of(call) for *_, via, call, _ in rows if via == "fseeko"}
            if not {"lseek", "read"} <= made:
                self.soft_fail(f"hdrview: fseeko's lseek and read not shown: {sorted(n for n in made if n)}")
            if " ".join(SEEK_NOTE.split()) not in words:
                self.soft_fail("hdrview: nothing says why fseeko seeks and reads")

    def check_notes(self, out):
        """Each traced scene's key notes (show/notes.tsv) stand in its text."""
        words = " ".join(out.split())
        for scene in SCENES:
            if " ".join(scene.title.split()) not in words:
                continue
            for note in notes.NOTES:
                if note.scene == scene.name and " ".join(note.shown().split()) not in words:
                    self.soft_fail(f"{scene.name}: the note of {note.place} is not in the trace: {note.text!r}")

    def check_search_path(self, out):
        """pipeps's execlp, and so its child's, tries the directories of the
        scenes' PATH one by one until one holds the program; never one of
        the PATH of the user who runs the trace."""
        dirs = SCENE_PATH.split(":")
        for program, _, rows in self.blocks(out):
            if program != "pipeps":
                continue
            tried = {}
            for pid, _, _, _, call, _ in rows:
                m = re.match(r'^execve\("([^"]+)"', call)
                if m:
                    tried.setdefault(pid, []).append(m.group(1))
            if len(tried) != 2:
                self.soft_fail(f"pipeps: the programs of {len(tried)} processes started, not 2: {tried}")
            for paths in tried.values():
                places = [os.path.dirname(p) for p in paths]
                if places != dirs[:len(places)] or len({os.path.basename(p) for p in paths}) != 1:
                    self.soft_fail(f"pipeps: execlp tried {paths}, not the directories of {SCENE_PATH} in turn")

    def check_reopen(self, out, mode):
        """After vfork, duolinev's child closes the file's descriptor in its
        own table alone: the parent's stays open, and the parent's reopen
        gets the next one. Its page and its scene's words say so, with the
        numbers of a native run."""
        for program, _, rows in self.blocks(out):
            if program != "duolinev":
                continue
            opened = [(pid, int(m.group(1))) for pid, _, _, _, call, _ in rows
                      for m in [re.search(r'openat\(.*"duolinev\.text".*\) = (\d+)', call)] if m]
            closed = [(pid, int(m.group(1))) for pid, _, _, _, call, _ in rows
                      for m in [re.match(r"^close\((\d+)", call)] if m]
            if len(opened) != 2 or opened[0][0] != opened[1][0]:
                self.soft_fail(f"duolinev: not two opens of duolinev.text by the parent: {opened}")
                return
            parent, first, again = opened[0][0], opened[0][1], opened[1][1]
            if (not any(pid != parent and fd == first for pid, fd in closed)
                    or any(pid == parent and fd == first for pid, fd in closed)):
                self.soft_fail(f"duolinev: descriptor {first} not closed by the child alone: {closed}")
            if again != first + 1:
                self.soft_fail(f"duolinev: the parent's reopen got descriptor {again}, not {first + 1}")
            if mode == "emulator":
                # The emulator holds a descriptor of its own: the numbers are one up.
                return
            page = " ".join(Path(self.src, "man", "duolinev.1").read_text().split())
            words = " ".join(out[out.index("duolinev: after vfork"):out.index("system calls of duolinev")].split())
            for said, text in (("duolinev(1)", page), ("the scene's words", words)):
                if "in the child alone" not in text or not re.search(
                        rf"\b{again}\b[^.]*\b{first}\b|\b{first}\b[^.]*\b{again}\b", text):
                    self.soft_fail(f"duolinev: {said} does not say that the child closes descriptor {first} "
                                   f"alone, so that the parent's reopen gets {again}")
            return

    def check_tracer_note(self, out, mode):
        """pipeps's ps lists the tracer's own processes: one line says so
        where the strace's command line shows, none where it does not."""
        shown = re.search(r"/strace -", out) is not None
        said = TRACER_NOTE in out
        if mode != "emulator" and "pipeps" in out and not shown:
            self.soft_fail("pipeps: ps does not list strace, which runs every program")
        if shown != said:
            self.soft_fail(f"ps {'lists' if shown else 'does not list'} strace, yet the trace "
                 f"{'does not say so' if shown else 'says it does'}")

    def check_records(self, out_dir, mode):
        """The records of each scene, as the page of diagrams reads them."""
        for path in sorted(Path(out_dir).glob("*.json")):
            data = json.loads(path.read_text())
            records = [r for r in data["records"] if r["kind"] == "call"]
            if not records and not all(r["unlogged"] for r in data["runs"]):
                self.soft_fail(f"{path.name}: no records")
            for r in records:
                if mode != "emulator" and not isinstance(r["t"], float):
                    self.soft_fail(f"{path.name}: a record without its time: {r['call']}")
                if not isinstance(r["pid"], int) or not isinstance(r["tid"], int):
                    self.soft_fail(f"{path.name}: a record without its process and thread: {r['call']}")
            for program, roles in ROLES.items():
                mine = {r["role"] for r in records if r["program"] == program}
                if mine and not roles <= mine:
                    self.soft_fail(f"{path.name}: the roles of {program} are {sorted(mine)}, not {sorted(roles)}")
            for program, text in OBJECTS.items():
                mine = [r for r in records if r["program"] == program]
                if mine and mode != "emulator" and not any(text in r["call"] + r["result"] for r in mine):
                    self.soft_fail(f"{path.name}: no descriptor of {program} names its object {text}")
            if data["scene"] == "pipeps" and mode != "emulator":
                for started in ("ps", "grep"):
                    shown = [r for r in records if r["program"] == started and r["shown"]]
                    if not any(r["base"] != "execve" for r in shown):
                        self.soft_fail(f"pipeps.json: no call of {started}, which pipeps starts, past its start")
                    # Its start is pipeps's execlp; what it does then is its own.
                    if any(r["site"] for r in shown if r["base"] != "execve"):
                        self.soft_fail(f"pipeps.json: a source line for a call of {started}")

    def run_case(self, args, env=None, script=None):
        work = tempfile.mkdtemp(prefix="syslab-trace-test.")
        tmp, out_dir = f"{work}/tmp", f"{work}/out"
        os.mkdir(tmp)
        try:
            objects_before = subprocess.run([self.leftovers], capture_output=True, text=True).stdout
            listened_before = listening(6440)
            r = self.trace(["--bin", self.bin, "--out", out_dir] + args, tmp, env, script)
            if r.returncode != 0:
                self.soft_fail(f"the trace ended with status {r.returncode}: {r.stderr.strip()}")
            self.check_width(r.stdout)
            left = processes_with(tmp)
            if left:
                self.soft_fail("processes left behind: " + "; ".join(
                    Path(f"/proc/{p}/cmdline").read_text().replace("\0", " ") for p in left if Path(f"/proc/{p}").exists()))
            if os.listdir(tmp):
                self.soft_fail(f"files left behind in TMPDIR: {os.listdir(tmp)}")
            if self.case == "ipc":
                after = subprocess.run([self.leftovers], capture_output=True, text=True).stdout
                new = set(after.split("\n")) - set(objects_before.split("\n"))
                if new:
                    self.soft_fail(f"kernel objects left behind: {sorted(new)}")
            if self.case == "chat" and not listened_before and listening(6440):
                self.soft_fail("something still listens on port 6440")
            return r, out_dir
        finally:
            shutil.rmtree(f"{work}/tmp", ignore_errors=True)
            # The records stay for the checks, up to the test's end.
            self.addCleanup(shutil.rmtree, work, ignore_errors=True)

    @staticmethod
    def mode_of(out):
        """How the calls were recorded, as the trace's first paragraph says."""
        first = " ".join(out.split("\n\n")[0].split())
        if "the line of the suite's source" in first:
            return "stacks"
        if "own log of system calls" in first:
            return "emulator"
        return "calls"

    # ---- the cases

    def case_table(self, case):
        self.case = case
        # A user's PATH of their own: the scenes run with theirs all the same.
        r, out_dir = self.run_case(PROGRAMS_OF[case].split(), env={"PATH": f"{USERS_DIR}:{os.environ['PATH']}"})
        mode = self.mode_of(r.stdout)
        self.check_calls(r.stdout, mode == "stacks")
        self.check_text(r.stdout, mode)
        self.check_tracer_note(r.stdout, mode)
        self.check_records(out_dir, mode)
        self.check_notes(r.stdout)
        self.check_search_path(r.stdout)
        self.check_reopen(r.stdout, mode)
        n = sum(len(rows) for _, _, rows in self.blocks(r.stdout))
        if not self.soft_failed:
            print(f"{case}: passed ({len(self.blocks(r.stdout))} runs, {n} lines, {mode})")
        self.finish(r.stdout)

    def case_rowlinks(self):
        """Each transcript row linked to the call that printed it (SCENE.json's
        transcript), with the text the same as without the links."""
        self.case = "rowlinks"
        r, out_dir = self.run_case(ROWLINK_PROGRAMS.split())
        mode = self.mode_of(r.stdout)
        self.check_calls(r.stdout, mode == "stacks", ROWLINK_PROGRAMS.split())
        self.check_records(out_dir, mode)
        self.check_rowlinks(out_dir, mode)
        if not self.soft_failed:
            print(f"rowlinks: passed ({mode})")
        self.finish(r.stdout)

    def check_rowlinks(self, out_dir, mode):
        """Each row a program printed is linked to a write to its terminal by a
        process of its run (or, where the row ends with a line typed, to the
        read that took it), whose bytes hold the row's end; the links of one
        run follow the order of its writes; the tour's own rows (commands,
        exit statuses) and rows of a key alone are not linked, nor may be a
        line typed ahead of the read that took it. Without times (the
        emulator) nothing is linked."""
        fail = self.soft_fail
        scenes = {json.loads(p.read_text())["scene"]: json.loads(p.read_text()) for p in Path(out_dir).glob("*.json")}
        for name in ("queue", "chat", "bell_loop"):
            data = scenes.get(name)
            if data is None:
                fail(f"{name}.json: not written")
                continue
            recs = {(r["run"], r["seq"]): r for r in data["records"]}
            runs = {r["number"]: r for r in data["runs"]}
            last = {}
            for row in data["transcript"]:
                where = f"{name}.json: row {row['order']} {row['text']!r}"
                if not row["printed"]:
                    if row["record"] is not None:
                        fail(f"{where}: a row of the tour's own linked to a record")
                    continue
                if mode == "emulator":
                    if row["record"] is not None:
                        fail(f"{where}: linked without times")
                    continue
                # A key alone, or a line typed ahead of the program's read: the
                # terminal's echo, no call of the program.
                ahead = row["text"] in [t["text"] for t in data["typed"] if t["terminal"] == row["side"]]
                if row["text"] in ("^C", "^D") or (ahead and row["record"] is None):
                    continue
                r = recs.get((row["run"], row["record"]))
                if r is None:
                    fail(f"{where}: not linked to a record of its run")
                    continue
                run = runs[row["run"]]
                if r["program"] != run["program"] and not r["started"]:
                    fail(f"{where}: linked to a call of another program: {r['call']}")
                typed = r["base"] == "read"
                if r["base"] not in ("read", "write") or not r["parts"]["fds"] \
                        or not r["parts"]["fds"][0][1].startswith("/dev/pts/") \
                        or (typed and r["parts"]["fds"][0][0] != 0):
                    fail(f"{where}: linked to no write to its terminal nor read of a typed line: {r['call']}")
                    continue
                body, cut = r["parts"]["strings"][0] if r["parts"]["strings"] else ("", True)
                if not cut:
                    lines = escapes.unescape(body).decode(errors="replace").split("\n")[:-1]
                    if not any(row["text"].endswith(line) for line in lines):
                        fail(f"{where}: its end is not in the bytes of {r['call']}")
                if row["run"] in last and r["seq"] < last[row["run"]]:
                    fail(f"{where}: linked to a call before the previous row's")
                last[row["run"]] = r["seq"]

    def case_calls_only(self):
        """Without stacks (as for an i386 build run natively): the same calls,
        no source lines, no start-up, and one line that says why."""
        self.case = "proc"
        r, out_dir = self.run_case(["--calls-only"] + PROGRAMS_OF["proc"].split())
        first = " ".join(r.stdout.split("\n\n")[0].split())
        if "The calls come without source lines" not in first:
            self.soft_fail(f"nothing says why there are no source lines: {first!r}")
        self.check_calls(r.stdout, False)
        self.check_text(r.stdout, "calls")
        self.check_tracer_note(r.stdout, "calls")
        self.check_records(out_dir, "calls")
        self.finish(r.stdout)

    def case_elsewhere(self):
        """The trace of another clone (its show layer elsewhere) finds the
        programs' sources from their debug information; programs without it
        stop the trace with a clear message, never an empty trace."""
        self.case = "proc"
        clone = tempfile.mkdtemp(prefix="syslab-trace-clone.")
        try:
            shutil.copytree(f"{self.src}/show", f"{clone}/show", ignore=shutil.ignore_patterns("__pycache__"))
            for data in ("programs.ini", "names.ini"):
                shutil.copy(f"{self.src}/{data}", f"{clone}/{data}")
            os.mkdir(f"{clone}/tools")
            for script in ("trace.sh", "show.sh", "room.sh"):
                shutil.copy(f"{self.src}/tools/{script}", f"{clone}/tools/{script}")
            r, _ = self.run_case(["duolinev"], script=f"{clone}/tools/trace.sh")
            self.check_calls(r.stdout, self.mode_of(r.stdout) == "stacks", ["duolinev"])
            os.mkdir(f"{clone}/bin")
            for p in Path(self.bin).iterdir():
                if p.is_file() and os.access(p, os.X_OK):
                    subprocess.run(["objcopy", "--strip-debug", str(p), f"{clone}/bin/{p.name}"], check=True)
            tmp = tempfile.mkdtemp(prefix="syslab-trace-test.")
            stripped = self.trace(["--bin", f"{clone}/bin", "--out", f"{tmp}/out", "duolinev"], tmp)
            shutil.rmtree(tmp)
            if self.mode_of(r.stdout) == "stacks":
                want = f"trace: {clone}/bin/hdrview carries no debug information: build it with the presets (RelWithDebInfo)\n"
                if (stripped.returncode, stripped.stdout, stripped.stderr) != (1, "", want):
                    self.soft_fail(f"programs without debug information: status {stripped.returncode}, "
                                   f"printed {stripped.stdout[:300]!r}, said {stripped.stderr!r}")
        finally:
            shutil.rmtree(clone)
        self.finish(r.stdout)

    def case_no_strace(self):
        """Without strace on the search path: a clear message, status 1,
        nothing printed, nothing left."""
        work = tempfile.mkdtemp(prefix="syslab-trace-test.")
        try:
            os.mkdir(f"{work}/path")
            os.mkdir(f"{work}/tmp")
            for p in Path("/usr/bin").iterdir():
                if p.name != "strace" and not p.is_dir():
                    os.symlink(p, f"{work}/path/{p.name}")
            r = self.trace(["--bin", self.bin, "--out", f"{work}/out", "hdrview"], f"{work}/tmp", {"PATH": f"{work}/path"})
            want = "trace: strace is not installed: run tools/setup.sh as root (it installs the Debian package strace)\n"
            if r.returncode != 1:
                self.soft_fail(f"status {r.returncode} without strace, expected 1")
            if r.stderr != want:
                self.soft_fail(f"without strace it said: {r.stderr!r}")
            if r.stdout:
                self.soft_fail(f"without strace it printed: {r.stdout[:300]!r}")
            if os.listdir(f"{work}/tmp"):
                self.soft_fail(f"left behind: {os.listdir(work + '/tmp')}")
        finally:
            shutil.rmtree(work)
        if not self.soft_failed:
            print("no-strace: passed")
        self.finish()


if __name__ == "__main__":
    main()
