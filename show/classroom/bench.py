"""Figures of a class on one server: N students signed in through the hub
(tools/class.sh), each typing into their own page of the queue scene.
Not a test: figures, with the goals beside them.

    tools/bench-class.sh --students N [--seconds S] [--prefix DIR]

As root. It makes N accounts in a group of its own (removed afterwards,
however it ends: those of a killed run go at the next start too), starts
a class hub on a free port of the loopback with the installed live server
(/usr/local, or --prefix; where none is installed, this checkout's
x86_64 build installed into a temporary prefix), and signs every student
in at once through the hub with an HTTP client of its own (the hub's form,
then its OAuth dance to the student's server: no browser), which says how
long the servers took to start. Each student then opens their queue
page's WebSocket, as the page does, and types a line every 2 s, key by
key as the page sends keystrokes: tom's line in terminal A, then jerry's
answer in terminal B, in turns, as the scene goes. It measures

    echo     from a keystroke sent to its echo coming back in the
             terminal's output
    arrow    from an Enter sent to the first diagram that shows the read
             of that line (user -> program: read(0) "LINE\\n")

at the 50th and 95th percentile over every student, and, while they type,
each student's memory (the proportional set size, PSS, of their server
and its helpers: the suite's programs and their tracer not counted) and
CPU, and the hub's own (the hub, the proxy). The goal: 30 students on 2
cores, echo p95 <= 50 ms, arrow p95 <= 1 s."""

import argparse
import asyncio
import grp
import http.client
import json
import os
import pwd
import re
import secrets
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

import websockets
import websockets.exceptions

from show import suite

GROUP = "syslab-bench"
NAME = "syslab-bench-{:02d}"
# An account of these names without this comment is not the bench's.
MARK = "syslab class bench"
WORK_PREFIX = "syslab-class-bench."
# One line every this many seconds on each page.
EVERY = 2.0
# How long the hub may take to start, and a student's server with it.
START = 600
GOALS = {"echo": 0.050, "arrow": 1.0}
# The suite's programs and their tracer: not counted in a student's memory.
NOT_COUNTED = {"strace", "queue_host", "queue_chat"}


def say(text):
    print(f"bench-class: {text}", flush=True)


# ---------------------------------------------------------------- accounts

def accounts_left():
    """The bench's accounts that exist now (a killed run's too); raises
    SystemExit where an account of its names is not the bench's."""
    found = []
    for entry in pwd.getpwall():
        if re.fullmatch(r"syslab-bench-\d\d", entry.pw_name):
            if entry.pw_gecos != MARK:
                raise SystemExit(f"bench-class: an account named {entry.pw_name} exists that the bench did not make")
            found.append(entry.pw_name)
    return found


def processes_of(uids):
    found = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                line = next(l for l in Path(f"/proc/{p}/status").read_text().splitlines() if l.startswith("Uid:"))
            except (OSError, StopIteration):
                continue
            if set(map(int, line.split()[1:3])) & uids:
                found.append(int(p))
    return found


def remove_accounts():
    """Removes the bench's accounts and group, ending their processes."""
    for name in accounts_left():
        uid = pwd.getpwnam(name).pw_uid
        while processes_of({uid}):
            for pid in processes_of({uid}):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            time.sleep(0.05)
        subprocess.run(["userdel", name], check=True)
    try:
        grp.getgrnam(GROUP)
        subprocess.run(["groupdel", GROUP], check=True)
    except KeyError:
        pass
    for old in Path(tempfile.gettempdir()).glob(WORK_PREFIX + "*"):
        shutil.rmtree(old, ignore_errors=True)


def make_accounts(n):
    """{name: password} of n accounts in the bench's group."""
    subprocess.run(["groupadd", GROUP], check=True)
    passwords = {}
    for i in range(1, n + 1):
        name = NAME.format(i)
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        "--comment", MARK, "-G", GROUP, name], check=True)
        passwords[name] = secrets.token_hex(12)
    subprocess.run(["chpasswd"], input="".join(f"{n}:{p}\n" for n, p in passwords.items()), text=True, check=True)
    return passwords


# ------------------------------------------------------------ the HTTP client

