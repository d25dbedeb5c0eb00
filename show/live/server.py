"""The live page's server: a scene's terminals in the browser and its
sequence diagram growing as the learner types.

    tools/live.sh [NAME] [--port N] [--open] [--bin DIR] [--listen ADDR] [--max N] [--quit-after MINUTES]
                  [--allow-root [--account NAME]]
    tools/live.sh --hub [--max N] [--quit-after MINUTES]       (as JupyterHub's spawner starts it)

With a NAME it plays that scene at its address; without one, its address
lists every scene, each a link to its own page (PREFIX/scene/NAME/),
several of which may play at once. Run by hand it listens on 127.0.0.1
(--listen ADDR for a lab: a warning, and the token still holds; an IPv6
address too, "::" taking IPv4 as well) on a free port (--port N to choose
it) and prints the one address to open, which holds a random token; every
request without it, or naming another host, gets 403. Started by the hub
(--hub) it listens where the hub's spawner says, under the prefix it
gives (/user/NAME/), and lets in whom the hub's sign-in lets in
(show/live/hub.py): its owner, and the admins the hub lets in. Either
way, a connection that has not made its request within 10 s is dropped.
--open hands the address to the browser in a file that only its user can
read, never on a command line. Each page plays its scene in a room of its
own (its own "/vaxo" and port 6440), at most --max at once (default 4; 1
where rooms are refused). The page may send keystrokes, a terminal's size,
start, reset and end; anything else is dropped with one line in this log.
--quit-after ends the server once no page has been open, and no request
come, for that long. Ctrl-C ends the server and everything it started;
its temporary files are in a directory of its own, which the next server
removes if it was killed. Its first lines say which user the programs run
as (run as root: an unprivileged account, show/live/account.py) and what
holds each page to its limits (show/play/limits.py)."""

import argparse
import asyncio
import fcntl
import functools
import getpass
import hmac
import html
import http
import ipaddress
import json
import logging
import os
import re
import resource
import secrets
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import websockets
import websockets.exceptions
import websockets.legacy.server

from show import notes, suite
from show.live import account as accounts, hub, rooms, session
from show.play import limits
from show.play.runner import Build, Refused
from show.scenes import BY_NAME, SCENES
from show.record.tracer import Stop, choose_mode

HERE = Path(__file__).resolve().parent
XTERM_DIR = suite.fetched("xterm")
# The files the page is made of, by the name it asks for them with.
FILES = {
    "": (HERE / "page" / "index.html", "text/html; charset=utf-8"),
    "live.js": (HERE / "page" / "live.js", "text/javascript; charset=utf-8"),
    "live.css": (HERE / "page" / "live.css", "text/css; charset=utf-8"),
    "common.js": (HERE.parent / "draw" / "common.js", "text/javascript; charset=utf-8"),
    "view.js": (HERE.parent / "draw" / "view.js", "text/javascript; charset=utf-8"),
    "view.css": (HERE.parent / "draw" / "view.css", "text/css; charset=utf-8"),
    "xterm.js": (XTERM_DIR / "xterm.js", "text/javascript; charset=utf-8"),
    "xterm.css": (XTERM_DIR / "xterm.css", "text/css; charset=utf-8"),
    "addon-fit.js": (XTERM_DIR / "addon-fit.js", "text/javascript; charset=utf-8"),
    "mermaid.min.js": (suite.fetched("mermaid") / "mermaid.min.js", "text/javascript; charset=utf-8"),
}
# How long a page whose connection closed may come back before its room ends.
COME_BACK = 2.0
# The messages a page may send: their type and their fields.
MESSAGES = {"start": {"t"}, "reset": {"t"}, "end": {"t"}, "key": {"t", "side", "data"},
            "size": {"t", "side", "cols", "rows"}}
# How deeply a message's arrays and objects may nest before it is read at
# all (each of the page's messages is one flat object): deeper ones are
# dropped unread, so that no text can make the reader recurse.
NESTING_MAX = 4
# The longest keystroke message, in characters (a paste), and the sizes a
# terminal may take.
KEY_MAX = 4096
SIZE_RANGE = (2, 1000)
# A connection's opening handshake (its request, the token, the WebSocket's
# upgrade) is done within this time, or the connection is dropped without a
# word. A browser sends its request with the connection, within
# milliseconds, over an SSH tunnel too, and keeps a connection opened ahead
# unused for at most 10 s (Chromium's idle time for unused connections),
# so the owner's page never waits on it; a connection that holds a
# descriptor without asking is let go after it.
HANDSHAKE_SECONDS = 10.0
# At most this many connections that have not shown the token are held (or
# half the soft limit of open files, if less): one more drops the oldest of
# them, so that a new connection, the owner's among them, always gets its
# turn. Its request comes in its first packet and is read within two turns
# of the event loop, while the loop accepts at most 100 connections a
# turn: 512 keeps it well out of reach of a flood. And the server's own
# descriptors stay below 1024 with room to spare (each page takes about 6,
# and a turn's accepts 100 more until they are dropped): descriptors from
# 1024 up break the select() of the terminal code, so the limit is not
# raised instead.
UNPROVEN_MAX = 512
# Events that can come in floods (dropped messages, by their reason;
# failed accepts) are said once, then counted: at most one line per kind in
# this time, and the kinds are few.
LOG_EVERY = 10.0
# The server's own directory for temporary files (the pages', the tracer's),
# in the system's, and the file it holds locked while it lives.
WORKDIR_PREFIX = "syslab-live-server."
LOCK_NAME = "lock"
# How old a directory of a server without its lock file must be to be taken
# for the remains of one killed while it was making it (seconds).
UNLOCKED_AGE = 60.0


