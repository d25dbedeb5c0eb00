"""The rooms (tools/room.sh, show/play/room.py, show/play/keeper.py), driven
as their users drive them: a command in a new room, a room held open with
programs started into it, a room whose program is killed, the fall-back to
the shared names, room.sh's answers to arguments it cannot use, a room's
keeper (the pid and status it reports, signals, a stopped program, its
owner killed, one cap on the processes of the whole room), and, run as
root, two accounts' rooms side by side, neither of which sees or touches
the other's objects, and a room made as an account, whose programs have
no right of root's. Run as root, every case runs as root, then once more
as the account nobody from a copy that nobody can read (as a normal user,
the room has a user namespace, and the command must run at the user's uid
without capabilities).

    PYTHONPATH=$PWD SUITE_SOURCE_DIR=$PWD /usr/bin/python3 tests/room_test.py

(from the checkout; one test per case, e.g. RoomTest.test_shell.) Every
test is skipped, and the status is 77, where rooms do not work here (the
reason is given)."""

import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from show.play import procs, room
from show.play.limits import Limits
from show.play.terminal import NotStarted, Terminal
from show_checks import ShowTest, main, source_dir

DEADLINE = 30.0
# Processes started by a case carry this in their environment.
MARK = f"ROOM_TEST_MARK={os.getpid()}"


def run(argv, **kw):
    env = dict(os.environ, ROOM_TEST_MARK=str(os.getpid()))
    env.pop("SYSLAB_ROOM", None)
    env.update(kw.pop("env", {}))
    return subprocess.run(argv, capture_output=True, text=True, env=env, stdin=subprocess.DEVNULL,
                          timeout=DEADLINE, check=False, **kw)


