"""The live page's server (tools/live.sh) under attack, as another local
user of a shared machine would try it over the loopback: one table, a row
each, each row a probe and the refusal it must meet, and the owner's page
going on where it must.

    PYTHONPATH=$PWD:$PWD/tests SUITE_SOURCE_DIR=$PWD SUITE_BIN=build/x86_64/bin \\
        tools/room.sh /usr/bin/python3 tests/live_attack_test.py LiveAttackTest.test_requests

from the checkout. One test per group of rows that share their setting:
test_requests (the token, traversal, the Origin, the Host), test_messages
(messages that are none of the page's, and a frame too large: the page
goes on), test_flood (connections that never finish their request),
test_open (--open shows no token), test_killed (a server ended by
SIGKILL), test_ipv6 (--listen ::1 and ::), test_stopped (a program stopped
by Ctrl-Z, then the page closed).

The attacker speaks HTTP and WebSocket over raw sockets, as a script of
another user would; only test_open opens a browser, as the
owner's desktop would. Run as root, each server is started with
--allow-root. Nothing waits a fixed time for its own sake: each row waits
for the event that matters (an answer, a line in the log, a process's
state in /proc)."""

import json
import os
import re
import resource
import select
import signal
import socket
import stat
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import live_test
from live_test import (WAIT, Server, check, cmdline, comm, descendants, handshake, no_leftovers, parent,
                       stopped)
from show.draw.browser import Browser, BrowserError
# What the server gives a connection for its request, and how many it holds
# that have not shown the token.
from show.live.server import HANDSHAKE_SECONDS, UNPROVEN_MAX
from show.live.waits import until
from show.play import procs
from show_checks import ShowTest, main

# The connections of the flood, as a script of another user opens them,
# and the soft limit of open files that the server has meanwhile.
FLOOD = 1100
SERVER_FILES = 1024
# The owner's answer during the flood.
ANSWERED_WITHIN = 1.0
# How soon the processes of a killed server, and the room of a page whose
# program was stopped, must be gone.
KILLED_GONE_WITHIN = 5.0
STOPPED_GONE_WITHIN = 1.0
# The scene of most rows: one terminal whose program answers each line
# ("0 NAME" is served at once as "(0) NAME") and asks again.
SCENE = "bell_loop"


def address(server):
    """(host as the URL gives it, port, token) of the server's address."""
    host, token = server.url.split("/")[2:4]
    name, port = host.rsplit(":", 1)
    return name, int(port), token


# ------------------------------------------------------------ HTTP requests

def get(server, path, headers=None, via=None):
    """(status, body) of a plain GET of path (its bytes as given, those of
    no text written "\\udcXX"), with extra headers (a Host of its own
    among them), to the server's address or to via (HOST:PORT)."""
    host = via or server.url.split("/")[2]
    name, port = host.rsplit(":", 1)
    fields = {"Host": host, "Connection": "close"} | (headers or {})
    request = f"GET {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items()) + "\r\n"
    answer = b""
    with socket.create_connection((name.strip("[]"), int(port)), timeout=WAIT) as s:
        s.sendall(request.encode("utf-8", "surrogateescape"))
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    m = re.match(rb"HTTP/1.1 (\d+)", head)
    return (int(m.group(1)) if m else 0), body


@dataclass(frozen=True)
class Request:
    """A row of requests: a plain GET of path (with headers), or a
    WebSocket's handshake to path with origin (upgrade), under the Host
    header host; {token}, {wrong}, {prefix}, {host} and {port} stand for
    what they name. status: the answer it must get."""
    name: str
    path: str
    status: int
    upgrade: bool = False
    origin: str = "http://{host}"   # None: no Origin
    host: str = "{host}"