def hint(scene):
    """What to type where: the pair's hint (without its words on tmux's
    panes), or the scene's intro; then the scene's notes (show/notes.tsv)
    but those of the trace alone."""
    said = re.sub(r"\s*Ctrl-b o: other pane\.?$", "", scene.hint) or scene.intro
    return " ".join(w for w in (said, notes.words(scene.name, "intro"), notes.words(scene.name, "end")) if w)


def say(text):
    suite.say("live", text)


class Tally:
    """Lines about events that can come in floods: the first of a kind is
    said at once, those after it are counted, and their count said in one
    line at the end of every LOG_EVERY seconds in which any came, so that
    no flood fills the log."""

    def __init__(self, say_line, every=LOG_EVERY):
        self.say = say_line
        self.every = every
        self.counts = {}   # kind: how many came since its last line, while its time runs

    def event(self, kind, line):
        """One event of the kind (a plural noun: "dropped messages"); line
        says it where it is the first for a while."""
        if kind in self.counts:
            self.counts[kind] += 1
            return
        self.say(line)
        self.counts[kind] = 0
        asyncio.get_running_loop().call_later(self.every, self._count, kind)

    def _count(self, kind):
        n = self.counts.pop(kind, 0)
        if n:
            self.say(f"{n} more {kind} in the last {self.every:g} s")
            self.counts[kind] = 0
            asyncio.get_running_loop().call_later(self.every, self._count, kind)


# A JSON string (its escapes whole), or a bracket, or a quote that starts
# no string (the text is not JSON).
_JSON_TOKENS = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"|["\[\]{}]')


def nested_deeper(text, most):
    """True when the arrays and objects of a JSON text nest deeper than
    most, found in one pass without recursion (brackets in its strings do
    not count). The count stops at a string that never ends, as a reader
    of the text stops there too."""
    if text.count("[") + text.count("{") <= most:
        return False
    depth = 0
    for m in _JSON_TOKENS.finditer(text):
        token = m.group()
        if token in ("[", "{"):
            depth += 1
            if depth > most:
                return True
        elif token in ("]", "}"):
            depth -= 1
        elif token == '"':
            return False
    return False


def read_message(raw, sides):
    """(the message or None, its type, why not) of a raw WebSocket message:
    the message where it is exactly one of the page's (MESSAGES), every
    field of its type there with a value of its kind, else None and why
    not; its type ("t") where it has one, else "". Never raises."""
    if not isinstance(raw, str):
        return None, "", "not text"
    if nested_deeper(raw, NESTING_MAX):
        return None, "", "nested too deeply"
    try:
        m = json.loads(raw)
    except (ValueError, RecursionError):
        return None, "", "not JSON"
    if not isinstance(m, dict):
        return None, "", "not an object"
    kind = m.get("t")
    if not isinstance(kind, str):
        return None, "", "without a type"
    if kind not in MESSAGES:
        return None, kind, "of no type the page sends"
    if set(m) != MESSAGES[kind]:
        return None, kind, "with fields other than its type's"
    if "side" in m and not (isinstance(m["side"], str) and m["side"] in sides):
        return None, kind, "for no terminal of the page"
    if kind == "key":
        data = m["data"]
        if not isinstance(data, str) or not 0 < len(data) <= KEY_MAX:
            return None, kind, f"its data is not 1 to {KEY_MAX} characters"
        try:
            data.encode("utf-8")
        except UnicodeEncodeError:
            return None, kind, "its data is not text (a lone surrogate)"
    if kind == "size":
        low, high = SIZE_RANGE
        for k in ("cols", "rows"):
            if not isinstance(m[k], int) or isinstance(m[k], bool) or not low <= m[k] <= high:
                return None, kind, f"its {k} is not a whole number from {low} to {high}"
    return m, kind, ""