def marked():
    """The processes that a case started and that are still there."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                if MARK.encode() in Path(f"/proc/{entry}/environ").read_bytes().split(b"\0"):
                    found.append(entry)
            except OSError:
                pass
    return found


def wait_until(condition):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.01)
    return False


def host_mounts():
    """The mounts of this (the host's) mount namespace that a room makes
    its own of."""
    lines = Path("/proc/self/mountinfo").read_text().splitlines()
    return sorted(line for line in lines if line.split()[4] in ("/dev/shm", "/dev/mqueue", "/proc"))


LEFTOVER = f"/dev/shm/room_test.{os.getpid()}"


# A command in a new room: the user's uid, capabilities as outside, a
# fresh /dev/shm, its own loopback and processes, and its exit status.
INSIDE = r"""
echo "uid $(id -u)"
echo "room ${SYSLAB_ROOM:-}"
grep CapEff /proc/self/status
ls -A /dev/shm | wc -l
ip -o link show up | cut -d: -f2
ls /proc | grep -c '^[0-9]'
touch /dev/shm/vaxo "$1"
exit 7
"""


def readable_copy(source):
    """A copy of what the cases run (room.sh, the show layer, these tests)
    that every account can read."""
    work = tempfile.mkdtemp(prefix="room-test.")
    os.chmod(work, 0o755)
    shutil.copytree(source / "show", f"{work}/show", ignore=shutil.ignore_patterns("__pycache__"))
    for part in ("tools/room.sh", "tests/room_test.py", "tests/show_checks.py"):
        (Path(work) / part).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source / part, Path(work) / part)
    return work


def as_account(name, work, group=None):
    """What runs a command as the account, from the copy work, with an
    environment of its own (and the mark of the case's processes)."""
    return ["setpriv", f"--reuid={name}", f"--regid={group or name}", "--clear-groups",
            "env", "-i", "PATH=/usr/sbin:/usr/bin:/bin", "HOME=/nonexistent", f"PYTHONPATH={work}",
            f"SUITE_SOURCE_DIR={work}", MARK]


def status_of(pid):
    """The fields of /proc/PID/status by their names."""
    lines = Path(f"/proc/{pid}/status").read_text().splitlines()
    return {k: v.strip() for k, _, v in (line.partition(":") for line in lines)}


def state_of(pid):
    """The state letter of a process ("" once it is gone)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return ""


# Forks up to argv[1] children that wait (0: as many as the kernel lets
# it), says how many, and waits for the end of its standard input.
FORKER = r"""
import os, signal, sys
limit, n = int(sys.argv[1]), 0
while limit == 0 or n < limit:
    try:
        if os.fork() == 0:
            signal.pause()
            os._exit(0)
    except BlockingIOError:
        break
    n += 1
print(n, flush=True)
sys.stdin.read()
"""

# A room's owner, for a case that kills it: a sleeping program and a
# stopped one in its room; it says its keeper's pid and theirs, then waits.
OWNER = r"""
import sys, signal
sys.path.insert(0, sys.argv[1])
from show.play import room
r = room.Room()
sleeping = r.spawn(["sleep", "1000"], cwd="/")
stopped = r.spawn(["sleep", "1000"], cwd="/")
stopped.signal(signal.SIGSTOP)
print(r.keeper, sleeping.pid, stopped.pid, flush=True)
signal.pause()
"""

# What account a's room holds: each of the names a program can have (the
# shared-memory object "/vaxo", the message queue "/vaxo", a System V
# message queue of key 0x5ab1ab, a socket that listens on port 6440), each
# one that any user could see or open if it were not in the room. Run in
# the room only, by its keeper.
MAKE = r"""
import ctypes, os, socket, sys
libc = ctypes.CDLL(None, use_errno=True)
os.close(os.open("/dev/shm/vaxo", os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644))
assert libc.mq_open(b"/vaxo", os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644, None) >= 0
assert libc.msgget(0x5ab1ab, 0o644 | 0o1000 | 0o2000) >= 0  # IPC_CREAT | IPC_EXCL
s = socket.socket()
s.bind(("127.0.0.1", 6440))
s.listen()
print("ready", flush=True)
sys.stdin.read()
"""

# Account a's room: its keeper starts MAKE (argv[2]), which holds the names
# in the room. It says the keeper's pid, MAKE's and the room's address for
# another process of its user, then waits for the end of its standard
# input.
HOLDER = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from show.play import room
r = room.Room(joinable=True)
if not r.private:
    sys.exit("account a's room is none: MAKE would make the host's names")
out_r, out_w = os.pipe()
in_r, in_w = os.pipe()
made = r.spawn(["/usr/bin/python3", "-c", sys.argv[2]], fds=(in_r, out_w, 2), cwd="/")
os.close(out_w)
os.close(in_r)
if os.read(out_r, 64) == b"ready\n":
    print(r.keeper, made.pid, r.address, flush=True)
sys.stdin.read()
r.close()
"""

# Probes of account a's names and processes: (what, where, a shell
# command that succeeds where it sees or touches them). "room": account a
# runs it in its own room (room.sh --enter), account b in a new room of
# its own; "host": each runs it outside any room.
CROSS = [
    ("the shared-memory object", "room", "test -e /dev/shm/vaxo"),
    ("the message queue", "room",
     "python3 -c 'import ctypes, os, sys; sys.exit(ctypes.CDLL(None).mq_open(b\"/vaxo\", os.O_RDONLY) < 0)'"),
    ("the System V message queue (ipcs -q)", "room", "ipcs -q | grep -q 0x005ab1ab"),
    ("port 6440", "room", "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 6440), 5)'"),
    ("a process of the account's", "room",
     'for p in /proc/[0-9]*; do [ "$(stat -c %u $p)" != {uid} ] || exit 0; done; exit 1'),
    ("kill -0 on its program", "host", "kill -0 {pid}"),
    ("kill -0 on its keeper", "host", "kill -0 {keeper}"),
    ("its /dev/shm, through its keeper's root", "host", "test -e /proc/{keeper}/root/dev/shm/vaxo"),
    ("room.sh --enter its room", "host", "{room_sh} --enter {keeper} true"),
    ("its keeper, through the room's address", "host",
     "python3 -c 'from show.play import room; room.Room.join(\"{address}\")'"),
]


def not_found(command):
    """What a command that is not found makes room.sh say: the shell's
    words (as root), or unshare's, which runs it as a normal user."""
    return (f"{command}: not found", f"failed to execute {command}: No such file or directory")


# room.sh's answers to what it cannot use: (what, its arguments, its
# status, what its standard error holds, or a tuple of the forms it may
# take). A command of the caller's is run as a command (not found: 127),
# never read as one of room.sh's options.
HOSTILE = [
    ("--enter without a pid", ["--enter"], 2, "usage: tools/room.sh --enter PID [--foreground] COMMAND..."),
    ("--enter without a command", ["--enter", "1"], 2, "usage: tools/room.sh --enter PID"),
    ("--enter --foreground without a command", ["--enter", "1", "--foreground"], 2, "usage: tools/room.sh --enter"),
    ("--enter -- without a command", ["--enter", "1", "--"], 2, "usage: tools/room.sh --enter"),
    ("--enter a pid that is no number", ["--enter", "notapid", "true"], 2,
     "room: notapid is not the first process of a room of yours"),
    ("--enter a process that is no room's (this test)", ["--enter", str(os.getpid()), "true"], 2,
     f"room: {os.getpid()} is not the first process of a room of yours"),
    ("--enter a pid that no process has", ["--enter", "999999999", "true"], 2,
     "room: 999999999 is not the first process of a room of yours"),
    ("--enter the first process of this PID namespace", ["--enter", "1", "true"], 2,
     "room: 1 is not the first process of a room of yours"),
    ("a command named - on the shared names", ["--enter", "-", "-"], 127, not_found("-")),
    ("a command named - in a new room", ["-"], 127, not_found("-")),
    ("a command named - after --", ["--", "-"], 127, not_found("-")),
    ("--foreground where no --enter is", ["--foreground", "true"], 127, not_found("--foreground")),
    ("--keeper without a descriptor", ["--keeper"], 2, "usage: tools/room.sh --keeper FD"),
    ("--keeper with a word for a descriptor", ["--keeper", "abc"], 2, "usage: tools/room.sh --keeper FD"),
    ("--keeper with a descriptor that is no socket", ["--keeper", "0"], 2, "room: descriptor 0 is not a socket"),
]


class RoomTest(ShowTest):
    @classmethod
    def setUpClass(cls):
        cls.source = Path(source_dir()).resolve()
        cls.room_sh = str(cls.source / "tools" / "room.sh")
        state = room.availability()
        if not state.ok:
            raise unittest.SkipTest(f"rooms do not work here: {state.reason}")
        # Run as root: two accounts of the test's own, and a copy they read.
        cls.accounts, cls.work = [], None
        if os.getuid() == 0:
            cls.work = readable_copy(cls.source)
            for k in "ab":
                name = f"syslab-rt{os.getpid()}{k}"
                subprocess.run(["useradd", "--system", "--no-create-home", "--user-group",
                                "--shell", "/usr/sbin/nologin", name], check=True)
                entry = pwd.getpwnam(name)
                cls.accounts.append(room.Account(name, entry.pw_uid, entry.pw_gid))

    @classmethod
    def tearDownClass(cls):
        for account in cls.accounts:
            subprocess.run(["userdel", account.name], check=False)
        if cls.work is not None:
            shutil.rmtree(cls.work)

    def check(self, what, got, want):
        if got != want:
            self.soft_fail(f"{what}: got {got!r}, want {want!r}")

    def test_new_room(self):
        cap = next(line for line in Path("/proc/self/status").read_text().splitlines()
                   if line.startswith("CapEff"))
        r = run([self.room_sh, "sh", "-c", INSIDE, "inside", LEFTOVER])
        # sh (the room's first process), sh -c, ls and grep.
        want = f"uid {os.getuid()}\nroom 1\n{cap}\n0\n lo\n4\n"
        self.check("a command in a new room: its output", r.stdout, want)
        self.check("a command in a new room: its status", r.returncode, 7)
        self.check("a command in a new room: its errors", r.stderr, "")
        if os.path.exists(LEFTOVER):
            self.soft_fail(f"a room's object is on the host: {LEFTOVER}")
            os.unlink(LEFTOVER)

    def test_two_rooms_one_port(self):
        """Two rooms at once: each binds port 6440 and makes "/vaxo"."""
        listen = ("import socket,sys;s=socket.socket();s.bind(('127.0.0.1',6440));s.listen();"
                  "open('/dev/shm/vaxo','x').close();print('up',flush=True);sys.stdin.read()")
        env = dict(os.environ, ROOM_TEST_MARK=str(os.getpid()))
        rooms = [subprocess.Popen([self.room_sh, sys.executable, "-c", listen], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, env=env) for _ in range(2)]
        for k, p in enumerate(rooms):
            self.check(f"room {k + 1} of two, listening on 6440", p.stdout.readline(), "up\n")
        for p in rooms:
            p.stdin.close()
            p.wait(DEADLINE)
            p.stdout.close()
            self.check("a room of two: its status", p.returncode, 0)

    def test_killed_room(self):
        """A room killed from outside takes every process in it along, and
        leaves no mount or object behind."""
        mounts = host_mounts()
        p = subprocess.Popen([self.room_sh, "sh", "-c", f"touch {LEFTOVER}; sleep 1000 & sleep 1000 & echo started; wait"],
                             stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, ROOM_TEST_MARK=str(os.getpid())))
        self.check("a room to be killed", p.stdout.readline(), "started\n")
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        p.stdout.close()
        if not wait_until(lambda: not marked()):
            self.soft_fail(f"a killed room left processes: {marked()}")
        self.check("the host's mounts after a killed room", host_mounts(), mounts)
        if os.path.exists(LEFTOVER):
            self.soft_fail(f"a killed room's object is on the host: {LEFTOVER}")
            os.unlink(LEFTOVER)

    def test_held_room(self):
        """A held room: A starts, then B joins it and sees what A made; closing
        the room ends both."""
        with room.Room() as r:
            if not r.private:
                self.soft_fail("a held room: none was made")
                return
            env = dict(os.environ, ROOM_TEST_MARK=str(os.getpid()))
            a = subprocess.Popen(r.prefix() + ["sh", "-c", "touch /dev/shm/vaxo; echo A; exec sleep 1000"],
                                 stdout=subprocess.PIPE, text=True, env=env)
            self.check("program A in a held room", a.stdout.readline(), "A\n")
            b = run(r.prefix() + ["sh", "-c", "id -u; echo ${SYSLAB_ROOM:-}; ls /dev/shm; pwd"],
                    cwd="/tmp")
            self.check("program B in A's room", b.stdout, f"{os.getuid()}\n1\nvaxo\n/tmp\n")
            self.check("program B in A's room: its errors", b.stderr, "")
        a.wait(DEADLINE)
        a.stdout.close()
        if not wait_until(lambda: not marked()):
            self.soft_fail(f"a closed room left processes: {marked()}")

    def test_shared_names(self):
        """SYSLAB_ROOMS=off: one line says so, the command runs outside."""
        r = run([self.room_sh, "sh", "-c", "echo ${SYSLAB_ROOM:-none}; exit 3"], env={"SYSLAB_ROOMS": "off"})
        self.check("SYSLAB_ROOMS=off: the output", r.stdout, "none\n")
        self.check("SYSLAB_ROOMS=off: the line", r.stderr,
              "room: no private room here: SYSLAB_ROOMS=off; the programs use the machine's shared names\n")
        self.check("SYSLAB_ROOMS=off: the status", r.returncode, 3)
        p = run([self.room_sh, "--probe"], env={"SYSLAB_ROOMS": "off"})
        self.check("SYSLAB_ROOMS=off: the probe", (p.returncode, p.stdout), (1, "SYSLAB_ROOMS=off\n"))

    def test_refused_room(self):
        """Where no user namespace may be made (user.max_user_namespaces, set
        in a user namespace of the test's own, not on the host), one line says
        why and the command runs on the shared names."""
        # As a normal user; root's room would need no user namespace.
        uid, gid = (os.getuid(), os.getgid()) if os.getuid() != 0 else (65534, 65534)
        r = run(["unshare", "--user", "--map-root-user", "sh", "-c",
                 'echo 1 >/proc/sys/user/max_user_namespaces && exec "$@"', "limit",
                 "unshare", "--user", f"--map-user={uid}", f"--map-group={gid}", "--",
                 self.room_sh, "sh", "-c", "echo ${SYSLAB_ROOM:-shared}; exit 5"])
        self.check("a refused room: the output", r.stdout, "shared\n")
        self.check("a refused room: the line", r.stderr,
              "room: no private room here: no more user namespaces may be made here (an administrator "
              "can raise the sysctl user.max_user_namespaces, e.g. to 15000); the programs use the "
              "machine's shared names\n")
        self.check("a refused room: the status", r.returncode, 5)

    def test_shell(self):
        """tools/room.sh alone, at a terminal (tmux): the shell of the room has
        the terminal (Ctrl-C ends the command, not the room), and its exit
        status is room.sh's."""
        if shutil.which("tmux") is None:
            self.skipTest("tmux is not installed")
        d = tempfile.mkdtemp(prefix="room-test-tmux.")
        tmux = ["tmux", "-S", f"{d}/socket", "-f", "/dev/null"]
        try:
            env = dict(os.environ, ROOM_TEST_MARK=str(os.getpid()), SHELL="/bin/sh", PS1="[room]")
            env.pop("SYSLAB_ROOM", None)
            subprocess.run(tmux + ["new-session", "-d", "-x", "100", "-y", "20",
                                   f"{self.room_sh}; echo status=$? >{d}/status"], env=env, check=True)

            def screen():
                return subprocess.run(tmux + ["capture-pane", "-p"], capture_output=True, text=True).stdout

            def type_and_wait(keys, text):
                subprocess.run(tmux + ["send-keys"] + keys, check=True)
                if not wait_until(lambda: text in screen()):
                    self.soft_fail(f"a shell in a room: no {text!r} on the screen:\n{screen()}")
                    return False
                return True

            if not wait_until(lambda: "[room]" in screen()):
                self.soft_fail(f"a shell in a room: no prompt:\n{screen()}")
            elif (type_and_wait(["sleep 1000; echo slept", "Enter"], "sleep 1000")
                    and subprocess.run(tmux + ["send-keys", "C-c"]).returncode == 0
                    and type_and_wait(["echo in $SYSLAB_ROOM", "Enter"], "in 1\n")):
                if "\nslept\n" in screen():
                    self.soft_fail(f"a shell in a room: Ctrl-C did not end the list:\n{screen()}")
                subprocess.run(tmux + ["send-keys", "exit 3", "Enter"], check=True)
                if not wait_until(lambda: Path(d, "status").exists() and Path(d, "status").read_text()):
                    self.soft_fail("a shell in a room: it did not end")
                else:
                    self.check("a shell in a room: its status", Path(d, "status").read_text(), "status=3\n")
        finally:
            subprocess.run(tmux + ["kill-server"], capture_output=True)
            shutil.rmtree(d)
        if not wait_until(lambda: not marked()):
            self.soft_fail(f"a shell's room left processes: {marked()}")

    def test_hostile_arguments(self):
        """room.sh's answer to each row of HOSTILE: its status and its one
        line, and nothing left running."""
        for what, args, status, said in HOSTILE:
            r = run([self.room_sh] + args)
            forms = said if isinstance(said, tuple) else (said,)
            if r.returncode != status or not any(form in r.stderr for form in forms) or r.stdout:
                self.soft_fail(f"room.sh {' '.join(args)} ({what}): status {r.returncode}, "
                               f"out {r.stdout!r}, errors {r.stderr!r}; want status {status} and {said!r}")
        if not wait_until(lambda: not marked()):
            self.soft_fail(f"room.sh's refusals left processes: {marked()}")

    def test_keeper_reports_pid_and_status(self):
        """A program the keeper starts: its pid as this process sees it (the
        process that the room numbers as the program says), its exit status,
        and a program it cannot start (the reason)."""
        with room.Room() as r:
            self.check("a keeper's room is private", r.private, True)
            out_r, out_w = os.pipe()
            in_r, in_w = os.pipe()
            child = r.spawn(["/bin/sh", "-c", "echo $$; read x; exit 5"], fds=(in_r, out_w, 2), cwd="/")
            os.close(in_r)
            os.close(out_w)
            with os.fdopen(out_r) as out:
                said = out.readline().strip()
                nspid = status_of(child.pid)["NSpid"].split()
                self.check("the program's pid in the room, by the pid reported", nspid[-1], said)
                self.check("the pid reported is this process's view of it", nspid[0], str(child.pid))
                self.check("a program that waits runs", child.running(), True)
                os.write(in_w, b"\n")
                os.close(in_w)
                self.check("a program's end is reported", child.wait(DEADLINE), True)
            self.check("a program's exit status", (os.WIFEXITED(child.status), os.WEXITSTATUS(child.status)),
                       (True, 5))
            try:
                r.spawn(["/nonexistent/program"], cwd="/")
                self.soft_fail("a program that cannot be started: no NotStarted")
            except NotStarted as e:
                self.check("a program that cannot be started: the reason", str(e), "No such file or directory")

    def test_keeper_terminal(self):
        """A program on a terminal: the leader of a session of its own, whose
        controlling terminal is the terminal, its process group the
        terminal's foreground one; its output and exit status."""
        with room.Room() as r:
            t = Terminal(["/bin/sh", "-c", 'echo "$$ $(ps -o sid=,tpgid= -p $$)"; exit 3'], cwd="/",
                         env={"PATH": "/usr/bin:/bin"}, room=r)
            self.check("a program on a terminal ends", t.wait(DEADLINE), True)
            words = t.output().decode().split()
            self.check("its pid, session and the terminal's foreground group: one number", (len(words), len(set(words))),
                       (3, 1))
            self.check("its exit status", t.exit_code(), 3)
            t.close()

    def test_keeper_signals(self):
        """A signal to a program, and one to its process group."""
        with room.Room() as r:
            one = r.spawn(["sleep", "1000"], cwd="/")
            one.signal(signal.SIGTERM, group=False)
            self.check("a program's end after SIGTERM", one.wait(DEADLINE), True)
            self.check("its status", os.WIFSIGNALED(one.status) and os.WTERMSIG(one.status), signal.SIGTERM)
            group = r.spawn(["/bin/sh", "-c", "sleep 1000 & sleep 1000 & wait"], cwd="/")
            if not wait_until(lambda: len([p for p in procs.tree(group.pid) if procs.alive(p)]) == 3):
                self.soft_fail(f"a program with two children: {procs.tree(group.pid)}")
            below = procs.tree(group.pid)
            group.signal(signal.SIGKILL)
            self.check("a process group's end after SIGKILL", group.wait(DEADLINE), True)
            if not wait_until(lambda: not any(procs.alive(p) for p in below)):
                self.soft_fail(f"the group's processes after SIGKILL: {below}")

    def test_stopped_program(self):
        """Ctrl-Z stops a job of a shell on a terminal in the room; the room
        still closes at once (within a second), and every process in it,
        the stopped one too, is gone when close() returns."""
        r = room.Room()
        t = Terminal(["/bin/sh", "-i"], cwd="/", env={"PATH": "/usr/bin:/bin", "PS1": "$ ", "ENV": ""}, room=r)

        def shows(text):
            t.pump()
            return t.output().endswith(text)

        def sleeper():
            return next((p for p in procs.tree(t.pid)[1:] if procs.alive(p)
                         and procs.blocked_in(p, "clock_nanosleep", "nanosleep")), None)

        stopped = None
        if not wait_until(lambda: shows(b"$ ")):
            self.soft_fail(f"a shell in a room's terminal: no prompt: {t.output()!r}")
        else:
            t.type("sleep 1000")
            if wait_until(lambda: sleeper() is not None):
                stopped = sleeper()
                os.write(t.master, b"\x1a")   # Ctrl-Z
                if not wait_until(lambda: state_of(stopped) == "T"):
                    self.soft_fail(f"Ctrl-Z did not stop the job: {t.output()!r}")
            else:
                self.soft_fail(f"the job did not start: {t.output()!r}")
        shell = t.pid
        began = time.monotonic()
        r.close()
        took = time.monotonic() - began
        if took >= 1.0:
            self.soft_fail(f"a room with a stopped program closed in {took:.2f} s")
        self.check("the room's processes once it is closed",
                   [p for p in (stopped, shell) if p is not None and procs.alive(p)], [])
        t.close()

    def test_owner_killed(self):
        """An owner killed with SIGKILL: its keeper ends, and with it the room
        and every process in it, a stopped one too."""
        owner = subprocess.Popen([sys.executable, "-c", OWNER, str(self.source)], stdout=subprocess.PIPE, text=True,
                                 env=dict(os.environ, ROOM_TEST_MARK=str(os.getpid())))
        pids = [int(w) for w in owner.stdout.readline().split()]
        self.check("the owner's keeper and programs", len(pids), 3)
        if pids[2:]:
            if not wait_until(lambda: state_of(pids[2]) == "T"):
                self.soft_fail("the owner's second program is not stopped")
        owner.kill()
        owner.wait()
        owner.stdout.close()
        if not wait_until(lambda: not any(procs.alive(p) for p in pids)):
            self.soft_fail(f"the room of a killed owner: still there {[p for p in pids if procs.alive(p)]}")
        if not wait_until(lambda: not marked()):
            self.soft_fail(f"a killed owner's room left processes: {marked()}")

    def test_process_cap(self):
        """One cap on the processes of a whole room: two programs fork, the
        second only as far as the first left it (a cap per program would let
        each fork as many). Root's processes have no cap: run as root, the
        room is made as an account of the test's."""
        if os.getuid() == 0 and not self.accounts:
            self.skipTest("root's processes have no cap")
        cap = 16
        with room.Room(limits=Limits(processes=cap, address_space=1 << 30, memory=1 << 30),
                       account=self.accounts[0] if os.getuid() == 0 else None) as r:
            counts = []
            for limit in (8, 0):
                out_r, out_w = os.pipe()
                in_r, in_w = os.pipe()
                r.spawn(["/usr/bin/python3", "-I", "-S", "-c", FORKER, str(limit)], fds=(in_r, out_w, 2), cwd="/")
                os.close(in_r)
                os.close(out_w)
                with os.fdopen(out_r) as out:
                    counts.append(int(out.readline() or -1))
            # Under the cap: the two programs and their children (the
            # keeper has a place of its own).
            self.check("the children of two programs under one cap", counts, [8, cap - 2 - 8])

    def test_account(self):
        """A room made as an account (root's live page): its programs run at
        the account's uid and gid, with no capability."""
        if not self.accounts:
            self.skipTest("run as root, which makes the accounts")
        account = self.accounts[0]
        with room.Room(account=account) as r:
            child = r.spawn(["sleep", "1000"], cwd="/")
            status = status_of(child.pid)
            self.check("a program's uids", status["Uid"].split(), [str(account.uid)] * 4)
            self.check("a program's gids", status["Gid"].split(), [str(account.gid)] * 4)
            self.check("a program's groups", status["Groups"], "")
            self.check("a program's effective capabilities", status["CapEff"], "0000000000000000")
            self.check("a program's permitted capabilities", status["CapPrm"], "0000000000000000")

    def test_two_accounts(self):
        """Two accounts' rooms side by side: each row of CROSS, a probe that
        succeeds for the account whose objects they are (in its room, or on
        the host), and fails for the other (in a room of its own, or on the
        host)."""
        if not self.accounts:
            self.skipTest("run as root, which makes the accounts")
        a, b = self.accounts
        owner = subprocess.Popen(as_account(a.name, self.work) + ["/usr/bin/python3", "-c", HOLDER, self.work, MAKE],
                                 cwd="/", stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            words = owner.stdout.readline().split()
            if len(words) != 3:
                self.soft_fail(f"account a's room: {words}")
                return
            values = {"keeper": words[0], "pid": words[1], "address": words[2], "uid": str(a.uid),
                      "room_sh": f"{self.work}/tools/room.sh"}
            for what, where, probe in CROSS:
                command = ["sh", "-c", probe.format(**values)]
                own = ([values["room_sh"], "--enter", values["keeper"], "--"] if where == "room" else []) + command
                other = ([values["room_sh"], "--"] if where == "room" else []) + command
                for account, argv, sees in ((a, own, True), (b, other, False)):
                    r = subprocess.run(as_account(account.name, self.work) + argv, cwd="/", capture_output=True,
                                       text=True, stdin=subprocess.DEVNULL, timeout=DEADLINE, check=False)
                    if (r.returncode == 0) != sees:
                        whose = "its own" if sees else "the other account's"
                        self.soft_fail(f"{what} ({where}) as {account.name}, {whose}: status {r.returncode} "
                                       f"{r.stderr.strip()!r}")
        finally:
            owner.stdin.close()
            owner.wait(DEADLINE)
            owner.stdout.close()
        if not wait_until(lambda: not marked()):
            self.soft_fail(f"the accounts' rooms left processes: {marked()}")

    def test_as_nobody(self):
        """The cases once more as nobody, from a copy that nobody can read."""
        if os.getuid() != 0:
            self.skipTest("run as root, the cases run once more as nobody")
        work = readable_copy(self.source)
        try:
            r = subprocess.run(as_account("nobody", work, "nogroup") + ["/usr/bin/python3", f"{work}/tests/room_test.py"],
                               cwd="/", stdin=subprocess.DEVNULL, timeout=10 * DEADLINE, check=False)
            if r.returncode == 77:
                print("as nobody: rooms do not work for a normal user here (its reason above)")
            elif r.returncode != 0:
                self.soft_fail("the cases as nobody")
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