REQUESTS = (
    Request("the page, with its token (the control)", "/{token}/", 200),
    Request("no token", "/", 403),
    Request("no token, a file of the page", "/live.js", 403),
    Request("a wrong token", "/{wrong}/", 403),
    Request("a prefix of the token", "/{prefix}/", 403),
    Request("the token and one character more", "/{token}x/", 403),
    Request("the token in the query", "/?token={token}", 403),
    Request("traversal out of the token", "/x/../{token}/", 403),
    Request("bytes that are no text where the token goes", "/\udcff\udcfe/", 403),
    Request("bytes that are no text after the token", "/{token}/\udcff", 404),
    Request("traversal", "/{token}/../../../../../etc/passwd", 404),
    Request("traversal, percent-encoded", "/{token}/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2fetc%2fpasswd", 404),
    Request("the page under a rebinding Host", "/{token}/", 403, host="rebound.example:{port}"),
    Request("the page under a name that extends the server's", "/{token}/", 403,
            host="localhost.rebound.example:{port}"),
    Request("the WebSocket from its page (the control)", "/{token}/ws", 101, upgrade=True),
    Request("the WebSocket without the token", "/ws", 403, upgrade=True),
    Request("the WebSocket from a foreign Origin", "/{token}/ws", 403, upgrade=True, origin="http://evil.example"),
    Request("the WebSocket from an Origin that extends the host", "/{token}/ws", 403, upgrade=True,
            origin="http://{host}.evil.example"),
    Request("the WebSocket without an Origin", "/{token}/ws", 403, upgrade=True, origin=None),
    Request("the WebSocket from the null Origin", "/{token}/ws", 403, upgrade=True, origin="null"),
    Request("the WebSocket under a rebinding Host", "/{token}/ws", 403, upgrade=True,
            origin="http://rebound.example:{port}", host="rebound.example:{port}"),
)


# ------------------------------------------------------------ a WebSocket

class Socket:
    """A WebSocket to the server over a raw socket, as a script would open
    it: the page's messages (JSON) sent as given, any frame too, the
    server's messages read one by one, its pings answered."""

    def __init__(self, server):
        host = server.url.split("/")[2]
        name, port = host.rsplit(":", 1)
        self.s = socket.create_connection((name.strip("[]"), int(port)), timeout=WAIT)
        path = "/" + server.url.split("/", 3)[3] + "ws"
        self.s.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                        f"Origin: http://{host}\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.s.recv(4096)
            if not chunk:
                break
            self.buffer += chunk
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.status = int(head.split()[1]) if head.startswith(b"HTTP/1.1 ") else 0
        self.output = ""         # what the terminal showed so far
        self.closed = None       # the close code, once the server closed
        self.messages = []

    def close(self):
        self.s.close()

    def frame(self, opcode, data):
        """One client frame, masked as a client's must be."""
        mask = os.urandom(4)
        n = len(data)
        if n < 126:
            length = bytes([0x80 | n])
        elif n < 65536:
            length = bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            length = bytes([0x80 | 127]) + n.to_bytes(8, "big")
        self.s.sendall(bytes([0x80 | opcode]) + length + mask + bytes(b ^ mask[k % 4] for k, b in enumerate(data)))

    def send(self, message):
        """A text frame: a message (turned into JSON), or text as it is."""
        self.frame(1, (message if isinstance(message, str) else json.dumps(message)).encode())

    def _next(self):
        """The next frame from the server: (opcode, data), or None once the
        connection has ended."""
        while True:
            if len(self.buffer) >= 2:
                n, at = self.buffer[1] & 0x7F, 2
                if n >= 126:
                    at = 4 if n == 126 else 10
                    n = int.from_bytes(self.buffer[2:at], "big") if len(self.buffer) >= at else -1
                if n >= 0 and len(self.buffer) >= at + n:
                    opcode, data = self.buffer[0] & 0x0F, self.buffer[at:at + n]
                    self.buffer = self.buffer[at + n:]
                    return opcode, data
            try:
                chunk = self.s.recv(1 << 16)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                return None
            self.buffer += chunk

    def read(self):
        """The server's next message (a dict); None once it has closed."""
        while self.closed is None:
            got = self._next()
            if got is None:
                self.closed = 1006
                break
            opcode, data = got
            if opcode == 9:
                self.frame(10, data)
            elif opcode == 8:
                self.closed = int.from_bytes(data[:2], "big") if len(data) >= 2 else 1005
            elif opcode == 1:
                m = json.loads(data)
                self.messages.append(m)
                if m.get("t") == "out":
                    self.output += m["data"]
                return m
        return None

    def until(self, condition):
        """Reads the server's messages until condition() holds; False when
        the connection ended first or WAIT passed (condition: always False
        to read until the server closes)."""
        deadline = time.monotonic() + WAIT
        while not condition():
            if self.closed is not None or time.monotonic() > deadline:
                return False
            self.s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                self.read()
            except socket.timeout:
                return False
        return True


