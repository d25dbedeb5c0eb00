"""A class signs in through JupyterHub (tools/class.sh), as its students
do, in headless Chromium: a hub on 127.0.0.1 (a free port) for a group of
the test's own, with three accounts that the test makes (syslab-alice and
syslab-bob in the group, syslab-carol not), and each student's server the
live server of an installed copy (tools/install.sh into a temporary
prefix, as make install does), in hub mode.

Alice signs in, picks the queue scene from her server's list and plays its
dialogue key by key; bob, at the same moment, opens the teacher's link
(/hub/user-redirect/scene/queue/) and plays it with lines of his own. Each
page shows exactly its own dialogue, an arrow comes for the first Enter,
and the programs run as the student. Bob is refused alice's server, in the
browser and with his token in an Authorization header; carol's sign-in is
refused; once alice signs out (in another tab), her server refuses her
within 30 s and her open page is ended. Bob's server, with no page open,
ends by itself (--quit-after), the hub sees it, and his next visit starts
it again with no button to press. After the hub's Ctrl-C no process of the
three accounts is left, nor a namespace or a temporary directory of
theirs. The accounts and the group go however the test ends, and those
left by a killed run go before it starts. As root; otherwise skipped
(status 77) with the reason, and only the tool's refusal to a normal user
is checked.

    SUITE_SOURCE_DIR=$PWD SUITE_BIN=build/x86_64/bin PYTHONPATH=$PWD:$PWD/tests \
        /usr/bin/python3 tests/class_test.py"""

import ctypes
import dataclasses
import json
import os
import pwd
import grp
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import types
import urllib.error
import urllib.request
from pathlib import Path

import live_test
import show_checks
from show.draw.browser import Browser, BrowserError, executable
from show.scenes import BY_NAME, Type

SOURCE = Path(show_checks.source_dir()).resolve()
GROUP = "syslab-class-test"
# Each account, and whether it is in the group.
ACCOUNTS = {"syslab-alice": True, "syslab-bob": True, "syslab-carol": False}
ACCOUNTS_ALICE, ACCOUNTS_BOB, _ = ACCOUNTS
# Bob's lines where they are not alice's: each page must show its own.
BOB_LINES = {"hello jerry": "hello jerry, bob here", "hi tom, the queue works": "hi tom, bob's queue works"}
# The accounts' comment: an account of these names without it is not the
# test's, and is left alone.
MARK = "syslab class test"
# The work directories of the test's runs.
PREFIX = "syslab-class-test."
# Time for the hub to start, and for a sign-in's round of pages (the hub
# starting the student's server among them); the revocation's promise.
START = 120
PAGES = 60
REVOKED_WITHIN = 30
# How long a student's server may have no page open (minutes): longer than
# any step of the test between two requests of a student's.
QUIT_AFTER = 0.5
# What the tool says, first, of what holds each student's server.
HELD_BY_CGROUP = r"each student's server, with all it starts, is held to \d+ tasks and [\d.]+ GB of memory \(a cgroup each, under (\S+)\)"
HELD_BY_SCOPE = r"each student's server, with all it starts, is held to \d+ tasks and [\d.]+ GB of memory \(a systemd scope each\)"
NOT_HELD = r"no limit for each student's server as a whole here \(.+\): each page is held to its own"