# ---------------------------------------------------------------- the doors
#
# Who may come in is the door's to say, and nothing else of the server
# asks: the token door of a server run by hand, or the hub's door of a
# server that JupyterHub started for one student. Each answers
# authorize(method, target, headers) with Entered (the request goes on,
# its path within the server) or a hub.Answer (the whole response, a
# refusal or a way to sign in), and still_allowed(entered) for an open
# page, asked again every `recheck` seconds (None: never).


@dataclass(frozen=True)
class Entered:
    """A request let in: the rest of its path after the server's prefix
    (without the query), and whom the door let in (hub.Allowed; None for
    the token, which names nobody)."""
    rest: str
    who: object = None


def _plain(status, text, headers=()):
    return hub.Answer(status, [("Content-Type", "text/plain"), *headers], text.encode())


class TokenDoor:
    """A random token as the first part of every path; the server's own
    name as the Host (a page of another site whose name leads here, DNS
    rebinding, is refused); a WebSocket only from the page's own origin."""

    recheck = None

    def __init__(self):
        self.token = secrets.token_urlsafe(24)
        self.hosts = set()   # the Host headers a request may carry (allowed_hosts), once listening

    @property
    def prefix(self):
        return f"/{self.token}/"

    def listening(self, address, port):
        self.hosts = allowed_hosts(address, port)

    @property
    def origins(self):
        """The origins a WebSocket may come from (the handshake's check)."""
        return sorted("http://" + h for h in self.hosts)

    def _rest(self, target):
        """The rest of the path after /TOKEN/, or None without the token."""
        parts = target.split("?", 1)[0].split("/", 2)
        if len(parts) < 3 or parts[0] != "":
            return None
        # The path's bytes as they came (those of no text among them).
        if not hmac.compare_digest(parts[1].encode("utf-8", "surrogateescape"), self.token.encode()):
            return None
        return parts[2]

    async def authorize(self, method, target, headers):
        rest = self._rest(target)
        if rest is None:
            return _plain(403, "403: this address needs its token\n")
        host = [v for k, v in headers if k.lower() == "host"]
        if len(host) != 1 or host[0].lower() not in self.hosts:
            say("refused a request for another host name")
            return _plain(403, "403: not this server's address\n")
        upgrade = any(k.lower() == "upgrade" and v.lower() == "websocket" for k, v in headers)
        if upgrade and [v for k, v in headers if k.lower() == "origin"] != ["http://" + host[0].lower()]:
            say("refused a connection from another origin")
            return _plain(403, "403: not from this page\n")
        return Entered(rest)

    async def still_allowed(self, entered):
        return True


class HubDoor:
    """JupyterHub's sign-in (show/live/hub.py): every request and
    WebSocket's handshake shown to hub.Door, which lets in the server's
    owner and the admins that the hub lets in, sends a browser without a
    sign-in to the hub, and checks a handshake's Origin against the
    scheme and host that the browser used. Its calls to the hub block:
    they run in a thread."""

    recheck = hub.RECHECK_SECONDS
    origins = None

    def __init__(self, door):
        self.door = door
        self.prefix = door.settings.prefix

    def listening(self, address, port):
        pass

    async def authorize(self, method, target, headers):
        verdict = await asyncio.to_thread(self.door.check, method, target, headers)
        if isinstance(verdict, hub.Answer):
            return verdict
        path = target.split("?", 1)[0]
        if not path.startswith(self.prefix):
            return _plain(404, "404\n")
        return Entered(path[len(self.prefix):], verdict)

    async def still_allowed(self, entered):
        return await asyncio.to_thread(self.door.still_allowed, entered.who)


class Doorway:
    """The connections whose opening handshake is under way. Each has
    HANDSHAKE_SECONDS for it; of those that the door has not let in yet,
    at most `cap` are held, the oldest dropped for a new one."""

    def __init__(self, cap, seconds=HANDSHAKE_SECONDS):
        self.cap = cap
        self.seconds = seconds
        self.unproven = {}               # connection: None, the oldest first

    def came(self, connection):
        while len(self.unproven) >= self.cap:
            oldest = next(iter(self.unproven))
            oldest.drop()
        self.unproven[connection] = None

    def passed(self, connection):
        """The door let it in, or it is gone."""
        self.unproven.pop(connection, None)

    def close(self):
        """Drops every connection that the door has not let in: the
        server's end need not wait for their deadlines."""
        while self.unproven:
            next(iter(self.unproven)).drop()