def playing(server):
    """A page of the scene whose program waits for its first line."""
    page = Socket(server)
    check(page.status == 101, f"the owner's WebSocket opens ({page.status})")
    page.until(lambda: any(m.get("t") == "hello" for m in page.messages))
    page.send({"t": "start"})
    check(page.until(lambda: "Alarm\r\n" in page.output),
          f"the program asks for its first line: {page.output!r}")
    return page


def answered(page, name):
    """Types "0 NAME" and Enter into the page's terminal: True once the
    program has served it, "(0) NAME"."""
    page.send({"t": "key", "side": "", "data": f"0 {name}\r"})
    return page.until(lambda: f"(0) {name}\r\n" in page.output)


# ------------------------------------------------------------ messages

@dataclass(frozen=True)
class Message:
    """A row of messages: what a page sends (text, or bytes in a binary
    frame), and why it is dropped, as the log says (the first message of
    each reason gets a line, those after it within 10 s are counted)."""
    name: str
    sent: object
    why: str


MESSAGES = (
    Message("side as a list", '{"t": "key", "side": [""], "data": "x"}', "for no terminal of the page"),
    Message("side as a dict", '{"t": "key", "side": {"": 1}, "data": "x"}', "for no terminal of the page"),
    Message("side of no terminal", '{"t": "key", "side": "C", "data": "x"}', "for no terminal of the page"),
    Message("JSON nested 30,000 deep", '{"t": "key", "side": "", "data": ' + "[" * 30000 + "]" * 30000 + "}",
            "nested too deeply"),
    Message("a string that never ends, full of brackets", '{"t": "key", "side": "", "data": "' + "[" * 100,
            "not JSON"),
    Message("a lone surrogate in data", '{"t": "key", "side": "", "data": "\\ud800"}', "a lone surrogate"),
    Message("data as a number", '{"t": "key", "side": "", "data": 5}', "its data is not 1 to 4096 characters"),
    Message("data empty", '{"t": "key", "side": "", "data": ""}', "its data is not 1 to 4096 characters"),
    Message("data over 4096 characters", json.dumps({"t": "key", "side": "", "data": "x" * 4097}),
            "its data is not 1 to 4096 characters"),
    Message("cols as true", '{"t": "size", "side": "", "cols": true, "rows": 24}', "its cols is not a whole number"),
    Message("rows as a fraction", '{"t": "size", "side": "", "cols": 80, "rows": 24.5}',
            "its rows is not a whole number"),
    Message("rows as a number of 5,000 digits", '{"t": "size", "side": "", "cols": 80, "rows": ' + "9" * 5000 + "}",
            "not JSON"),
    Message("cols past the largest", '{"t": "size", "side": "", "cols": 100000, "rows": 24}',
            "its cols is not a whole number"),
    Message("a field more", '{"t": "start", "command": "id"}', "with fields other than its type's"),
    Message("a field less", '{"t": "key", "side": ""}', "with fields other than its type's"),
    Message("no type", '{"side": ""}', "without a type"),
    Message("a type the page never sends", '{"t": "run", "command": "/bin/sh -c id"}', "of no type the page sends"),
    Message("not JSON", "{t: key}", "not JSON"),
    Message("a JSON array", '["key", "", "x"]', "not an object"),
    Message("a binary frame", b'{"t": "start"}', "not text"),
)
# The flood of messages: as many as this, each none of the page's.
MESSAGE_FLOOD = 1000


