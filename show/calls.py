"""The system calls that carry each program's facility: what the trace
shows of each program, and what it asks strace to record.

A call is named as x86_64 names it. The i386 forms, the emulator's names
and the C library's other ways of making it count as the same call
(ALIASES). NAME~REGEX keeps only the calls of that name whose line matches
the regular expression, each descriptor in the line followed by its file
in angle brackets, as strace -yy shows it: 3</dev/shm/vaxo>,
0<pipe:[4711]>, 4<TCP:[127.0.0.1:6440->127.0.0.1:41234]>. raw:NAME shows
the arguments of NAME as the numbers the program passed: strace is asked
for them undecoded (-e raw=NAME), which would otherwise read them as it
knows them (a thread id passed as an ioctl request would show as a
terminal's request).

Where a program's facility is the console (bits/, strings/), its calls
are those of the console: the reads of standard input, the writes to
standard output and error, the C library's look at what they are (fstat,
and ioctl TCGETS on a terminal) and its seek back on standard input at
the end. Elsewhere the console's calls are left out, but for the lines
that a user types and the program shows where they are the point."""

import re

# The console, where it is the facility.
_CONSOLE = r"read~^read\(0[^0-9] write~^write\([12][^0-9] fstat~\([012][^0-9] ioctl~TCGETS lseek~\(0[^0-9]"

TABLE = {
    # The file: not the terminal, which perror() duplicates and closes.
    "hdrview": r"openat read~^read\([0-9]+</(?!dev/pts/)[^<>]*> fstat~^\w+\([0-9]+</(?!dev/pts/) lseek close~^close\([0-9]+</(?!dev/pts/)[^<>]*>\)",
    "identview": r"openat read~^read\([0-9]+</(?!dev/pts/)[^<>]*> close~^close\([0-9]+</(?!dev/pts/)[^<>]*>\)",
    "bit_ops": _CONSOLE,
    "bit_toggle": _CONSOLE,
    "rot_check": _CONSOLE,
    "rev_words": _CONSOLE,
    "bell_loop": r"read~^read\(0[^0-9] clock_nanosleep write~^write\([12][^0-9]",
    "alarm_thread": r"clone~CLONE_THREAD mmap~MAP_STACK futex clock_nanosleep read~^read\(0[^0-9] write~^write\(1[^0-9]",
    "guarded_writer": r"openat~/dev/shm/ fstat~/dev/shm/ write~/dev/shm/ link~/dev/shm/ unlink~/dev/shm/ ftruncate mmap~MAP_SHARED futex close~/dev/shm/ read~^read\(0[^0-9]",
    "guarded_reader": r"openat~/dev/shm/ fstat~/dev/shm/ mmap~MAP_SHARED futex close~/dev/shm/ unlink~/dev/shm/",
    "plain_writer": r"openat~/dev/shm/ ftruncate mmap~MAP_SHARED close~/dev/shm/",
    "plain_reader": r"openat~/dev/shm/ fstat~/dev/shm/ mmap~MAP_SHARED close~/dev/shm/ unlink~/dev/shm/",
    "turn_entry": r"openat~/dev/shm/ fstat~/dev/shm/ write~/dev/shm/ link~/dev/shm/ unlink~/dev/shm/ ftruncate mmap~MAP_SHARED close~/dev/shm/ read~^read\(0[^0-9]",
    "turn_answer": r"openat~/dev/shm/ fstat~/dev/shm/ write~/dev/shm/ link~/dev/shm/ unlink~/dev/shm/ mmap~MAP_SHARED close~/dev/shm/ read~^read\(0[^0-9]",
    "queue_host": r"mq_open mq_timedsend mq_timedreceive mq_unlink close~/vaxo> read~^read\(0[^0-9]",
    "queue_chat": r"mq_open mq_getsetattr mq_timedreceive mq_timedsend close~/vaxo> read~^read\(0[^0-9]",
    "chat_server": r"socket setsockopt bind listen accept read~TCP write~TCP close~TCP read~^read\(0[^0-9]",
    "chat_client": r"socket connect read~TCP write~TCP close~TCP read~^read\(0[^0-9]",
    "duoline": r"openat~\.text clone fork vfork getpid read~^read\(0[^0-9] write~\.text lseek~\.text close~\.text wait4 exit_group",
    "duolinev": r"openat~\.text clone fork vfork getpid read~^read\(0[^0-9] write~\.text lseek~\.text close~\.text wait4 exit_group",
    "pipeps": r"pipe clone fork vfork close dup2 execve wait4 exit_group",
    "rt_chardev": r"openat~/dev/ sched_setscheduler sched_setattr clone~CLONE_THREAD getpid gettid ioctl raw:ioctl",
    # The programs that pipeps starts: the pipe between them.
    "ps": r"execve write~pipe: exit_group",
    "grep": r"execve read~^read\(0<pipe: write~^write\(1[^0-9] exit_group",
}

# What a program started by one of the suite's runs: ps and grep.
STARTED = {"pipeps": ("ps", "grep")}

# Names that stand for the same call elsewhere: on i386, in the emulator's
# log, or through another C library function.
ALIASES = {
    "mmap2": "mmap", "_llseek": "lseek", "llseek": "lseek",
    "newfstatat": "fstat", "fstatat64": "fstat", "fstat64": "fstat", "statx": "fstat",
    "stat": "fstat", "stat64": "fstat",
    "clone3": "clone", "ftruncate64": "ftruncate", "fcntl64": "fcntl", "pipe2": "pipe",
    "dup3": "dup2", "waitpid": "wait4", "open": "openat", "nanosleep": "clock_nanosleep",
}

# The calls every run records besides its facility's: those that make and
# end processes and threads and that wait for them (rt_sigprocmask
# follows clone3 in pthread_create and gives it its line), and the sending
# of signals.
ALWAYS = ("clone", "clone3", "fork", "vfork", "execve", "exit", "exit_group", "wait4",
          "rt_sigprocmask", "kill", "tgkill")


def base(name):
    """The x86_64 name of a call shown under another name."""
    name = name.lower()
    if name.endswith("_time64"):
        name = name[:-len("_time64")]
    return ALIASES.get(name, name)


class Facility:
    """The calls of one program's facility."""

    def __init__(self, program):
        self.wanted = []      # (name, compiled regex or None)
        self.raw = set()
        for word in TABLE.get(program, "").split():
            if word.startswith("raw:"):
                self.raw.add(word[4:])
                continue
            name, _, regex = word.partition("~")
            self.wanted.append((name, re.compile(regex) if regex else None))

    def shows(self, name, text):
        b = base(name)
        return any(b == n and (r is None or r.search(text)) for n, r in self.wanted)

    def names(self):
        return {n for n, _ in self.wanted}


def raw_forms(programs):
    """The names, in every form, of the calls whose arguments these
    programs' runs show raw."""
    raw = set()
    for program in programs:
        raw |= Facility(program).raw
    return sorted(raw | {other for other, name in ALIASES.items() if name in raw})


def to_record(programs):
    """The strace expression of the calls to record for the runs of these
    programs (and what they start): a regular expression, since strace
    refuses a name that no architecture knows."""
    names = set(ALWAYS)
    for program in programs:
        for p in (program,) + STARTED.get(program, ()):
            names |= Facility(p).names()
    forms = set(names)
    for other, name in ALIASES.items():
        if name in names:
            forms.add(other)
    forms |= {n + "_time64" for n in names}
    return "/^(" + "|".join(sorted(forms)) + ")$"