class Guarded(websockets.legacy.server.WebSocketServerProtocol):
    """A connection to the server, held to the Doorway: counted from its
    start, dropped without a word at its deadline or when it is the oldest
    of too many that the door has not let in, free of both once its
    handshake is done (the WebSocket's upgrade, or the plain HTTP answer
    written). Its request goes to the door, then, let in, to the route
    (entered, is_websocket), which answers it (status, headers, body) or
    lets the WebSocket's handshake go on (None); what the door let in
    stays with the connection (self.entered)."""

    def __init__(self, *args, doorway, door, route, **kwargs):
        super().__init__(*args, **kwargs)
        self.doorway = doorway
        self.door = door
        self.route = route
        self.deadline = None
        self.entered = None

    def connection_made(self, transport):
        super().connection_made(transport)
        self.deadline = self.loop.call_later(self.doorway.seconds, self.drop)
        self.doorway.came(self)

    def drop(self):
        self.doorway.passed(self)
        self.transport.abort()

    async def process_request(self, path, request_headers):
        verdict = await self.door.authorize("GET", path, list(request_headers.raw_items()))
        if isinstance(verdict, hub.Answer):
            return http.HTTPStatus(verdict.status), verdict.headers, verdict.body
        self.doorway.passed(self)
        self.entered = verdict
        upgrade = any(v.lower() == "websocket" for v in request_headers.get_all("Upgrade"))
        return self.route(verdict, upgrade)

    def write_http_response(self, status, headers, body=None):
        super().write_http_response(status, headers, body)
        self.deadline.cancel()
        self.doorway.passed(self)

    def connection_lost(self, exc):
        if self.deadline is not None:
            self.deadline.cancel()
        self.doorway.passed(self)
        super().connection_lost(exc)