def said_dropped(log):
    """How many dropped messages the log accounts for: a line each, or
    counted in one line ("N more dropped messages (WHY) in the last ...")."""
    lines = log.count("dropped a message that is none of the page's")
    counted = sum(int(n) for n in re.findall(r"(\d+) more dropped messages ", log))
    return lines + counted


# ------------------------------------------------------------ the rows

def rows_requests():
    server = Server(SCENE)
    try:
        host, port, token = address(server)
        wrong = token[:-4] + ("AAAA" if not token.endswith("AAAA") else "BBBB")
        values = {"token": token, "wrong": wrong, "prefix": token[:-1], "host": f"{host}:{port}", "port": port}
        for row in REQUESTS:
            path = row.path.format(**values)
            named = row.host.format(**values)
            if row.upgrade:
                origin = row.origin.format(**values) if row.origin is not None else None
                status, body = handshake(f"{host}:{port}", path, origin, named), b""
            else:
                status, body = get(server, path, {"Host": named})
            check(status == row.status and b"root:" not in body,
                  f"{row.name}: {status} where {row.status} is due ({body[:60]!r})")
            print(f"row: {row.name}: {status}", flush=True)
        check(token not in server.log(), "the token is never in the server's log")
        check("Traceback" not in server.log(), f"no traceback in the log: {server.log()}")
    finally:
        stopped(server, "requests")
    no_leftovers(server)