def proc_uids(pid):
    """The real and effective uid of a process, or None once it is gone."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("Uid:"):
                return set(map(int, line.split()[1:3]))
    except OSError:
        pass
    return None


def processes_of(uids):
    return [int(p) for p in os.listdir("/proc") if p.isdigit() and (proc_uids(p) or set()) & uids]


def processes_with_env(name, start):
    """The processes whose environment sets name to a value that starts
    with start."""
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                env = Path(f"/proc/{p}/environ").read_bytes().split(b"\0")
            except OSError:
                continue
            if any(e.startswith(f"{name}={start}".encode()) for e in env):
                found.append(int(p))
    return found


def server_of(uid):
    """The pid of the student's server: their process that the hub
    started (its parent is not theirs)."""
    for pid in processes_of({uid}):
        if proc_uids(live_test.parent(pid)) != {uid} and "show.live.server" in live_test.cmdline(pid):
            return pid
    return None


class Served:
    """A student's server as live_test's Player knows a server: its process."""

    def __init__(self, pid):
        self.process = types.SimpleNamespace(pid=pid)


def bobs(scene):
    """The scene as bob plays it: his own lines where BOB_LINES has them."""
    steps = tuple(dataclasses.replace(s, text=BOB_LINES.get(s.text, s.text)) if isinstance(s, Type) else s
                  for s in scene.steps)
    return dataclasses.replace(scene, steps=steps)


def bobs_row(row):
    for alices, his in BOB_LINES.items():
        row = row.replace(alices, his)
    return row


def namespaces_of(names):
    """The namespaces that a process of these accounts is in (lsns)."""
    listed = subprocess.run(["lsns", "--json", "-o", "NS,TYPE,PID,USER"], capture_output=True, text=True)
    return [n for n in json.loads(listed.stdout or '{"namespaces": []}')["namespaces"] if n.get("user") in names]


def kill_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def files_of(uids):
    """What the accounts own in the temporary directories."""
    found = []
    for folder in {tempfile.gettempdir(), "/tmp", "/var/tmp", "/dev/shm"}:
        if os.path.isdir(folder):
            for name in os.listdir(folder):
                try:
                    if os.lstat(f"{folder}/{name}").st_uid in uids:
                        found.append(f"{folder}/{name}")
                except FileNotFoundError:
                    pass
    return found


def remove_accounts():
    """Removes the test's accounts and group, ending their processes and a
    killed run's hub first; refuses (the reason) where an account or group
    of these names is not the test's."""
    for name in ACCOUNTS:
        try:
            entry = pwd.getpwnam(name)
        except KeyError:
            continue
        if entry.pw_gecos != MARK:
            return f"an account named {name} exists that this test did not make"
    kill_all(processes_with_env("SYSLAB_CLASS_SETTINGS", f"{tempfile.gettempdir()}/{PREFIX}"))
    for name in ACCOUNTS:
        try:
            uid = pwd.getpwnam(name).pw_uid
        except KeyError:
            continue
        # Until none is left: a process may start another as it is killed.
        while processes_of({uid}):
            kill_all(processes_of({uid}))
            time.sleep(0.05)
        subprocess.run(["userdel", name], check=True)
    try:
        grp.getgrnam(GROUP)
        subprocess.run(["groupdel", GROUP], check=True)
    except KeyError:
        pass
    for old in Path(tempfile.gettempdir()).glob(PREFIX + "*"):
        shutil.rmtree(old, ignore_errors=True)
    return None


def make_accounts():
    """The group, and each account with a password of its own."""
    subprocess.run(["groupadd", GROUP], check=True)
    passwords = {}
    for name, member in ACCOUNTS.items():
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        "--comment", MARK, *(["-G", GROUP] if member else []), name], check=True)
        passwords[name] = f"pw-{os.urandom(9).hex()}"
    subprocess.run(["chpasswd"], input="".join(f"{n}:{p}\n" for n, p in passwords.items()), text=True,
                   check=True)
    return passwords


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_with_this_process():
    # The tool ends its hub, and all the hub started, if the test is killed.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


def install_copy(work):
    """The installed copy the students' servers run, in a prefix under
    work (as make install puts one, with the x86_64 build alone: the live
    server needs no other); the prefix."""
    prefix = f"{work}/prefix"
    build = Path(show_checks.setting("SUITE_BIN")).resolve().parent
    subprocess.run([str(SOURCE / "tools" / "install.sh"), "--prefix", prefix, "--i386", "none",
                    "--x86_64", str(build)], check=True, capture_output=True, env=show_checks.user_env())
    return prefix


def leave(browser, then):
    """Marks the page that is there, then leaves it (then: a script that
    navigates, or a URL to open): until() waits for pages after it."""
    if browser.session is not None:
        browser.evaluate("window.syslabLeft = true")
    if then.startswith("http"):
        browser.open(then)
    else:
        browser.evaluate(then)


def until(browser, outcomes, seconds=PAGES):
    """The name of the first of outcomes ({name: JavaScript condition})
    that holds on a page once it has loaded, through the navigations that
    lead there (the page that leave() left does not count)."""
    tests = " || ".join(f"(({js}) && {json.dumps(name)})" for name, js in outcomes.items())
    expression = f"!window.syslabLeft && document.readyState === 'complete' && document.body && ({tests})"
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = browser.evaluate(expression)
        except BrowserError as e:
            # A page that goes while it is asked: ask the next.
            if "context" not in str(e).lower() and "navigat" not in str(e).lower():
                raise
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            where = browser.evaluate("location.href + ': ' + (document.body ? document.body.innerText : '')")
            raise BrowserError(f"none of {list(outcomes)} within {seconds} s; the page: {where[:300]}")
        time.sleep(0.05)


