"""The rooms (tools/room.sh, show/play/room.py), driven as their users drive
them: a command in a new room, a room held open with programs started into
it, a room whose program is killed, and the fall-back to the shared names.
Run as root, every case runs as root, then once more as the account nobody
from a copy that nobody can read (as a normal user, the room has a user
namespace, and the command must run at the user's uid without
capabilities).

    PYTHONPATH=$PWD SUITE_SOURCE_DIR=$PWD /usr/bin/python3 tests/room_test.py

(from the checkout; one test per case, e.g. RoomTest.test_shell.) Every
test is skipped, and the status is 77, where rooms do not work here (the
reason is given)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from show.play import room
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


class RoomTest(ShowTest):
    @classmethod
    def setUpClass(cls):
        cls.source = Path(source_dir()).resolve()
        cls.room_sh = str(cls.source / "tools" / "room.sh")
        state = room.availability()
        if not state.ok:
            raise unittest.SkipTest(f"rooms do not work here: {state.reason}")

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

    def test_as_nobody(self):
        """The cases once more as nobody, from a copy that nobody can read."""
        if os.getuid() != 0:
            self.skipTest("run as root, the cases run once more as nobody")
        work = tempfile.mkdtemp(prefix="room-test.")
        try:
            os.chmod(work, 0o755)
            for part in ("tools/room.sh", "show/__init__.py", "show/suite.py", "show/play/__init__.py", "show/play/room.py",
                         "tests/room_test.py", "tests/show_checks.py"):
                (Path(work) / part).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(self.source / part, Path(work) / part)
            r = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                "env", "-i", "PATH=/usr/sbin:/usr/bin:/bin", "HOME=/nonexistent",
                                f"PYTHONPATH={work}", f"SUITE_SOURCE_DIR={work}",
                                "/usr/bin/python3", f"{work}/tests/room_test.py"],
                               cwd="/", stdin=subprocess.DEVNULL, timeout=10 * DEADLINE, check=False)
            if r.returncode == 77:
                print("as nobody: rooms do not work for a normal user here (its reason above)")
            elif r.returncode != 0:
                self.soft_fail("the cases as nobody")
        finally:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