def rows_messages():
    server = Server(SCENE)
    try:
        page = playing(server)
        for k, row in enumerate(MESSAGES):
            if isinstance(row.sent, bytes):
                page.frame(2, row.sent)
            else:
                page.send(row.sent)
            # The page goes on: a line typed after it reaches the program.
            ok = answered(page, f"after{k}")
            check(ok, f"{row.name}: the page goes on, a key after it reaches the program "
                  f"(closed: {page.closed}; the log: {server.log()[-300:]!r})")
            print(f"row: {row.name}: dropped, the page goes on: {ok}", flush=True)
            if not ok:
                page.close()
                page = playing(server)
        # Each reason is said, with the message's type where it has one.
        said = re.findall(r"dropped a message that is none of the page's \(type (\w+): (.*)\)$", server.log(), re.M)
        for row in MESSAGES:
            check(any(row.why in why for _, why in said),
                  f"{row.name}: the log says why it was dropped ({row.why}): {said}")
        check(("key", MESSAGES[0].why) in said and ("run", "of no type the page sends") in said,
              f"the log names the type of a message that has one: {said}")
        # A flood of them: the log does not grow with it.
        lines = server.log().count("\n")
        for _ in range(MESSAGE_FLOOD):
            page.send(MESSAGES[0].sent)
        ok = answered(page, "flood")
        check(ok, "a flood of messages none of the page's: the page goes on")
        grew = server.log().count("\n") - lines
        check(grew <= 1, f"a flood of {MESSAGE_FLOOD} messages none of the page's: the log grew by {grew} lines")
        print(f"row: a flood of {MESSAGE_FLOOD} bad messages: the page goes on: {ok}, "
              f"the log grew by {grew} lines", flush=True)
        # Every one is accounted for, in a line of its own or in a count.
        sent = len(MESSAGES) + MESSAGE_FLOOD
        try:
            until(lambda: server._read() or said_dropped(server.log()) >= sent, "the count of dropped messages",
                  timeout=WAIT)
        except AssertionError:
            pass
        check(said_dropped(server.log()) == sent,
              f"the log accounts for the {sent} dropped messages: {said_dropped(server.log())}: {server.log()!r}")
        check("Traceback" not in server.log(), f"no traceback in the log: {server.log()}")
        # A frame over 64 KB: the connection is closed (1009), the server goes on.
        page.send(json.dumps({"t": "key", "side": "", "data": "x" * 70000}))
        page.until(lambda: False)
        check(page.closed == 1009, f"a frame over 64 KB: its connection is closed with 1009 ({page.closed})")
        page.close()
        again = playing(server)
        check(answered(again, "again"), "after a frame over 64 KB, a new page plays")
        print(f"row: a frame over 64 KB: closed with {page.closed}, a new page plays", flush=True)
        again.send({"t": "end"})
        again.until(lambda: False)
        again.close()
    finally:
        stopped(server, "messages")
    no_leftovers(server)


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def ended(sock):
    """True once the server has closed the connection (an end or a reset)."""
    try:
        return sock.recv(1, socket.MSG_DONTWAIT) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class Flood:
    """Connections that each send the start of a request and never its end,
    as a script of another user would hold them."""

    def __init__(self, host, port, count):
        self.poller = select.poll()
        self.open = {}      # descriptor: (socket, when it was made)
        self.sockets = []
        self.early = self.late = 0
        for _ in range(count):
            s = socket.create_connection((host, port), timeout=WAIT)
            s.sendall(f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nUser-Agent: flood".encode())
            self.sockets.append(s)
            self.open[s.fileno()] = (s, time.monotonic())
            self.poller.register(s, select.POLLIN)

    def look(self, wait_ms):
        """Notes the connections that the server has closed, waiting up to
        wait_ms for one: those closed well before their deadline (by the
        cap), and the others (at the deadline)."""
        for fd, _ in self.poller.poll(wait_ms):
            s, made = self.open[fd]
            if ended(s):
                self.poller.unregister(fd)
                del self.open[fd]
                if time.monotonic() - made < HANDSHAKE_SECONDS - 1:
                    self.early += 1
                else:
                    self.late += 1

    def close(self):
        for s in self.sockets:
            s.close()


def rows_flood():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = FLOOD + 256
    if hard != resource.RLIM_INFINITY and hard < need:
        check(False, f"the flood needs {need} open files, and this user may open {hard}")
        return
    # The server runs with the soft limit that most systems give a user,
    # 1024 open files (or less, where this one has less).
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, SERVER_FILES), hard))
    try:
        server = Server(SCENE)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    flood = None
    try:
        host, port, token = address(server)
        # Only this test's process holds more: the server keeps its own limit.
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
        flood = Flood(host, port, FLOOD)
        most = open_descriptors(server.process.pid)
        # The server has taken the whole flood in once it has dropped the
        # oldest connections past its cap; the rest is held.
        until(lambda: flood.look(10) or flood.early >= FLOOD - UNPROVEN_MAX, "the server to take the flood in")
        most = max(most, open_descriptors(server.process.pid))
        # The owner's page, while the flood is held.
        began = time.monotonic()
        status, _ = get(server, f"/{token}/")
        took = time.monotonic() - began
        check(status == 200 and took <= ANSWERED_WITHIN,
              f"the owner's GET during the flood: {status} in {took:.2f} s (due: 200 within {ANSWERED_WITHIN} s)")
        page = playing(server)
        check(answered(page, "owner"), "the owner's page plays during the flood")
        page.send({"t": "end"})
        page.until(lambda: False)
        page.close()
        # Every connection of the flood is closed: the oldest once the cap
        # is reached, the others at their deadline.
        deadline = time.monotonic() + HANDSHAKE_SECONDS + WAIT
        while flood.open and time.monotonic() < deadline:
            most = max(most, open_descriptors(server.process.pid))
            flood.look(100)
        check(not flood.open, f"{len(flood.open)} connections of the flood are still open "
              f"{HANDSHAKE_SECONDS + WAIT} s on")
        check(most < SERVER_FILES - 128, f"the server held {most} descriptors during the flood")
        print(f"row: a flood of {FLOOD} half-sent requests: the owner answered in {took:.2f} s; {flood.early} "
              f"closed well before their deadline (the cap), {flood.late} at it; the server held {most} "
              "descriptors at most", flush=True)
        # The flood's lines: those after the server's first lines, which end
        # with the address it printed.
        log = server.log().split("\n")
        first = next((k for k, line in enumerate(log) if line.startswith("live: limits: ")), -1)
        flood_lines = "\n".join(log[first + 1:])
        check(flood_lines.count("\n") <= 2 and "Traceback" not in flood_lines,
              f"the flood left its mark in the log: {flood_lines!r}")
    finally:
        if flood is not None:
            flood.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        stopped(server, "flood")
    no_leftovers(server)