def unproven_cap():
    """UNPROVEN_MAX, or half the soft limit of open files if less."""
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    return max(1, min(UNPROVEN_MAX, soft // 2)) if soft != resource.RLIM_INFINITY else UNPROVEN_MAX


class Workdir:
    """The server's directory for its temporary files, made the process's
    tempfile.tempdir (the pages' directories, the tracer's logs go in
    it), with a lock file held locked (flock)
    while the server lives; removed at the server's end. Made after the
    removal of what servers of this user that were killed left (sweep)."""

    def __init__(self):
        parent = tempfile.gettempdir()
        sweep(parent)
        self.path = tempfile.mkdtemp(prefix=WORKDIR_PREFIX, dir=parent)
        self.lock = os.open(os.path.join(self.path, LOCK_NAME),
                            os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.before = tempfile.tempdir
        tempfile.tempdir = self.path

    def close(self):
        tempfile.tempdir = self.before
        shutil.rmtree(self.path, ignore_errors=True)
        os.close(self.lock)


def sweep(parent):
    """Removes the directories in parent of this user's servers that are
    gone: those whose lock file nobody holds (a live server's is locked),
    and those without one that are older than UNLOCKED_AGE (a server killed
    before it made it; a younger one may be another's in the making)."""
    try:
        entries = list(os.scandir(parent))
    except OSError:
        return
    for entry in entries:
        if not entry.name.startswith(WORKDIR_PREFIX):
            continue
        try:
            st = entry.stat(follow_symlinks=False)
        except OSError:
            continue
        if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid():
            continue
        try:
            lock = os.open(os.path.join(entry.path, LOCK_NAME), os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            if time.time() - st.st_mtime > UNLOCKED_AGE:
                shutil.rmtree(entry.path, ignore_errors=True)
            continue
        except OSError:
            continue
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue   # its server lives
        else:
            shutil.rmtree(entry.path, ignore_errors=True)
        finally:
            os.close(lock)


def redirect_page(directory, url):
    """A page in directory that sends the browser on to url, readable by
    this user alone; its path. The path, not the address with its token,
    goes on the command line of what opens it, which every local user can
    read (ps)."""
    path = os.path.join(directory, "open.html")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    address = html.escape(url)
    with os.fdopen(fd, "w") as f:
        f.write(f'<!DOCTYPE html>\n<meta charset="utf-8">\n<meta http-equiv="refresh" content="0; url={address}">\n'
                f'<title>syslab live</title>\n<p><a href="{address}">the live page</a></p>\n')
    return path


def listening_socket(address, port):
    """The server's socket, and whether it takes IPv4 too: on an IPv6
    address, IPv6; on "::", IPv4 too where the system makes dual-stack
    sockets."""
    if ":" not in address:
        return socket.create_server((address, port)), True
    dual = address == "::" and socket.has_dualstack_ipv6()
    return socket.create_server((address, port), family=socket.AF_INET6, dualstack_ipv6=dual), dual


def in_url(host):
    """A host as an address names it: an IPv6 address in brackets."""
    return f"[{host}]" if ":" in host else host


def page_host(address, dual):
    """The host of the address printed for the page, on the server's own
    machine: the loopback for an address of every interface."""
    if address == "0.0.0.0" or (address == "::" and dual):
        return "127.0.0.1"
    if address == "::":
        return "[::1]"
    return in_url(address)


def allowed_hosts(address, port):
    """The Host headers a request may carry, lowercase: the server's
    address as a browser on this machine reaches it (the loopback by
    address or by name) or as --listen gives it; listening on every
    interface (a lab), also the machine's own names and addresses, by which
    the lab's browsers reach it. Any other is a name that leads here by DNS
    rebinding, or a mistake."""
    hosts = ["127.0.0.1", "localhost", in_url(address)]
    if address in ("::", "::1"):
        hosts.append("[::1]")
    if address in ("0.0.0.0", "::"):
        hosts += [socket.gethostname(), socket.getfqdn()] + [in_url(a) for a in local_addresses()]
    return {f"{h}:{port}".lower() for h in hosts}


def local_addresses():
    """This machine's own IPv4 and IPv6 addresses, as the kernel lists its
    local routes and its interfaces' addresses."""
    found = set()
    try:
        trie = Path("/proc/net/fib_trie").read_text().splitlines()
    except OSError:
        trie = []
    # "|-- 10.0.0.5" followed by "/32 host LOCAL": an address of this host.
    for before, line in zip(trie, trie[1:]):
        if "/32 host LOCAL" in line and before.strip().startswith("|--"):
            found.add(before.strip()[4:])
    try:
        inet6 = Path("/proc/net/if_inet6").read_text().splitlines()
    except OSError:
        inet6 = []
    for line in inet6:
        fields = line.split()
        if fields and len(fields[0]) == 32:
            found.add(str(ipaddress.IPv6Address(bytes.fromhex(fields[0]))))
    return sorted(found)


class Entry:
    """A page the server knows: its scene, its connection (None while it
    may come back) and the timer that ends it."""

    def __init__(self, page_id):
        self.id = page_id
        self.ws = None
        self.back = asyncio.Event()
        self.timer = None
        self.page = None


class Server:
    """Serves the scenes (one, or all of SCENES behind a list) through a
    door (TokenDoor, HubDoor)."""

    def __init__(self, options, scenes, build, door, account=None):
        self.options = options
        self.scenes = {s.name: s for s in scenes}
        # One scene: its page is the server's address. Several: the address
        # lists them, each page under scene/NAME/.
        self.single = scenes[0] if len(scenes) == 1 else None
        self.build = build
        self.door = door
        self.account = account
        self.entries = {}
        # The diagrams are drawn here, a few milliseconds a drawing (see
        # session.drawing): what a scene's first one would wait for is made
        # ready once per scene (_warm).
        self.warmed = set()
        if self.single:
            self._warm(self.single)
        self.done = asyncio.Event()
        available = rooms.availability(account)
        self.rooms_note = "" if available.ok else available.reason
        self.max = options.max if available.ok else 1
        self.tally = Tally(say)
        # Since when no page has been open and no request come (--quit-after).
        self.quiet_since = time.monotonic()

    def _warm(self, scene):
        """Makes ready what a scene's first diagram would wait for (the
        tables of its programs' call sites); once per scene."""
        self.warmed.add(scene.name)
        session.warm(str(self.build.bin), scene.programs())

    # ---- HTTP: what the door let in, routed

    def route(self, entered, websocket):
        """The answer (status, headers, body) to a request that the door let
        in, or None for a WebSocket's handshake to go on; the scene of a
        WebSocket is the connection's, found again by scene_of()."""
        self.quiet_since = time.monotonic()
        rest = entered.rest
        if self.single is None:
            if rest == "":
                return self._answer(http.HTTPStatus.OK, "text/html; charset=utf-8", self.list_page())
            m = re.fullmatch(r"scene/([a-z0-9_]+)(/.*)?", rest)
            if m is None or m.group(1) not in self.scenes:
                return self._not_found()
            if m.group(2) is None:
                # The page's own files and its WebSocket are named relative to it.
                return http.HTTPStatus.FOUND, [("Location", f"{self.door.prefix}scene/{m.group(1)}/"),
                                              ("Content-Type", "text/plain")], b"302\n"
            rest = m.group(2)[1:]
        if rest == "ws":
            return None if websocket else self._not_found()
        if rest not in FILES:
            return self._not_found()
        path, kind = FILES[rest]
        try:
            body = path.read_bytes()
        except OSError:
            return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], f"404: {path.name} is missing\n".encode()
        return self._answer(http.HTTPStatus.OK, kind, body)

    def scene_of(self, entered):
        """The scene of a WebSocket that route() let go on."""
        if self.single is not None:
            return self.single
        return self.scenes[entered.rest.split("/")[1]]

    @staticmethod
    def _answer(status, kind, body):
        return status, [("Content-Type", kind), ("Cache-Control", "no-store"),
                        ("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                         "img-src 'self' data:; connect-src 'self'")], body

    @staticmethod
    def _not_found():
        return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"404\n"

    def list_page(self):
        """The page that lists the scenes, each a link to its own page and a
        line of what it shows."""
        rows = "".join(f'<li><a href="scene/{s.name}/">{html.escape(s.title)}</a></li>\n' for s in self.scenes.values())
        return ('<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n<title>syslab live: the scenes'
                '</title>\n<style>body { font-family: sans-serif; max-width: 60em; margin: 1em auto; padding: 0 1em; '
                'line-height: 1.5 } li { margin: 0.4em 0 }</style>\n'
                '</head>\n<body>\n<h1>syslab live: the scenes</h1>\n<p>Each scene opens its programs in terminals '
                'of their own, with its sequence diagram growing as you type. Open several in tabs of their own '
                f'if you like (at most {self.max} at once).</p>\n<ul id="scenes">\n{rows}</ul>\n</body>\n</html>\n'
                ).encode()

    # ---- the pages

    async def handler(self, ws, path):
        scene = self.scene_of(ws.entered)
        query = dict(p.split("=", 1) for p in path.partition("?")[2].split("&") if "=" in p)
        entry = self.entries.get(query.get("page", ""))
        if entry is not None and entry.ws is None and entry.page.scene is scene:
            # The page comes back within its time.
            if entry.timer:
                entry.timer.cancel()
            entry.ws = ws
            entry.back.set()
        else:
            if len(self.entries) >= self.max:
                why = (f"this server plays at most {self.max} pages at once, and {len(self.entries)} are open: "
                       "close one, or start the server with a larger --max")
                if self.rooms_note:
                    why = f"rooms are refused here ({self.rooms_note}), so only one page may play at a time"
                say("refused one page more than --max")
                await ws.send(json.dumps({"t": "refused", "why": why}))
                await ws.close()
                return
            if scene.name not in self.warmed:
                self._warm(scene)
            entry = Entry(secrets.token_urlsafe(16))
            entry.ws = ws
            entry.back.set()
            entry.page = session.Page(scene, self.build, rooms.module(),
                                      lambda m, e=entry: self._send(e, m), say, self.account)
            self.entries[entry.id] = entry
            sides = [{"side": s.name, "program": s.program} for s in entry.page.sides.values()]
            # A page of the list goes back to it: two steps up from scene/NAME/.
            await ws.send(json.dumps({"t": "hello", "page": entry.id, "scene": scene.name,
                                      "title": scene.title, "hint": hint(scene),
                                      "sides": sides, "rooms": self.rooms_note,
                                      "list": "../../" if self.single is None else ""}))
        # A door that asks again while the page is open (the hub's: a
        # sign-out revokes the token).
        recheck = asyncio.create_task(self._recheck(entry, ws)) if self.door.recheck else None
        try:
            async for raw in ws:
                if not await self._message(entry, raw):
                    break
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            if recheck is not None:
                recheck.cancel()
            if entry.ws is ws:
                entry.ws = None
                entry.back.clear()
                if getattr(ws, "refused_again", False):
                    await self._end(entry)
                elif entry.id in self.entries:
                    entry.timer = asyncio.get_running_loop().call_later(
                        COME_BACK, lambda: asyncio.ensure_future(self._end(entry)))

    async def _recheck(self, entry, ws):
        """Asks the door again every `recheck` seconds whether whom it let
        in for this connection may still come in; where not, the page is
        told why, and its connection closed (the handler then ends the
        page at once)."""
        while True:
            await asyncio.sleep(self.door.recheck)
            if await self.door.still_allowed(ws.entered):
                continue
            say("ended a page whose sign-in the hub no longer lets in")
            ws.refused_again = True
            try:
                await ws.send(json.dumps({"t": "ended", "why": "the hub no longer lets this sign-in in (signed "
                                          "out?): sign in again, and open the scene anew"}))
            except websockets.exceptions.ConnectionClosed:
                pass
            await ws.close()
            return

    async def _send(self, entry, message):
        text = json.dumps(message)
        while True:
            # A page that does not come back loses the message: its room
            # ends. The wait is bounded, for the page's own handler may be
            # the one sending (its start), and only once it returns can its
            # connection's end be seen and the room be ended.
            try:
                await asyncio.wait_for(entry.back.wait(), COME_BACK)
            except asyncio.TimeoutError:
                return
            ws = entry.ws
            try:
                await ws.send(text)
                return
            except (websockets.exceptions.ConnectionClosed, AttributeError):
                if entry.ws is ws:
                    entry.back.clear()

    async def _message(self, entry, raw):
        """Acts on one message; False when the page ended. A message that
        is none of the page's is dropped with a line in the log (counted,
        in a flood), and the page goes on."""
        page = entry.page
        m, kind, why = read_message(raw, page.sides)
        if m is None:
            # Its words are the sender's: only a short plain type is named.
            # Each reason is said once, then counted: a page whose messages
            # go wrong in several ways shows each way.
            what = kind if kind.isascii() and kind.isalnum() and len(kind) <= 16 else "unreadable"
            self.tally.event(f"dropped messages ({why})", f"dropped a message that is none of the page's "
                             f"(type {what}: {why})")
            return True
        if kind == "key":
            page.key(m["side"], m["data"])
        elif kind == "size":
            page.size(m["side"], m["cols"], m["rows"])
        elif kind == "start":
            await page.start()
        elif kind == "reset":
            await page.reset()
        else:
            await self._end(entry)
            return False
        return True

    async def _end(self, entry):
        if self.entries.pop(entry.id, None) is None:
            return
        if entry.timer:
            entry.timer.cancel()
        await entry.page.stop()
        ws = entry.ws
        if ws is not None:
            await ws.close()
        self.quiet_since = time.monotonic()

    async def _watch_idle(self):
        minutes = self.options.idle
        # Looked at a few times within the allowed time, at most every 30 s.
        while True:
            await asyncio.sleep(min(30, minutes * 60 / 4))
            now = time.monotonic()
            for entry in list(self.entries.values()):
                if now - entry.page.last_activity > minutes * 60:
                    say(f"ended a page idle for {minutes:g} minutes")
                    try:
                        await asyncio.wait_for(self._send(entry, {"t": "ended", "why": "nothing was typed or "
                                                                  f"printed for {minutes:g} minutes"}), 1)
                    except asyncio.TimeoutError:
                        pass
                    await self._end(entry)

    async def _watch_quiet(self):
        """Ends the server once no page has been open and no request come
        for --quit-after minutes: a student's server that nobody uses gives
        its memory back (the hub starts it again at the next visit)."""
        minutes = self.options.quit_after
        while True:
            await asyncio.sleep(min(30, minutes * 60 / 4))
            if not self.entries and time.monotonic() - self.quiet_since >= minutes * 60:
                say(f"no page open for {minutes:g} minutes: the server ends")
                self.done.set()
                return

    # ---- the whole

    def _loop_exception(self, loop, context):
        """The event loop's errors: a failed accept (out of descriptors or
        memory) is counted in the log, not told with its traceback each
        time; any other is logged as asyncio logs it. After a failed accept
        the loop itself waits a second before it accepts again: no spin."""
        exc = context.get("exception")
        if context.get("message", "").startswith("socket.accept()") and isinstance(exc, OSError):
            self.tally.event("failed accepts", f"cannot accept connections for now: {exc.strerror} "
                             "(trying again each second)")
            return
        loop.default_exception_handler(context)

    async def run(self, ready):
        """Serves until Ctrl-C (or SIGTERM, SIGHUP); ready(port, dual) once
        it listens (dual: it takes IPv4 too)."""
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            loop.add_signal_handler(sig, self.done.set)
        loop.set_exception_handler(self._loop_exception)
        sock, dual = listening_socket(self.options.listen, self.options.port)
        port = sock.getsockname()[1]
        # The token door lets in only the names of the server as a browser
        # reaches it (its Host), and WebSockets from the page's own origin.
        self.door.listening(self.options.listen, port)
        doorway = Doorway(unproven_cap())
        protocol = functools.partial(Guarded, doorway=doorway, door=self.door, route=self.route)
        async with websockets.legacy.server.serve(self.handler, sock=sock, create_protocol=protocol,
                                                  compression=None, max_size=65536, origins=self.door.origins):
            ready(port, dual)
            watches = [asyncio.create_task(self._watch_idle())]
            if self.options.quit_after:
                watches.append(asyncio.create_task(self._watch_quiet()))
            await self.done.wait()
            doorway.close()
            for watch in watches:
                watch.cancel()
            for entry in list(self.entries.values()):
                await self._end(entry)


def minutes(text):
    """--idle's and --quit-after's value: a number of minutes above 0 (a
    fraction too)."""
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not 0 < value < 1e6:
        raise argparse.ArgumentTypeError(f"not a number of minutes above 0: {text!r}")
    return value


def parse(argv):
    p = argparse.ArgumentParser(prog=suite.command("live"), description="A scene's terminals in the browser, "
                                "and its sequence diagram growing as you type.",
                                epilog="Limits here: " + limits.how(session.LIMITS) + ".")
    p.add_argument("name", metavar="NAME", nargs="?", help="the scene: " + " ".join(BY_NAME)
                   + " (without one: every scene, behind a list)")
    p.add_argument("--hub", action="store_true",
                   help="started by JupyterHub's spawner: listen where it says, and let in whom its sign-in "
                        "lets in (the server's owner, and the hub's admins), without a token")
    p.add_argument("--port", type=int, default=0, help="the port to listen on (default: a free one)")
    p.add_argument("--open", action="store_true", help="ask the desktop to open the page")
    p.add_argument("--bin", default=str(suite.bin_dir("x86_64")),
                   help=f"the programs (an x86_64 build's bin/; default: {suite.shown_bin_dir('x86_64')})")
    p.add_argument("--listen", default="127.0.0.1", metavar="ADDR", help="the address to listen on")
    p.add_argument("--max", type=int, default=4, help="pages at once (default 4)")
    p.add_argument("--idle", type=minutes, default=session.IDLE_MINUTES, metavar="MINUTES",
                   help=f"end a page after this long with nothing typed or printed (default {session.IDLE_MINUTES})")
    p.add_argument("--quit-after", type=minutes, metavar="MINUTES",
                   help="end the server once no page has been open and no request come for this long "
                        "(default: never)")
    p.add_argument("--allow-root", action="store_true",
                   help="run as root (the programs then run as an unprivileged account, --account)")
    p.add_argument("--account", default=accounts.NAME, metavar="NAME",
                   help=f"run as root: the account the programs run as (default {accounts.NAME}; "
                        "made if missing)")
    return p.parse_args(argv)


def main(argv):
    options = parse(argv)
    if os.geteuid() == 0 and not options.allow_root:
        say("refusing to run as root (run it as a normal user, or give --allow-root: the scene's programs "
            f"then run as the unprivileged account {options.account})")
        return 2
    if options.name is not None and options.name not in BY_NAME:
        say(f"{options.name} is not a scene; they are: {' '.join(BY_NAME)}")
        return 2
    scenes = [BY_NAME[options.name]] if options.name else list(SCENES)
    if options.max < 1:
        say("--max must be 1 or more")
        return 2
    door = TokenDoor()
    if options.hub:
        given = [o for o, v in (("--port", options.port), ("--listen", options.listen != "127.0.0.1"),
                                ("--open", options.open)) if v]
        if given:
            say(f"--hub takes its address from the hub, and opens nothing: not with {' '.join(given)}")
            return 2
        try:
            door = HubDoor(hub.Door(hub.Settings.from_environ()))
        except hub.SettingsMissing as e:
            say(f"--hub: {e}")
            return 2
        options.listen, options.port = door.door.settings.listen()
    missing = [str(path) for path, _ in FILES.values() if not path.is_file()]
    if missing:
        say(f"missing: {' '.join(missing)} (make live fetches them: tools/setup.sh live)")
        return 1
    logging.getLogger("websockets").setLevel(logging.ERROR)
    # Every temporary file of the server's from here on, the probes of the
    # build's among them, is in its own directory.
    workdir = Workdir()
    try:
        status = serve(options, scenes, door, workdir.path)
    finally:
        workdir.close()
    if status == 0:
        print("live: ended", flush=True)
    return status


def serve(options, scenes, door, workdir):
    """Runs the server of the scenes, behind the door, until its end; its
    exit status. workdir: the server's own directory (Workdir's path)."""
    try:
        build = Build(options.bin)
        if build.i386:
            raise Stop("the live page runs the x86_64 build, whose calls strace records with their source lines")
        choose_mode(build, False)
        build.check_startable()
    except (Refused, Stop) as e:
        say(str(e))
        return 1
    if os.geteuid() == 0:
        # The programs' account reaches its pages' directories in the
        # server's own, whose other files (the lock, --open's page) stay
        # root's alone; it cannot list what is there.
        os.chmod(workdir, 0o711)
    try:
        account = accounts.for_server(options.account, [build.path(p) for s in scenes for p in s.programs()], say)
    except OSError as e:
        say(str(e))
        return 1
    say("limits: " + limits.how(session.LIMITS))
    server = Server(options, scenes, build, door, account)
    if options.listen not in ("127.0.0.1", "localhost", "::1") and not options.hub:
        say(f"warning: listening on {options.listen}: anyone who can reach it and has the address with its "
            "token can type into the programs")
    opener = []

    def ready(port, dual):
        host = page_host(options.listen, dual)
        url = f"http://{host}:{port}{door.prefix}"
        what = server.single.name if server.single else "the scenes"
        if options.hub:
            print(f"live: {what}: serving {url} for the hub, which signs its visitors in", flush=True)
            return
        print(f"live: {what}: open {url}", flush=True)
        if options.listen == "::" and not dual:
            say("listening on :: for IPv6 alone: this system makes no socket that takes IPv4 too")
        if server.rooms_note:
            say(f"no private rooms here ({server.rooms_note}): one page at a time")
        if os.environ.get("SSH_CONNECTION"):
            there = os.environ["SSH_CONNECTION"].split()[2]
            print(f"live: over SSH: on your own machine run  ssh -N -L {port}:{host}:{port} "
                  f"{getpass.getuser()}@{there}  and open http://127.0.0.1:{port}{door.prefix}", flush=True)
        if options.open and shutil.which("xdg-open"):
            # Not the address itself: any local user reads a command line.
            opener.append(subprocess.Popen(["xdg-open", redirect_page(workdir, url)], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        elif options.open:
            say("no xdg-open here: open the address yourself")

    try:
        asyncio.run(server.run(ready))
    except OSError as e:
        say(f"cannot listen on {options.listen}:{options.port}: {e.strerror}")
        return 1
    for p in opener:
        p.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