class Client:
    """A student's browser, as far as signing in goes: its cookies (by
    name: the hub's and the server's never share one) and plain requests
    whose redirects it follows itself."""

    def __init__(self, port):
        self.port = port
        self.cookies = {}

    def request(self, method, target, body=None):
        """(status, Location, body) of one request."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=START)
        headers = {"Accept": "text/html"}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            conn.request(method, target, body=body, headers=headers)
            r = conn.getresponse()
            data = r.read()
            for value in r.headers.get_all("Set-Cookie") or []:
                pair = value.split(";", 1)[0]
                name, _, val = pair.partition("=")
                if "max-age=0" in value.lower().replace(" ", "") or "expires=thu, 01 jan 1970" in value.lower():
                    self.cookies.pop(name, None)
                else:
                    self.cookies[name] = val
            return r.status, r.headers.get("Location"), data
        finally:
            conn.close()

    def follow(self, target, body=None):
        """(status, final path, body) after the redirects."""
        method = "POST" if body is not None else "GET"
        for _ in range(20):
            status, location, data = self.request(method, target, body)
            if status not in (301, 302, 303, 307) or not location:
                return status, target, data
            target = urllib.parse.urljoin(target, location)
            if target.startswith("http"):
                target = "/" + target.split("/", 3)[3]
            method, body = "GET", None
        raise RuntimeError(f"too many redirects at {target}")

    def sign_in(self, name, password):
        """Signs in, starts the server and waits for its list of scenes;
        the seconds from the sign-in to the list."""
        began = time.monotonic()
        form = urllib.parse.urlencode({"username": name, "password": password})
        status, _, _ = self.follow("/hub/login", form)
        deadline = began + START
        while True:
            status, path, data = self.follow(f"/user/{name}/")
            if status == 200 and b'id="scenes"' in data:
                return time.monotonic() - began
            if time.monotonic() > deadline:
                raise RuntimeError(f"{name}: no list of scenes within {START} s ({status} at {path})")
            time.sleep(0.25)


# --------------------------------------------------------------- the typing

class Student:
    """One student's page of the queue scene, over its WebSocket."""

    def __init__(self, name, port, token):
        self.name, self.port, self.token = name, port, token
        self.out = {"A": "", "B": ""}
        self.echo = []       # seconds, one per keystroke
        self.arrow = []      # seconds, one per Enter
        self.waiting = None  # (side, what must show, future)
        self.diagrams = asyncio.Queue()

    async def run(self, seconds, offset):
        uri = f"ws://127.0.0.1:{self.port}/user/{self.name}/scene/queue/ws"
        async with websockets.connect(uri, origin=f"http://127.0.0.1:{self.port}", max_size=None,
                                      extra_headers={"Cookie": f"syslab-token={self.token}"}) as ws:
            self.ws = ws
            hello = json.loads(await ws.recv())
            if hello.get("t") != "hello":
                raise RuntimeError(f"{self.name}: {hello}")
            reader = asyncio.create_task(self._read())
            for side in ("A", "B"):
                await ws.send(json.dumps({"t": "size", "side": side, "cols": 80, "rows": 24}))
            await ws.send(json.dumps({"t": "start"}))
            try:
                await self._shows("A", "tom : ")
                await asyncio.sleep(offset)
                end = time.monotonic() + seconds
                n = 0
                while time.monotonic() < end:
                    began = time.monotonic()
                    n += 1
                    side, prompt = ("A", "tom : ") if n % 2 else ("B", "jerry : ")
                    await self._shows(side, prompt)
                    await self._line(side, f"line {n} of {self.name[-2:]}")
                    await asyncio.sleep(max(0.0, EVERY - (time.monotonic() - began)))
            finally:
                reader.cancel()

    async def _read(self):
        async for raw in self.ws:
            now = time.monotonic()
            # A diagram is the whole Mermaid text each time, and grows: it
            # is searched as it came, not decoded, so that the bench's own
            # work stays small beside what it measures.
            if raw.startswith('{"t": "diagram"'):
                self.diagrams.put_nowait((now, raw))
                continue
            m = json.loads(raw)
            if m["t"] == "out":
                self.out[m["side"]] += m["data"]
                self.out[m["side"]] = self.out[m["side"]][-4096:]
                if self.waiting and self.waiting[0] == m["side"] and self.waiting[1] in self.out[m["side"]] \
                        and not self.waiting[2].done():
                    self.waiting[2].set_result(now)

    async def _shows(self, side, text, after=None):
        """Waits until the side's output ends with text (after: since it
        was cleared); the moment it came."""
        future = asyncio.get_running_loop().create_future()
        if self.out[side].endswith(text):
            return time.monotonic()
        self.waiting = (side, text, future)
        return await asyncio.wait_for(future, START)

    async def _line(self, side, text):
        """Types the line key by key, each once the last one's echo came,
        then Enter; notes each echo's and the arrow's time."""
        for ch in text:
            self.out[side] = ""
            sent = time.monotonic()
            future = asyncio.get_running_loop().create_future()
            self.waiting = (side, ch, future)
            await self.ws.send(json.dumps({"t": "key", "side": side, "data": ch}))
            came = await asyncio.wait_for(future, START)
            self.echo.append(came - sent)
        while not self.diagrams.empty():
            self.diagrams.get_nowait()
        self.out[side] = ""
        sent = time.monotonic()
        await self.ws.send(json.dumps({"t": "key", "side": side, "data": "\r"}))
        # The read's label as the diagram's JSON spells it.
        read = re.compile(rf"user{side}->>p\d+: " + re.escape(json.dumps(f'read(0) "{text}\\n"')[1:-1]))
        while True:
            when, diagram = await asyncio.wait_for(self.diagrams.get(), START)
            if read.search(diagram):
                self.arrow.append(when - sent)
                return