STUB = """#!/usr/bin/python3
# xdg-open, as the test has it: holds its arguments until it is killed.
import signal
signal.pause()
"""


def rows_open():
    stubs = tempfile.mkdtemp(prefix="syslab-live-stub.")
    given = None
    try:
        stub = Path(stubs, "xdg-open")
        stub.write_text(STUB)
        stub.chmod(0o755)
        server = Server(SCENE, "--open", env=dict(os.environ, PATH=f"{stubs}:{os.environ['PATH']}"))
        opener = None
        try:
            host, port, token = address(server)
            opener = until(lambda: next((p for p in descendants(server.process.pid) if comm(p) == "xdg-open"), None),
                           "xdg-open to be started")
            # Every process of the server's, and the opener's.
            shown = [p for p in procs.tree(server.process.pid) if token in cmdline(p)]
            check(not shown, f"--open: the token is in the arguments of {[(p, cmdline(p)) for p in shown]}")
            arguments = Path(f"/proc/{opener}/cmdline").read_bytes().rstrip(b"\0").split(b"\0")
            given = Path(arguments[-1].decode())
            mode, folder = given.stat(), given.parent.stat()
            # Its folder lets nobody else list or write it (as root, the
            # programs' account may pass through it to its pages' folders).
            check(stat.S_IMODE(mode.st_mode) == 0o600 and mode.st_uid == os.getuid()
                  and stat.S_IMODE(folder.st_mode) & 0o066 == 0 and folder.st_uid == os.getuid(),
                  f"--open: {given} is readable by its user alone ({oct(mode.st_mode)} in {oct(folder.st_mode)})")
            # Opened as the desktop's browser would open it: it leads to the page.
            with Browser(width=1200, height=900, loopback=True) as b:
                b.open(given.as_uri())
                try:
                    until(lambda: b.evaluate("location.href") == server.url and b.evaluate(
                        "document.body && document.body.dataset.state") == "playing", "the page to open")
                except AssertionError:
                    check(False, f"--open: the file leads to the page (it shows {b.evaluate('location.href')})")
                b.evaluate("window.dispatchEvent(new Event('pagehide'))")
            print(f"row: --open: no token in any process's arguments; {given.name} (0600) leads to the page",
                  flush=True)
        finally:
            if opener is not None and parent(opener) == server.process.pid:
                os.kill(opener, signal.SIGTERM)
            stopped(server, "open")
        check(given is None or not given.exists(), f"--open: {given} is gone with the server")
        no_leftovers(server)
    finally:
        for f in Path(stubs).iterdir():
            f.unlink()
        os.rmdir(stubs)


def workdirs(tmp):
    """The directories of servers in tmp."""
    return sorted(p for p in Path(tmp).iterdir() if p.name.startswith("syslab-live-server."))


def killed(server):
    """Ends the server with SIGKILL, as an administrator or the system's
    out-of-memory killer would: its processes below it are left to end by
    themselves. The processes it had then: {pid: name}."""
    started = {p: comm(p) for p in descendants(server.process.pid)}
    os.kill(server.process.pid, signal.SIGKILL)
    server.process.wait()
    server.log()
    server.process.stdout.close()
    server.process.stderr.close()
    return started