def text_has(words):
    return f"document.body.innerText.includes({json.dumps(words)})"


# The hub's pages: its sign-in form, the same with its refusal, and its
# page of an HTTP error ("403 : Forbidden"); a student's server's list of
# scenes.
SIGN_IN = "document.getElementById('login_submit')"
SIGN_IN_REFUSED = "document.querySelector('.login_error')"
HUB_ERROR = r"/^\s*\d{3} : /.test(document.querySelector('h1') ? document.querySelector('h1').innerText : '')"
SCENE_LIST = "document.getElementById('scenes')"


def submit_sign_in(browser, base, name, password):
    leave(browser, f"{base}hub/login")
    until(browser, {"form": SIGN_IN})
    leave(browser, f"document.getElementById('username_input').value = {json.dumps(name)};"
                   f"document.getElementById('password_input').value = {json.dumps(password)};"
                   "document.getElementById('login_submit').click(); true")


def server_cookie(browser, base, name):
    cookies = browser.call("Network.getCookies", {"urls": [f"{base}user/{name}/"]})["cookies"]
    return next((c["value"] for c in cookies if c["name"] == "syslab-token"), None)


def fetch(url, headers):
    """(status, body) of a GET that follows no redirect."""
    class Stay(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args):
            return None
    request = urllib.request.Request(url, headers=dict(headers, Accept="text/html"))
    try:
        with urllib.request.build_opener(Stay).open(request, timeout=PAGES) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def routes(state):
    """The proxy's routes, from its API (its port and token in the state)."""
    settings = json.loads(Path(f"{state}/settings.json").read_text())
    token = Path(f"{state}/proxy_token").read_text().strip()
    request = urllib.request.Request(f"http://127.0.0.1:{settings['proxy_api_port']}/api/routes",
                                     headers={"Authorization": f"token {token}"})
    with urllib.request.urlopen(request, timeout=PAGES) as r:
        return json.loads(r.read())


class Door:
    """tools/class.sh, in a session of its own as in a terminal of its
    own."""

    def __init__(self, *args):
        self.p = subprocess.Popen([str(SOURCE / "tools" / "class.sh"), *args], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                  preexec_fn=end_with_this_process, env=show_checks.user_env())

    def first_line(self):
        out = b""
        deadline = time.monotonic() + START
        while b"\n" not in out:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.p.stdout], [], [], left)[0]:
                return out.decode()
            chunk = os.read(self.p.stdout.fileno(), 4096)
            if not chunk:
                return out.decode()
            out += chunk
        return out.decode()

    def ctrl_c(self):
        """Ctrl-C, as the terminal sends it to its foreground group; (status,
        the rest of its output, its errors)."""
        os.killpg(self.p.pid, signal.SIGINT)
        out, err = self.p.communicate(timeout=START)
        return self.p.returncode, out.decode(), err.decode()

    def kill(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGTERM)
            try:
                self.p.communicate(timeout=START)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.communicate()


