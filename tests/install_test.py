#!/usr/bin/python3
"""make install as the administrator of a class server runs it, and the
installed copy as a student uses it, with no clone at all.

make install puts the copy into a temporary staging tree (DESTDIR, the
prefix /opt/syslab), under an umask of 077: every file must be readable
by all, with the modes of an install (and root's, when root installs),
and listed in the manifest. Then a student (the account nobody through
setpriv when the test runs as root, the user itself otherwise), with only
the copy's bin/ in front of /usr/bin:/bin and nothing of the checkout in
the environment, from a home of its own:
  - each command says its usage on --help, naming the copy's builds;
  - syslab-pair queue --detach opens the pair on a tmux server of the
    test's own (SYSLAB_TMUX): both programs start, queue_host waits for
    its user and queue_chat in mq_receive; --stop ends them and the server;
  - syslab-live queue prints its address; the page, its terminal and its
    diagrams' library are served with the token, and a WebSocket opens;
    Ctrl-C ends it with nothing left (tests/live_test.py's helpers);
  - syslab-trace bit_toggle shows the calls with their source lines, read
    from the copy, and writes its page into the student's ~/.cache/syslab.
None of it writes into the copy. make uninstall then leaves no file of it.

The builds are those of the checkout: the install's own prerequisites
(the setup, the programs of both builds) are taken as made (make -o), for
make check has made them, and a build must not be configured again while
its tests run. Where the x86_64 build or the fetched libraries are
missing, the test is skipped with the reason.

    PYTHONPATH=$PWD:$PWD/tests SUITE_SOURCE_DIR=$PWD SUITE_BIN=build/i386/bin \\
        tools/room.sh /usr/bin/python3 tests/install_test.py

(in a room: where rooms are refused, the pair and the page use the fixed
names)."""

import json
import os
import pwd
import re
import shutil
import stat
import subprocess
import tempfile
import urllib.request
from pathlib import Path

import live_test
from live_test import Server, cmdline, handshake, no_leftovers, stopped
from show import programs
from show.live.waits import WaitedInVain, until
from show.play import names, procs
from show_checks import ShowTest, main, processes_with, source_dir

PREFIX = "/opt/syslab"
COMMANDS = ("tour", "trace", "pair", "live")
WAIT = 30.0


def student():
    """The account that plays the copy: nobody under root, else oneself."""
    if os.geteuid() != 0:
        return os.getuid(), os.getgid()
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


def as_student(argv):
    uid, gid = student()
    if os.geteuid() != 0:
        return list(argv)
    return ["setpriv", f"--reuid={uid}", f"--regid={gid}", "--clear-groups", "--"] + list(argv)


def make_env():
    """make as a user's shell starts it, not as the make check around this
    test does."""
    return {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "PYTHONPATH")}


def files_under(root):
    """{path relative to root: its lstat} for every file (not folder)."""
    found = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = Path(folder, name)
            found[str(path.relative_to(root))] = path.lstat()
    return found


def mode_wanted(relative):
    """The mode an installed file must have: the commands, the programs and
    the scripts 755, anything else 644 (the tables of call sites beside the
    programs among them)."""
    parts = Path(relative).parts
    runs = parts[0] == "bin" or parts[-2:-1] == ("tools",) or \
        (parts[-2:-1] == ("bin",) and not parts[-1].endswith(".sites"))
    return 0o755 if runs else 0o644


