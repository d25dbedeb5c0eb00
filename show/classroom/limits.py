"""What holds each student's server, and everything it starts, to its
limits as a whole: so many tasks and so much memory, so that no student's
pages starve the others' on a shared machine. The hub runs as root and
puts the server into a cgroup of the student's own before it takes the
student's uid; the live page's limits for each page (show/play/limits.py)
hold inside it.

Three hosts, found by plan():

    systemd   systemd is the first process: the server's command runs as
              systemd-run --scope -p TasksMax=... -p MemoryMax=...
              -p Delegate=yes, around setpriv, which takes the student's
              uid (the spawner opens no PAM session, so a student has no
              systemd user manager of their own to ask)
    cgroup    no systemd, but a cgroup v2 hierarchy with the pids and
              memory controllers that root may write: a cgroup for the
              class (CLASS_CGROUP under the hierarchy), one in it for each
              student with pids.max and memory.max, and the server in a
              leaf of that one ("server"), so that the student's own cgroup
              holds no process and can give its pages cgroups of their own
              beside the leaf (it is delegated to the student: its
              directory and the files that make children and move
              processes are the student's, as systemd's Delegate=yes does)
    ""        neither: each page's own limits alone, and one line that says
              why (why_not)

The spawner asks command() for the words to run, prepare() before each
start, in_cgroup() in the child before it takes the student's uid, and
remove() once the server has ended."""

import os
import pwd
import shutil
from dataclasses import dataclass
from pathlib import Path

CGROUP_ROOT = Path("/sys/fs/cgroup")
# systemd's own mark of a host it booted (sd_booted).
SYSTEMD_MARK = Path("/run/systemd/system")
# The class's cgroup under the hierarchy, and the leaf of each student's
# that holds the server.
CLASS_CGROUP = "syslab-class"
LEAF = "server"
CONTROLLERS = ("pids", "memory")
# What a student's server takes at most, with all it starts: the live
# page's pages (at most 4 at once, 64 processes each) and the server's own
# threads fit in the tasks; the memory is a tenth of a 24 GB machine,
# many times what a student with a page open takes.
TASKS = 512
MEMORY = 2 << 30


