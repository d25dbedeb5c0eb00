"""What holds each student's server to its limits as a whole
(show/classroom/limits.py), on made-up hosts: a directory tree stands for
the cgroup v2 hierarchy (its files as the kernel shows them), a
mountinfo's lines say where it is mounted, and a directory stands for
systemd's mark. One row per host: the plan found, its line, and for a
cgroup what a student's start makes, moves and removes; for systemd, the
command. The student is the user that runs the test, so that it runs as
anyone.

    PYTHONPATH=$PWD:$PWD/tests /usr/bin/python3 tests/class_limits_test.py"""

import os
import pwd
import shutil
import tempfile
from pathlib import Path

import show_checks
from show.classroom import limits

ME = pwd.getpwuid(os.getuid()).pw_name


def mountinfo(mount):
    """The lines of a mountinfo with cgroup v1 and, where mount is given, the
    cgroup v2 hierarchy there."""
    lines = ["35 25 0:30 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory"]
    if mount is not None:
        lines.append(f"36 25 0:31 / {mount} rw,nosuid,nodev,noexec,relatime shared:13 - cgroup2 cgroup2 rw")
    return lines


class Tree:
    """A made-up cgroup v2 hierarchy: the root's files, with the
    controllers it has."""

    def __init__(self, controllers):
        self.dir = Path(tempfile.mkdtemp(prefix="syslab-cgroup-test."))
        (self.dir / "cgroup.controllers").write_text(" ".join(controllers) + "\n")
        (self.dir / "cgroup.subtree_control").write_text("\n")
        (self.dir / "cgroup.procs").write_text("1\n")

    def close(self):
        shutil.rmtree(self.dir)


class LimitsTest(show_checks.ShowTest):
    def setUp(self):
        super().setUp()
        self.mark = Path(tempfile.mkdtemp(prefix="syslab-systemd-test."))
        self.addCleanup(shutil.rmtree, self.mark)

    def test_plans(self):
        """Each host: the plan, and the line the teacher reads."""
        no_mark = self.mark / "absent"
        v1 = Tree(["cpu", "io"])
        self.addCleanup(v1.close)
        rows = [
            ("systemd booted the host", dict(systemd_mark=self.mark, systemd_run="/usr/bin/systemd-run",
                                             mountinfo=mountinfo(None)),
             "systemd", "each student's server, with all it starts, is held to 512 tasks and 2 GB of memory "
                        "(a systemd scope each)"),
            ("no cgroup v2", dict(systemd_mark=no_mark, mountinfo=mountinfo(None)),
             "", "no limit for each student's server as a whole here (systemd is not the first process, and no "
                 "cgroup v2 hierarchy is mounted): each page is held to its own"),
            ("cgroup v2 without the controllers (a hybrid host)",
             dict(systemd_mark=no_mark, mountinfo=mountinfo(v1.dir)),
             "", f"no limit for each student's server as a whole here (systemd is not the first process, and the "
                 f"cgroup v2 hierarchy ({v1.dir}) has no pids and memory controllers (cgroup v1 holds them)): each "
                 "page is held to its own"),
        ]
        for name, where, how, line in rows:
            with self.subTest(name):
                plan = limits.plan(**where)
                self.assertEqual((plan.how, plan.said()), (how, line))
                self.assertEqual(limits.Plan.from_json(plan.to_json()), plan)

    def test_systemd(self):
        """The command: a scope with the limits and delegation, and
        setpriv, which takes the student's uid, around the server's words."""
        plan = limits.plan(tasks=100, memory=1 << 30, systemd_mark=self.mark, systemd_run="/usr/bin/systemd-run",
                           mountinfo=[])
        entry = pwd.getpwnam(ME)
        argv = plan.command(ME, ["/usr/local/bin/syslab-live", "--hub"])
        self.assertEqual(argv[1:], ["--scope", "--quiet", "--collect", f"--description=syslab class: {ME}'s server",
                                    "-p", "TasksMax=100", "-p", f"MemoryMax={1 << 30}", "-p", "Delegate=yes", "--",
                                    argv[argv.index("--") + 1], f"--reuid={entry.pw_uid}",
                                    f"--regid={entry.pw_gid}", "--init-groups", "--",
                                    "/usr/local/bin/syslab-live", "--hub"])
        self.assertTrue(argv[0].endswith("systemd-run") and argv[argv.index("--") + 1].endswith("setpriv"), argv)
        self.assertTrue(plan.drops_uid_itself())

    def test_cgroup(self):
        """A host with a writable cgroup v2 tree: the class's cgroup, given
        the controllers; a student's own with the limits, delegated to the
        student, the server moved into its leaf; all gone at the end."""
        tree = Tree(["cpuset", "cpu", "io", "memory", "pids"])
        self.addCleanup(tree.close)
        plan = limits.plan(tasks=300, memory=1 << 30, systemd_mark=self.mark / "absent", mountinfo=mountinfo(tree.dir))
        base = tree.dir / limits.CLASS_CGROUP
        self.assertEqual((plan.how, plan.base), ("cgroup", str(base)))
        self.assertEqual(plan.said(), "each student's server, with all it starts, is held to 300 tasks and 1 GB of "
                                      f"memory (a cgroup each, under {base})")
        self.assertEqual((tree.dir / "cgroup.subtree_control").read_text(), "+pids +memory")
        self.assertEqual((base / "cgroup.subtree_control").read_text(), "+pids +memory")
        self.assertFalse(plan.drops_uid_itself())
        self.assertEqual(plan.command(ME, ["live", "--hub"]), ["live", "--hub"])

        # A student's start: the kernel's files of a new cgroup, made by mkdir.
        own = base / ME
        plan.prepare(ME)
        for name, value in (("pids.max", "300\n"), ("memory.max", f"{1 << 30}\n"),
                            ("cgroup.subtree_control", "+pids +memory")):
            self.assertEqual((own / name).read_text(), value, name)
        self.assertTrue((own / limits.LEAF).is_dir())
        self.assertEqual(os.stat(own).st_uid, os.getuid(), "the student's cgroup is delegated to the student")
        # A second start (the server ended by itself) finds it made.
        plan.prepare(ME)
        # In the child, before it takes the student's uid.
        plan.in_cgroup(ME)
        self.assertEqual((own / limits.LEAF / "cgroup.procs").read_text(), "0")

        # The server's end: the kernel's files go with each directory.
        for folder, _, files in os.walk(base):
            for f in files:
                if folder != str(base):
                    os.remove(os.path.join(folder, f))
        plan.remove(ME)
        self.assertFalse(own.exists())
        for f in base.iterdir():
            f.unlink()
        plan.remove_all()
        self.assertFalse(base.exists())

    def test_refused(self):
        """A cgroup v2 tree with the controllers that cannot take the
        class's cgroup (read-only here): no plan, and why."""
        if os.geteuid() == 0:
            self.skipTest("root writes into a read-only directory all the same")
        tree = Tree(["memory", "pids"])
        self.addCleanup(tree.close)
        os.chmod(tree.dir, 0o555)
        self.addCleanup(os.chmod, tree.dir, 0o755)
        (tree.dir / "cgroup.subtree_control").write_text("+pids +memory")
        plan = limits.plan(systemd_mark=self.mark / "absent", mountinfo=mountinfo(tree.dir))
        self.assertEqual(plan.how, "")
        self.assertIn("the class's cgroup cannot be made in", plan.said())


if __name__ == "__main__":
    show_checks.main()