class InstallTest(ShowTest):
    def setUp(self):
        super().setUp()
        live_test._running = self
        self.src = Path(source_dir())
        tag = os.environ.get("SUITE_BUILD_TAG", "")
        for needed, why in ((self.src / "build" / f"{tag}x86_64" / "bin" / "hdrview", "the x86_64 build"),
                            (self.src / "build" / f"{tag}i386" / "bin" / "hdrview", "the i386 build"),
                            (self.src / "build" / "mermaid" / "mermaid.min.js", "Mermaid (tools/setup.sh)"),
                            (self.src / "build" / "xterm" / "xterm.js", "xterm.js (tools/setup.sh live)")):
            if not needed.is_file():
                self.skipTest(f"make install needs {why}, which make check makes before this test: {needed} is missing")
        self.work = Path(tempfile.mkdtemp(prefix="syslab-install-test."))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        # Readable by all, as a class server's prefix is; the student's
        # home and temporary files its own.
        self.work.chmod(0o755)
        self.stage = self.work / "stage"
        self.copy = self.stage / PREFIX.lstrip("/")
        self.home = self.work / "home"
        self.tmp = self.work / "tmp"
        for folder in (self.home, self.tmp):
            folder.mkdir()
            os.chown(folder, *student())
        # The student's environment: the copy's commands, nothing of the
        # checkout (no PYTHONPATH, no SUITE_ settings).
        self.env = {"HOME": str(self.home), "PATH": f"{self.copy}/bin:/usr/bin:/bin", "LANG": "C.UTF-8",
                    "TMPDIR": str(self.tmp), "USER": pwd.getpwuid(student()[0]).pw_name,
                    "LOGNAME": pwd.getpwuid(student()[0]).pw_name}

    def make(self, target):
        return subprocess.run(["make", "--no-print-directory", "-C", str(self.src), "-o", "setup",
                               "-o", "programs-i386", "-o", "programs-x86_64", target,
                               f"PREFIX={PREFIX}", f"DESTDIR={self.stage}"],
                              env=make_env(), capture_output=True, text=True, umask=0o077, timeout=600)

    def play(self, argv, **extra):
        """One of the copy's commands, as the student, from its home."""
        return subprocess.run(as_student(argv), env=dict(self.env, **extra), cwd=self.home, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=300)

    def test_install(self):
        fail = self.soft_fail
        r = self.make("install")
        lib = f"{PREFIX}/lib/syslab"
        said = (f"install: installed in {self.copy}: syslab-tour, syslab-trace, syslab-pair, syslab-live in bin/,\n"
                "install: the programs and the show layer in lib/syslab/, the manual pages in share/man/man1/;\n"
                f"install: its files are listed in {lib}/install_manifest.txt "
                f"(make uninstall PREFIX={PREFIX} removes them)\n")
        if (r.returncode, r.stdout, r.stderr) != (0, said, ""):
            fail(f"make install: status {r.returncode}, printed {r.stdout!r}, said {r.stderr!r}")
            return
        self.check_tree(lib)
        before = {path: (s.st_size, s.st_mtime_ns) for path, s in files_under(self.stage).items()}
        for case in (self.case_help, self.case_pair, self.case_live, self.case_trace):
            try:
                case()
            except WaitedInVain as e:
                fail(f"{case.__name__}: {e}")
        after = {path: (s.st_size, s.st_mtime_ns) for path, s in files_under(self.stage).items()}
        if after != before:
            fail(f"playing wrote into the copy: {sorted(set(after.items()) ^ set(before.items()))[:10]}")
        r = self.make("uninstall")
        gone = f"install: removed the {len(before) - 1} files of the install in {self.copy}\n"
        if (r.returncode, r.stdout, r.stderr) != (0, gone, ""):
            fail(f"make uninstall: status {r.returncode}, printed {r.stdout!r}, said {r.stderr!r}")
        left = sorted(files_under(self.stage))
        if left:
            fail(f"make uninstall left files: {left[:10]}")

    # ---- the copy as installed

    def check_tree(self, lib):
        fail = self.soft_fail
        found = files_under(self.copy)
        manifest = (self.stage / lib.lstrip("/") / "install_manifest.txt").read_text().splitlines()
        listed = {str(Path(line).relative_to(PREFIX)) for line in manifest}
        if listed | {"lib/syslab/install_manifest.txt"} != set(found):
            fail(f"the manifest lists what was installed: listed only {sorted(listed - set(found))[:10]}, "
                 f"not listed {sorted(set(found) - listed)[:10]}")
        if any(not line.startswith(PREFIX + "/") for line in manifest):
            fail("the manifest lists the paths as on the machine, without DESTDIR")
        wanted = {f"bin/syslab-{tool}" for tool in COMMANDS} | {"lib/syslab/programs.ini", "lib/syslab/names.ini",
                                                                 "lib/syslab/show/syscalls.table",
                                                                 "lib/syslab/mermaid/mermaid.min.js",
                                                                 "lib/syslab/xterm/xterm.js"}
        for p in programs.PROGRAMS:
            wanted |= {f"lib/syslab/i386/bin/{p.name}", f"lib/syslab/x86_64/bin/{p.name}",
                       f"lib/syslab/x86_64/bin/{p.name}.sites",
                       f"lib/syslab/src/{p.folder}/{p.source}", f"share/man/man1/{p.name}.1"}
        wanted |= {f"lib/syslab/{preset}/lib/librt_standin.so" for preset in ("i386", "x86_64")}
        missing = sorted(wanted - set(found))
        if missing:
            fail(f"missing from the copy: {missing}")
        for path, s in found.items():
            mode = stat.S_IMODE(s.st_mode)
            want = 0o644 if path == "lib/syslab/install_manifest.txt" else mode_wanted(path)
            if not stat.S_ISREG(s.st_mode) or mode != want:
                fail(f"{path}: a file of mode {want:o} under an umask of 077, not {mode:o}")
            if os.geteuid() == 0 and (s.st_uid, s.st_gid) != (0, 0):
                fail(f"{path}: owned by root, not {s.st_uid}:{s.st_gid}")
        for folder, _, _ in os.walk(self.copy):
            mode = stat.S_IMODE(os.stat(folder).st_mode)
            if mode != 0o755:
                fail(f"{folder}: a folder of mode 755, not {mode:o}")

    # ---- the copy as a student uses it

    def case_help(self):
        lib = self.copy / "lib" / "syslab"
        rows = (("tour", "usage: syslab-tour ", lib / "i386" / "bin"),
                ("trace", "usage: syslab-trace ", lib / "x86_64" / "bin"),
                ("pair", "usage: syslab-pair ", lib / "i386" / "bin"),
                ("live", "usage: syslab-live ", lib / "x86_64" / "bin"))
        for tool, usage, default in rows:
            r = self.play([f"syslab-{tool}", "--help"])
            if r.returncode != 0 or not r.stdout.startswith(usage) or r.stderr:
                self.soft_fail(f"syslab-{tool} --help: status {r.returncode}, printed {r.stdout[:200]!r}, "
                               f"said {r.stderr!r}")
            elif str(default) not in "".join(r.stdout.split()):   # as wrapped, at its hyphens too
                self.soft_fail(f"syslab-{tool} --help names its default, {default}: {r.stdout!r}")

    def case_pair(self):
        fail = self.soft_fail
        sock = self.tmp / "tmux"
        tmux = as_student(["tmux", "-S", str(sock)])

        def panes():
            out = subprocess.run(tmux + ["list-panes", "-s", "-t", "=syslab-queue", "-F", "#{pane_pid} #{pane_tty}"],
                                 env=self.env, capture_output=True, text=True).stdout.split("\n")
            found = [line.split() for line in out if line.strip()]
            return [(int(pid), tty) for pid, tty in found] if len(found) == 2 else None

        def program(pane, name):
            """The pane's program: on the pane's terminal, where the room's
            keeper started it, or below the pane's own process."""
            pid, tty = pane
            return next((p for p in procs.tree(pid)[1:] + procs.on_terminal(tty)
                         if p != pid and cmdline(p).endswith(f"./{name}")), None)

        r = self.play(["syslab-pair", "queue", "--detach"], SYSLAB_TMUX=str(sock))
        opened = (f"pair: session syslab-queue is open\n  attach: tmux -S {sock} attach -t syslab-queue\n"
                  "  stop:   syslab-pair --stop queue\n")
        if (r.returncode, r.stdout) != (0, opened) or "Traceback" in r.stderr:
            fail(f"syslab-pair queue --detach: status {r.returncode}, printed {r.stdout!r}, said {r.stderr!r}")
            return
        try:
            server = int(subprocess.run(tmux + ["display-message", "-p", "#{pid}"], env=self.env,
                                        capture_output=True, text=True).stdout.strip() or 0)
            a, b = until(panes, "the pair's two panes", WAIT)
            # queue_host waits for tom's line; queue_chat, started once the
            # queue is there, waits for tom's message.
            until(lambda: (p := program(a, "queue_host")) and names.stands("waits", p),
                  "queue_host waiting for its user", WAIT)
            until(lambda: (p := program(b, "queue_chat")) and names.stands("receives", p),
                  "queue_chat waiting in mq_receive", WAIT)
            running = procs.tree(server) if server else []
        finally:
            r = self.play(["syslab-pair", "--stop", "queue"], SYSLAB_TMUX=str(sock))
        closed = ("pair: session syslab-queue is closed\n  ended:   queue_host (terminal A), queue_chat (terminal B)\n"
                  f"  removed: {names.QUEUE_WORDS}\n")
        if (r.returncode, r.stdout, r.stderr) != (0, closed, ""):
            fail(f"syslab-pair --stop queue: status {r.returncode}, printed {r.stdout!r}, said {r.stderr!r}")
        # The tmux server ends with its last session, and everything the
        # pair started with it.
        try:
            until(lambda: not any(procs.alive(p) for p in running) and not processes_with(str(self.tmp)),
                  "the end of the pair's tmux server and programs", WAIT)
        except WaitedInVain:
            fail(f"left running: {[cmdline(int(p)) for p in processes_with(str(self.tmp))]}")
            subprocess.run(tmux + ["kill-server"], env=self.env, capture_output=True)

    def case_live(self):
        fail = self.soft_fail
        server = Server("queue", command=["syslab-live"], env=self.env,
                        account=student() if os.geteuid() == 0 else None)
        try:
            if server.url is None:
                fail(f"syslab-live queue printed no address: {server.out!r} {server.log()!r}")
                return
            if not re.fullmatch(r"http://127\.0\.0\.1:\d+/[A-Za-z0-9_-]+/", server.url) or \
                    server.out.decode() != f"live: queue: open {server.url}\n":
                fail(f"syslab-live queue printed {server.out!r}")
            lib = self.copy / "lib" / "syslab"
            for name, installed in (("", lib / "show" / "live" / "page" / "index.html"),
                                    ("xterm.js", lib / "xterm" / "xterm.js"),
                                    ("mermaid.min.js", lib / "mermaid" / "mermaid.min.js")):
                with urllib.request.urlopen(server.url + name, timeout=WAIT) as answer:
                    if answer.status != 200 or answer.read() != installed.read_bytes():
                        fail(f"/TOKEN/{name} serves the copy's {installed.name} ({answer.status})")
            host = server.url.split("/")[2]
            path = "/" + server.url.split("/", 3)[3] + "ws"
            code = handshake(host, path, f"http://{host}")
            if code != 101:
                fail(f"a WebSocket from the page's own origin: accepted ({code})")
        finally:
            stopped(server, "syslab-live queue")
        no_leftovers(server)

    def case_trace(self):
        fail = self.soft_fail
        r = self.play(["syslab-trace", "bit_toggle"])
        out = self.home / ".cache" / "syslab" / "trace"
        if r.returncode != 0 or "Traceback" in r.stderr:
            fail(f"syslab-trace bit_toggle: status {r.returncode}, said {r.stderr!r}, printed {r.stdout[-600:]!r}")
            return
        words = " ".join(r.stdout.split())
        if f"The scenes as sequence diagrams: {out}/index.html" not in words:
            fail(f"the trace names its page in the student's own place: {r.stdout[-600:]!r}")
        for name in ("index.html", "mermaid.min.js", "bit_toggle.txt", "bit_toggle.json"):
            if not (out / name).is_file():
                fail(f"the trace wrote {out}/{name}")
        if "strace -f -k" not in words:
            return   # no stacks here, so no source lines
        if not re.search(r"bit_toggle\.cpp:\d+", r.stdout):
            fail(f"the calls come with their source lines: {r.stdout[-600:]!r}")
        scene = json.loads((out / "bit_toggle.json").read_text())
        source = (self.copy / "lib" / "syslab" / "src" / "bits" / "bit_toggle.cpp").read_text().splitlines()
        shown = [s for s in scene.get("sources", {}).values() if s["file"] == "bits/bit_toggle.cpp"]
        if not shown or any(s["lines"] != source[s["first"] - 1:s["first"] - 1 + len(s["lines"])] for s in shown):
            fail(f"the lines around the calls are the copy's source: {scene.get('sources')}")


if __name__ == "__main__":
    main()