@dataclass(frozen=True)
class Plan:
    """How the students' servers are held on this host."""
    how: str                 # "systemd", "cgroup" or "" (none)
    tasks: int = TASKS
    memory: int = MEMORY     # bytes
    base: str = ""           # cgroup: the class's cgroup
    why_not: str = ""        # "": why no mechanism holds them

    def to_json(self):
        return {"how": self.how, "tasks": self.tasks, "memory": self.memory, "base": self.base,
                "why_not": self.why_not}

    @classmethod
    def from_json(cls, data):
        return cls(**data)

    def said(self):
        """One line for the teacher: what holds each student's server."""
        caps = f"{self.tasks} tasks and {self.memory / (1 << 30):g} GB of memory"
        if self.how == "systemd":
            return f"each student's server, with all it starts, is held to {caps} (a systemd scope each)"
        if self.how == "cgroup":
            return f"each student's server, with all it starts, is held to {caps} (a cgroup each, under {self.base})"
        return f"no limit for each student's server as a whole here ({self.why_not}): each page is held to its own"

    # ---- the spawner's steps

    def command(self, user, argv):
        """The words that start the student's server argv."""
        if self.how != "systemd":
            return list(argv)
        entry = pwd.getpwnam(user)
        return [shutil.which("systemd-run") or "systemd-run", "--scope", "--quiet", "--collect",
                f"--description=syslab class: {user}'s server", "-p", f"TasksMax={self.tasks}", "-p", f"MemoryMax={self.memory}", "-p", "Delegate=yes", "--",
                shutil.which("setpriv") or "setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                "--init-groups", "--", *argv]

    def drops_uid_itself(self):
        """True where the command takes the student's uid (setpriv), so
        that the spawner must not: systemd-run asks systemd as root."""
        return self.how == "systemd"

    def student(self, user):
        """The student's own cgroup (cgroup)."""
        return Path(self.base) / user

    def prepare(self, user):
        """Before the server starts (as root, in the hub): the student's
        cgroup with its limits, delegated to the student, and its leaf.
        OSError: it could not be made."""
        if self.how != "cgroup":
            return
        entry = pwd.getpwnam(user)
        own = self.student(user)
        own.mkdir(exist_ok=True)
        (own / "pids.max").write_text(f"{self.tasks}\n")
        (own / "memory.max").write_text(f"{self.memory}\n")
        _enable(own)
        (own / LEAF).mkdir(exist_ok=True)
        # Delegated: the student makes their pages' cgroups in it and moves
        # processes between them, and cannot raise its own limits (those
        # files stay root's).
        for path in (own, own / "cgroup.procs", own / "cgroup.subtree_control", own / "cgroup.threads",
                     own / LEAF, own / LEAF / "cgroup.procs", own / LEAF / "cgroup.threads"):
            if path.exists():
                os.chown(path, entry.pw_uid, entry.pw_gid)

    def in_cgroup(self, user):
        """In the child, before it takes the student's uid: moves the
        process into the student's leaf (cgroup)."""
        if self.how == "cgroup":
            with open(self.student(user) / LEAF / "cgroup.procs", "w") as f:
                f.write("0")

    def remove(self, user):
        """Once the server has ended: the student's cgroup, where no
        process of it is left (a cgroup that holds one stays)."""
        if self.how == "cgroup":
            _rmdirs(self.student(user))

    def remove_all(self):
        """At the class's end: the class's cgroup and what is left in it."""
        if self.how == "cgroup":
            _rmdirs(Path(self.base))


def _enable(cgroup):
    """Gives the cgroup's children the pids and memory controllers."""
    have = set((cgroup / "cgroup.subtree_control").read_text().split()) \
        if (cgroup / "cgroup.subtree_control").exists() else set()
    if not set(CONTROLLERS) <= have:
        (cgroup / "cgroup.subtree_control").write_text(" ".join("+" + c for c in CONTROLLERS))


def _rmdirs(top):
    """Removes the cgroup top and those below it, the deepest first (a
    cgroup's directory goes with rmdir, its files with it)."""
    if not top.is_dir():
        return
    for folder, dirs, _ in sorted(os.walk(top), key=lambda w: -w[0].count("/")):
        try:
            os.rmdir(folder)
        except OSError:
            pass


def _unified(mountinfo):
    """Where the cgroup v2 hierarchy is mounted, from the lines of
    /proc/self/mountinfo, or None."""
    for line in mountinfo:
        left, _, right = line.partition(" - ")
        if right.split()[:1] == ["cgroup2"]:
            return Path(left.split()[4])
    return None


def plan(tasks=TASKS, memory=MEMORY, systemd_mark=SYSTEMD_MARK, mountinfo=None, systemd_run=None):
    """How this host can hold each student's server (as root), the
    class's cgroup made where a cgroup does it. mountinfo: the lines of
    /proc/self/mountinfo (read by default); systemd_run: its path (found on
    PATH by default)."""
    if systemd_mark.is_dir() and (systemd_run or shutil.which("systemd-run")):
        return Plan("systemd", tasks, memory)
    if mountinfo is None:
        try:
            mountinfo = Path("/proc/self/mountinfo").read_text().splitlines()
        except OSError:
            mountinfo = []
    no_systemd = "systemd is not the first process"
    mount = _unified(mountinfo)
    if mount is None:
        return Plan("", tasks, memory, why_not=f"{no_systemd}, and no cgroup v2 hierarchy is mounted")
    try:
        have = set((mount / "cgroup.controllers").read_text().split())
    except OSError:
        have = set()
    if not set(CONTROLLERS) <= have:
        return Plan("", tasks, memory, why_not=f"{no_systemd}, and the cgroup v2 hierarchy ({mount}) has no pids "
                    "and memory controllers (cgroup v1 holds them)")
    base = mount / CLASS_CGROUP
    try:
        _enable(mount)
        base.mkdir(exist_ok=True)
        _enable(base)
    except OSError as e:
        return Plan("", tasks, memory, why_not=f"{no_systemd}, and the class's cgroup cannot be made in "
                    f"{mount}: {e.strerror or e}")
    return Plan("cgroup", tasks, memory, base=str(base))