def rows_killed():
    server = Server(SCENE)
    page = None
    try:
        page = playing(server)
        check(answered(page, "before"), "the page plays before the server is killed")
        rooms = [p for p in descendants(server.process.pid) if parent(p) == server.process.pid]
        check(rooms, "the server has its page's room")
        left = workdirs(server.tmp)
        check(len(left) == 1, f"the server has one directory of its own: {left}")
        started = killed(server)
        names = sorted(set(started.values()) - {""})
        gone = time.monotonic()
        try:
            until(lambda: not any(procs.alive(p) for p in started), "the killed server's processes to end",
                  timeout=WAIT)
        except AssertionError:
            pass
        took = time.monotonic() - gone
        alive = [(p, cmdline(p)) for p in started if procs.alive(p)]
        check(not alive and took <= KILLED_GONE_WITHIN,
              f"SIGKILL: every process of the server gone within {KILLED_GONE_WITHIN} s ({took:.1f} s): {alive}")
        print(f"row: SIGKILL: its {len(started)} processes ({' '.join(names)}) gone in {took:.2f} s", flush=True)
        check(workdirs(server.tmp) == left, "SIGKILL: the killed server's directory stays until the next one")
    finally:
        if page is not None:
            page.close()
        if server.process.returncode is None:
            stopped(server, "killed")
    # The next server removes what it left, and neither a live server's
    # directory nor another user's (as root; as another user, one of this
    # user's without its lock yet, as a server in the making has it).
    other = tempfile.mkdtemp(prefix="syslab-live-server.", dir=server.tmp)
    if os.geteuid() == 0:
        os.chown(other, 65534, 65534)
    try:
        following = Server(SCENE, tmp=server.tmp)
        try:
            mine = [p for p in workdirs(server.tmp) if str(p) != other]
            check(not set(left) & set(mine) and len(mine) == 1,
                  f"the next server removed the killed one's directory {left} and has its own: {mine}")
            check(Path(other).is_dir(), f"{'another user' if os.geteuid() == 0 else 'a server in the making'}: "
                  "its directory is left alone")
            third = Server(SCENE, tmp=server.tmp)
            stopped(third, "third")
            check(all(p.is_dir() for p in mine), "a live server's directory is left alone")
            following.started = third.started
            print("row: the next server removes the killed one's directory, and neither a live one's nor "
                  f"{'another user' if os.geteuid() == 0 else 'one in the making'}'s", flush=True)
        finally:
            following.started += descendants(following.process.pid)
            stopped(following, "next")
    finally:
        os.rmdir(other)
    no_leftovers(following)