# ----------------------------------------------------------- the processes

def pss_kb(pid):
    try:
        m = re.search(r"^Pss:\s+(\d+) kB", Path(f"/proc/{pid}/smaps_rollup").read_text(), re.M)
    except OSError:
        return 0
    return int(m.group(1)) if m else 0


def cpu_s(pid):
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def counted(uid):
    """The processes of a student that count: the server and its helpers,
    not the suite's programs nor their tracer."""
    return [p for p in processes_of({uid}) if comm(p) not in NOT_COUNTED]


def hub_processes(state):
    """The hub and its proxy: the processes whose environment names the
    class's settings in state."""
    found = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                env = Path(f"/proc/{p}/environ").read_bytes()
            except OSError:
                continue
            if f"SYSLAB_CLASS_SETTINGS={state}/".encode() in env:
                found[int(p)] = comm(int(p))
    return found


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


# ---------------------------------------------------------------- the whole

def installed(prefix, work):
    """The live server to give the hub: prefix's, or this checkout's
    x86_64 build installed under work."""
    if prefix:
        live = Path(prefix) / "bin" / "syslab-live"
        if not live.is_file():
            raise SystemExit(f"bench-class: no {live}")
        return str(live)
    if Path("/usr/local/bin/syslab-live").is_file():
        return "/usr/local/bin/syslab-live"
    into = f"{work}/prefix"
    subprocess.run([str(suite.TOP / "tools" / "install.sh"), "--prefix", into, "--i386", "none", "--x86_64",
                    str(suite.bin_dir("x86_64").parent)], check=True, stdout=subprocess.DEVNULL)
    return f"{into}/bin/syslab-live"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_hub(work, live, port):
    state = f"{work}/state"
    hub = subprocess.Popen([str(suite.TOP / "tools" / "class.sh"), "--group", GROUP, "--port", str(port),
                            "--state", state, "--single-user", f"{live} --hub"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    out = b""
    deadline = time.monotonic() + START
    while b"class: open" not in out:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([hub.stdout], [], [], left)[0]:
            raise SystemExit("bench-class: the hub did not start")
        chunk = os.read(hub.stdout.fileno(), 4096)
        if not chunk:
            raise SystemExit(f"bench-class: the hub ended: {hub.stderr.read().decode()}")
        out += chunk
    return hub, state


def stop_hub(hub):
    if hub.poll() is None:
        os.killpg(hub.pid, signal.SIGINT)
        try:
            hub.wait(START)
        except subprocess.TimeoutExpired:
            os.killpg(hub.pid, signal.SIGKILL)
            hub.wait()


def sign_all_in(port, passwords):
    """Signs every student in at once; {name: (seconds to start, token)}."""
    results, errors = {}, []

    def one(name):
        client = Client(port)
        try:
            took = client.sign_in(name, passwords[name])
            results[name] = (took, client.cookies.get("syslab-token"))
        except Exception as e:   # said once all are done
            errors.append(f"{name}: {e}")
    threads = [threading.Thread(target=one, args=(n,)) for n in passwords]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise SystemExit("bench-class: " + "; ".join(errors[:5]))
    return results, time.monotonic() - began


async def type_all(port, tokens, seconds, state, uids):
    students = [Student(name, port, token) for name, token in tokens.items()]
    # Their lines spread over the 2 s, as a class's typing is.
    tasks = [asyncio.create_task(s.run(seconds, EVERY * i / len(students))) for i, s in enumerate(students)]
    # Memory and CPU once every page plays (a few seconds in), and CPU
    # over the rest.
    await asyncio.sleep(min(10.0, seconds / 3))
    hubs = hub_processes(state)
    before = {u: sum(cpu_s(p) for p in counted(u)) for u in uids}
    mine = sum(os.times()[:2])
    hub_before = {p: cpu_s(p) for p in hubs}
    t0 = time.monotonic()
    pss = {u: sum(pss_kb(p) for p in counted(u)) for u in uids}
    # What was counted, for one student: its processes by name.
    kinds = sorted(comm(p) for p in counted(min(uids)))
    hub_pss = {p: pss_kb(p) for p in hubs}
    await asyncio.gather(*tasks)
    span = time.monotonic() - t0
    cpu = {u: (sum(cpu_s(p) for p in counted(u)) - before[u]) / span for u in uids}
    hub_cpu = {p: (cpu_s(p) - hub_before[p]) / span for p in hubs}
    hub_cpu_named = {hubs[p]: (hub_pss[p], hub_cpu[p]) for p in hubs}
    hub_cpu_named["the bench's own client"] = (0, (sum(os.times()[:2]) - mine) / span)
    return students, pss, cpu, hub_cpu_named, kinds


def report(n, started, total, students, pss, cpu, hubs, kinds):
    echo = [e for s in students for e in s.echo]
    arrow = [a for s in students for a in s.arrow]
    say(f"{n} students, {os.cpu_count()} cores; the load average at the end: {os.getloadavg()[0]:.1f}")
    say(f"start, all at once: {total:.1f} s until the last list of scenes; per student median "
        f"{statistics.median(started):.1f} s, longest {max(started):.1f} s")
    ok = True
    for what, values in (("echo", echo), ("arrow", arrow)):
        p50, p95 = percentile(values, 50), percentile(values, 95)
        held = p95 <= GOALS[what]
        ok = ok and held
        say(f"{what}: p50 {p50 * 1000:.0f} ms, p95 {p95 * 1000:.0f} ms over {len(values)} "
            f"({'holds' if held else 'misses'} the goal p95 <= {GOALS[what] * 1000:.0f} ms)")
    mb = [v / 1024 for v in pss.values()]
    say(f"memory per student (PSS of the server and its helpers): median {statistics.median(mb):.1f} MB, "
        f"largest {max(mb):.1f} MB (goal <= 60 MB); a student's processes counted: {', '.join(kinds)}")
    say(f"CPU per student while typing: median {statistics.median(cpu.values()) * 100:.1f} % of a core, "
        f"largest {max(cpu.values()) * 100:.1f} %")
    for name, (kb, share) in sorted(hubs.items()):
        if kb:
            say(f"the hub's own: {name}: {kb / 1024:.1f} MB PSS, {share * 100:.1f} % of a core")
        else:
            say(f"{name}: {share * 100:.1f} % of a core")
    return ok


def main(argv):
    p = argparse.ArgumentParser(prog="tools/bench-class.sh", description="Figures of a class on one server.")
    p.add_argument("--students", type=int, required=True, help="how many students sign in and type")
    p.add_argument("--seconds", type=float, default=60.0, help="how long each types (default 60)")
    p.add_argument("--prefix", help="the install whose bin/syslab-live serves (default: /usr/local, else this "
                   "checkout's build installed into a temporary prefix)")
    options = p.parse_args(argv)
    if os.geteuid() != 0:
        say("run it as root: it makes accounts and starts a class hub")
        return 2
    if not 1 <= options.students <= 99:
        say("--students: from 1 to 99")
        return 2
    # Ended by a signal, the bench still removes what it made.
    for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(sig, lambda s, _: sys.exit(128 + s))
    remove_accounts()
    work = tempfile.mkdtemp(prefix=WORK_PREFIX)
    hub = None
    try:
        os.chmod(work, 0o755)
        live = installed(options.prefix, work)
        passwords = make_accounts(options.students)
        uids = {pwd.getpwnam(n).pw_uid for n in passwords}
        port = free_port()
        hub, state = start_hub(work, live, port)
        say(f"a hub on 127.0.0.1:{port} with {live}; signing {options.students} students in at once (the load "
            f"average now: {os.getloadavg()[0]:.1f})")
        results, total = sign_all_in(port, passwords)
        tokens = {n: t for n, (_, t) in results.items()}
        ok = report(options.students, [s for s, _ in results.values()], total,
                    *asyncio.run(type_all(port, tokens, options.seconds, state, uids)))
        return 0 if ok else 1
    finally:
        if hub is not None:
            stop_hub(hub)
        remove_accounts()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