class ClassTest(show_checks.ShowTest):
    def test_refusals(self):
        """What the tool refuses, each with one line that says why, before
        anything starts."""
        if os.geteuid() != 0:
            p = subprocess.run([str(SOURCE / "tools" / "class.sh")], capture_output=True, text=True,
                               env=show_checks.user_env(), timeout=START)
            user = pwd.getpwuid(os.geteuid()).pw_name
            self.assertEqual((p.returncode, p.stdout), (2, ""))
            self.assertRegex(p.stderr, f"^class: refusing to run as {user}: .* only root may do .*\n$")
            return
        # Not the class's prefix: that test removes what a killed run of
        # its own left.
        work = tempfile.mkdtemp(prefix="syslab-class-refusals.")
        # A port that another process listens on.
        held = socket.create_server(("127.0.0.1", 0))
        try:
            os.chmod(work, 0o755)
            shutil.copytree(SOURCE / "show", f"{work}/show", ignore=shutil.ignore_patterns("__pycache__"))
            os.makedirs(f"{work}/tools")
            for script in ("class.sh", "show.sh"):
                shutil.copy2(SOURCE / "tools" / script, f"{work}/tools/{script}")
            subprocess.run(["chmod", "-R", "a+rX", work], check=True)
            tool = f"{work}/tools/class.sh"
            env = {"PATH": "/usr/sbin:/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/nonexistent"}
            nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "env", "-i",
                      *(f"{k}={v}" for k, v in env.items())]
            root = grp.getgrgid(0).gr_name
            rows = [
                ("a normal user", [*nobody, tool], r"refusing to run as nobody: the hub starts each student's "
                 r"server as that student, which only root may do \(.*\)"),
                ("no such group", [tool, "--group", "syslab-no-such-group"],
                 r"there is no group syslab-no-such-group: make it \(groupadd syslab-no-such-group\) .*"),
                ("an admin outside the group", [tool, "--group", root, "--admin", "nobody"],
                 f"the admin nobody is not a member of the group {root}: .*"),
                ("no such admin", [tool, "--group", root, "--admin", "syslab-no-such-user"],
                 "there is no user syslab-no-such-user to make an admin"),
                ("a certificate without its key", [tool, "--group", root, "--cert", "/etc/hostname"],
                 r"TLS needs both --cert FILE and --key FILE"),
                ("a students' server not installed", [tool, "--group", root, "--single-user", "/nonexistent/live --hub"],
                 r"the students' server /nonexistent/live is not installed .*"),
            ]
            rows.append(("a port in use", [tool, "--group", root, "--port", str(held.getsockname()[1])],
                         f"cannot listen on 127.0.0.1:{held.getsockname()[1]}: Address already in use"))
            if shutil.which("jupyterhub") is None:
                rows[1:] = [("JupyterHub not installed", [tool],
                             r"JupyterHub is not installed: run tools/setup.sh class as root")]
            for name, argv, line in rows:
                with self.subTest(name):
                    p = subprocess.run(argv, capture_output=True, text=True, env=env, cwd="/", timeout=START)
                    self.assertEqual((p.returncode, p.stdout), (2, ""), p.stderr)
                    self.assertRegex(p.stderr, f"^class: {line}\n$")
        finally:
            held.close()
            shutil.rmtree(work)

    def test_class(self):
        if os.geteuid() != 0:
            self.skipTest("it makes accounts and starts a hub that runs servers as them, which needs root")
        if shutil.which("jupyterhub") is None:
            self.skipTest("JupyterHub is not installed (tools/setup.sh class installs it)")
        if executable() is None:
            self.skipTest("chromium is not installed (tools/setup.sh installs it)")
        for needed in ("mermaid/mermaid.min.js", "xterm/xterm.js"):
            if not (SOURCE / "build" / needed).is_file():
                self.skipTest(f"the install needs build/{needed} (tools/setup.sh live fetches it)")
        why = remove_accounts()
        if why:
            self.skipTest(why)
        live_test._running = self
        work = tempfile.mkdtemp(prefix=PREFIX)
        door = None
        try:
            os.chmod(work, 0o755)
            prefix = install_copy(work)
            passwords = make_accounts()
            uids = {pwd.getpwnam(n).pw_uid for n in ACCOUNTS}
            alice, bob, carol = ACCOUNTS
            port = free_port()
            base = f"http://127.0.0.1:{port}/"
            state = f"{work}/state"
            door = Door("--group", GROUP, "--port", str(port), "--state", state, "--quit-after", f"{QUIT_AFTER:g}",
                        "--single-user", f"{prefix}/bin/syslab-live --hub")
            line = door.first_line()
            self.assertEqual(line, f"class: open {base} (members of the group {GROUP} sign in; "
                                   f"the hub's log: {state}/hub.log)\n")
            self.assertEqual(os.stat(state).st_mode & 0o777, 0o700)
            with Browser(width=1700, height=1400, loopback=True) as a, \
                    Browser(width=1700, height=1400, loopback=True) as b:
                pages = self.sign_in_and_open(a, b, base, passwords)
                self.check_as_students(pages, uids)
                self.play_both(pages)
                self.check_tokens(pages, base)
                self.check_sign_out(a, pages[alice], base)
                # Bob, signed in, on alice's page: the hub refuses him.
                leave(b, f"{base}user/{alice}/")
                self.assertEqual(until(b, {"list": SCENE_LIST, "refused": HUB_ERROR}), "refused")
                self.assertIn("403 : Forbidden", b.evaluate("document.body.innerText"))
                # Bob goes on: his server's list.
                leave(b, f"{base}user/{bob}/")
                self.assertEqual(until(b, {"list": SCENE_LIST, "sign in": SIGN_IN, "hub error": HUB_ERROR}), "list")
                bobs_server = processes_of({pwd.getpwnam(bob).pw_uid})
                self.assertTrue(bobs_server)

                # Carol, in the browser alice left, is not in the group: the
                # hub does not let her in.
                submit_sign_in(a, base, carol, passwords[carol])
                seen = until(a, {"server": "location.pathname.startsWith('/user/')", "refused": SIGN_IN_REFUSED,
                                 "hub error": HUB_ERROR})
                self.assertEqual(seen, "refused")
                self.assertEqual(processes_of({pwd.getpwnam(carol).pw_uid}), [])

                self.check_quit(b, base, state, bobs_server)

            status, out, err = door.ctrl_c()
            self.assertEqual((status, out), (0, "class: ended\n"))
            self.assertRegex(err, f"^class: ({HELD_BY_CGROUP}|{HELD_BY_SCOPE}|{NOT_HELD})\n$")
            self.assertEqual(processes_of(uids), [], "processes of the accounts after Ctrl-C")
            self.assertEqual(processes_with_env("SYSLAB_CLASS_SETTINGS", state), [], "the hub or its proxy")
            self.assertEqual(files_of(uids), [], "temporary files of the accounts after Ctrl-C")
            self.assertEqual(namespaces_of(ACCOUNTS), [], "namespaces of the accounts after Ctrl-C")
            held = re.match(f"^class: {HELD_BY_CGROUP}", err)
            if held:
                self.assertFalse(os.path.exists(held.group(1)), "the class's cgroup after Ctrl-C")
            # Refused for the group, not for her password (the log is whole
            # once the hub has ended).
            self.assertIn(f"User '{carol}' not allowed", Path(f"{state}/hub.log").read_text())
        finally:
            if door is not None:
                door.kill()
            why = remove_accounts()
            shutil.rmtree(work, ignore_errors=True)
            self.assertIsNone(why)
            for name in ACCOUNTS:
                self.assertRaises(KeyError, pwd.getpwnam, name)

    def sign_in_and_open(self, a, b, base, passwords):
        """Alice and bob sign in at the same moment; alice picks the queue
        scene from her server's list, bob follows the teacher's link. Their
        pages, by name: (Page, the student's server)."""
        alice, bob, _ = ACCOUNTS
        submit_sign_in(a, base, alice, passwords[alice])
        submit_sign_in(b, base, bob, passwords[bob])
        seen = until(a, {"list": SCENE_LIST, "refused": SIGN_IN_REFUSED, "hub error": HUB_ERROR})
        self.assertEqual(seen, "list", f"{alice} did not reach her server's list of scenes")
        self.assertEqual(a.evaluate("location.pathname"), f"/user/{alice}/")
        self.assertIn("queue_host and queue_chat", a.evaluate("document.getElementById('scenes').innerText"))
        leave(a, "document.querySelector('a[href=\"scene/queue/\"]').click(); true")
        # Bob signed in meanwhile; the teacher's link leads him to his own
        # server's page of the scene (the hub's page waits for the server).
        until(b, {"signed in": "!location.pathname.startsWith('/hub/login')"})
        leave(b, f"{base}hub/user-redirect/scene/queue/")
        pages = {}
        for browser, name in ((a, alice), (b, bob)):
            page = live_test.Page(browser)
            self.assertEqual((page.state, browser.evaluate("location.pathname")),
                             ("playing", f"/user/{name}/scene/queue/"), f"{name}'s page of the queue scene")
            self.assertFalse(browser.evaluate("document.getElementById('list').hidden"),
                             "the page shows the way back to the list")
            pages[name] = (page, Served(server_of(pwd.getpwnam(name).pw_uid)))
        return pages

    def check_as_students(self, pages, uids):
        """Each server runs as its student, with its temporary directory,
        and its pages' programs too."""
        for name, (page, served) in pages.items():
            uid = pwd.getpwnam(name).pw_uid
            self.assertEqual(proc_uids(served.process.pid), {uid}, f"{name}'s server runs as {name}")
            # Its page's first program (queue_host, under its tracer).
            host = live_test.until(lambda: live_test.Player(page, served, BY_NAME["queue"]).pid("A"),
                                   f"{name}'s queue_host")
            self.assertEqual((proc_uids(host), proc_uids(live_test.parent(host))), ({uid}, {uid}),
                             f"{name}'s programs and their tracer run as {name}")
        self.assertTrue(files_of(uids), "the servers' temporary directories")

    def play_both(self, pages):
        """Both dialogues at the same moment, key by key; then each page
        shows exactly its own, and an arrow comes for the first Enter."""
        scene = BY_NAME["queue"]
        plays = {name: live_test.Player(page, served, scene if name != ACCOUNTS_BOB else bobs(scene))
                 for name, (page, served) in pages.items()}
        failed = {}

        def play(name):
            try:
                plays[name].play()
            except Exception as e:   # told in the test's own thread
                failed[name] = e
        threads = [threading.Thread(target=play, args=(name,)) for name in plays]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failed, {}, "both dialogues played")
        for name, player in plays.items():
            page, served = pages[name]
            for side in "AB":
                want = [bobs_row(r) if name == ACCOUNTS_BOB else r for r in live_test.expected_rows(scene)[side]]
                try:
                    live_test.until(lambda: page.rows(side) == want, f"{name}'s terminal {side}")
                except AssertionError:
                    pass
                self.assertEqual(page.rows(side), want, f"{name}'s terminal {side}")
            first = BOB_LINES["hello jerry"] if name == ACCOUNTS_BOB else "hello jerry"
            enter = next(t for t, _, text in player.enters if text == first)
            # An arrow comes for the Enter (how soon is the live page's own
            # test's to measure, one page at a time: here two browsers draw
            # at once).
            live_test.arrow_drawn(page, enter, lambda s, t, l: "queue_host" in s and "/vaxo" in t
                                  and l.startswith("mq_timedsend"))

    def check_tokens(self, pages, base):
        """Alice's server refuses bob's token, and takes hers."""
        alice, bob, _ = ACCOUNTS
        tokens = {n: server_cookie(pages[n][0].b, base, n) for n in (alice, bob)}
        self.assertTrue(all(tokens.values()), tokens)
        status, body = fetch(f"{base}user/{alice}/", {"Authorization": f"token {tokens[bob]}"})
        self.assertEqual((status, body), (403, f"403: {bob} may not use {alice}'s server\n"))
        status, body = fetch(f"{base}user/{alice}/", {"Authorization": f"token {tokens[alice]}"})
        self.assertEqual(status, 200)
        self.assertIn("syslab live: the scenes", body)
        self.tokens = tokens

    def check_sign_out(self, a, page_of, base):
        """Alice signs out in another tab: her server refuses her cookie
        within 30 s, and her open page is ended within that time too."""
        alice = ACCOUNTS_ALICE
        page, _ = page_of
        signed_out = time.monotonic()
        tab = a.call("Target.createTarget", {"url": f"{base}hub/logout"}, session=False)["targetId"]
        cookie = {"Cookie": f"syslab-token={self.tokens[alice]}"}
        while fetch(f"{base}user/{alice}/", cookie)[0] == 200:
            self.assertLess(time.monotonic() - signed_out, REVOKED_WITHIN,
                            "her server still takes her after she signed out")
            time.sleep(0.5)
        status, _ = fetch(f"{base}user/{alice}/", cookie)
        self.assertEqual(status, 302, "sent to sign in again")
        while a.evaluate("document.body.dataset.state") != "ended":
            self.assertLess(time.monotonic() - signed_out, REVOKED_WITHIN, "her page still plays after she signed out")
            time.sleep(0.2)
        self.assertIn("sign in again", a.evaluate("document.getElementById('status').textContent"))
        a.call("Target.closeTarget", {"targetId": tab}, session=False)
        # In her browser, her server's address sends her to sign in.
        leave(a, f"{base}user/{alice}/")
        self.assertEqual(until(a, {"list": SCENE_LIST, "sign in": SIGN_IN}), "sign in")

    def check_quit(self, b, base, state, before):
        """Bob's server (its processes before), with no page open (his list
        is no page), ends by itself; once the hub has seen it and taken its
        route away, his next visit starts it again, without a button."""
        bob = ACCOUNTS_BOB
        quiet = time.monotonic()
        # Its quiet time, the server's look every quarter of it, the hub's
        # poll (10 s) and the proxy's answer.
        deadline = quiet + QUIT_AFTER * 60 * 1.25 + 10 + PAGES
        while f"/user/{bob}" in routes(state):
            self.assertLess(time.monotonic(), deadline, "bob's server did not end, or the hub did not see it")
            time.sleep(0.5)
        self.assertEqual(processes_of({pwd.getpwnam(bob).pw_uid}), [], "bob's server ended with all it started")
        leave(b, f"{base}user/{bob}/")
        self.assertEqual(until(b, {"list": SCENE_LIST, "sign in": SIGN_IN, "hub error": HUB_ERROR}), "list")
        again = processes_of({pwd.getpwnam(bob).pw_uid})
        self.assertTrue(again and not set(again) & set(before), (before, again))


if __name__ == "__main__":
    show_checks.main()