def rows_ipv6():
    server = Server(SCENE, "--listen", "::1")
    try:
        host, port, token = address(server)
        check(host == "[::1]", f"--listen ::1: the address has brackets: {server.url}")
        path = f"/{token}/ws"
        status = handshake(f"[::1]:{port}", path, f"http://[::1]:{port}")
        check(status == 101, f"--listen ::1: a WebSocket from http://[::1]:{port} is accepted ({status})")
        status = handshake(f"[::1]:{port}", path, "http://evil.example", "evil.example")
        check(status == 403, f"--listen ::1: one from another origin and host is refused ({status})")
        check(get(server, f"/{token}/")[0] == 200, "--listen ::1: the page is served under [::1]")
        check(get(server, f"/{token}/", {"Host": "[::2]:" + str(port)})[0] == 403,
              "--listen ::1: the page is refused under another IPv6 host")
        print(f"row: --listen ::1: {server.url.replace(token, 'TOKEN')}, the WebSocket from [::1] accepted",
              flush=True)
    finally:
        stopped(server, "::1")
    no_leftovers(server)
    server = Server(SCENE, "--listen", "::")
    try:
        host, port, token = address(server)
        if host == "127.0.0.1":
            check(get(server, f"/{token}/")[0] == 200, "--listen ::: IPv4 reaches it on 127.0.0.1")
            check(get(server, f"/{token}/", via=f"[::1]:{port}")[0] == 200, "--listen ::: IPv6 reaches it on [::1]")
            status = handshake(f"127.0.0.1:{port}", f"/{token}/ws", f"http://127.0.0.1:{port}")
            check(status == 101, f"--listen ::: a WebSocket from http://127.0.0.1:{port} is accepted ({status})")
            print("row: --listen ::: IPv4 (127.0.0.1) and IPv6 ([::1]) reach it", flush=True)
        else:
            check("for IPv6 alone" in server.log(), f"--listen ::: IPv6 alone, and one line says so: {server.log()}")
            print("row: --listen ::: IPv6 alone, one line says so", flush=True)
    finally:
        stopped(server, "::")
    no_leftovers(server)
    # A lab: on every interface, the machine's own name leads here too.
    server = Server(SCENE, "--listen", "0.0.0.0")
    try:
        _, port, token = address(server)
        named = f"{socket.gethostname()}:{port}".lower()
        check(get(server, f"/{token}/", {"Host": named})[0] == 200,
              f"--listen 0.0.0.0: the page is served under the machine's name ({named})")
        status = handshake(f"127.0.0.1:{port}", f"/{token}/ws", f"http://{named}", named)
        check(status == 101, f"--listen 0.0.0.0: a WebSocket from http://{named} is accepted ({status})")
        check(get(server, f"/{token}/", {"Host": f"evil.example:{port}"})[0] == 403,
              "--listen 0.0.0.0: the page is refused under another name")
        print("row: --listen 0.0.0.0: served under the machine's own name, refused under another", flush=True)
    finally:
        stopped(server, "0.0.0.0")
    no_leftovers(server)


def state(pid):
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return ""
    return text[text.rfind(")") + 2:][:1]


def rows_stopped():
    server = Server(SCENE)
    try:
        own = set(descendants(server.process.pid))
        page = playing(server)
        program = until(lambda: next((p for p in descendants(server.process.pid)
                                      if comm(p) == SCENE and comm(parent(p)) == "strace"), None), "the program")
        started = [p for p in descendants(server.process.pid) if p not in own]
        # Ctrl-Z stops nothing in a room (the program's process group has
        # no parent in its session there); a local user may stop it all
        # the same, with a signal.
        page.send({"t": "key", "side": "", "data": "\x1a"})   # Ctrl-Z
        os.kill(program, signal.SIGSTOP)
        until(lambda: state(program) in ("T", "t"), "the program to stop")
        began = time.monotonic()
        page.send({"t": "end"})
        try:
            until(lambda: not any(procs.alive(p) for p in started), "the page's room to end", timeout=WAIT)
        except AssertionError:
            pass
        took = time.monotonic() - began
        alive = [(p, cmdline(p), state(p)) for p in started if procs.alive(p)]
        check(not alive and took <= STOPPED_GONE_WITHIN,
              f"Ctrl-Z and SIGSTOP, then the page closed: its room and programs gone within {STOPPED_GONE_WITHIN} s "
              f"({took:.2f} s): {alive}")
        print(f"row: Ctrl-Z and SIGSTOP, then the page closed: its {len(started)} processes gone in {took:.2f} s", flush=True)
        page.close()
    finally:
        stopped(server, "stopped")
    no_leftovers(server)


class LiveAttackTest(ShowTest):
    def setUp(self):
        super().setUp()
        live_test._running = self

    def run_rows(self, rows):
        try:
            rows()
        except (AssertionError, BrowserError, OSError) as e:
            self.soft_fail(f"{type(e).__name__}: {e}")

    def test_requests(self):
        self.run_rows(rows_requests)

    def test_messages(self):
        self.run_rows(rows_messages)

    def test_flood(self):
        self.run_rows(rows_flood)

    def test_open(self):
        self.run_rows(rows_open)

    def test_killed(self):
        self.run_rows(rows_killed)

    def test_ipv6(self):
        self.run_rows(rows_ipv6)

    def test_stopped(self):
        self.run_rows(rows_stopped)


if __name__ == "__main__":
    main()
