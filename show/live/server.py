"""The live page's server: one scene, its terminals in the browser and its
sequence diagram growing as the learner types.

    tools/live.sh NAME [--port N] [--open] [--bin DIR] [--listen ADDR] [--max N] [--allow-root]

It listens on 127.0.0.1 (--listen ADDR for a lab: a warning, and the token
still holds) on a free port (--port N to choose it) and prints the one
address to open, which holds a random token; every request without it gets
403. Each page plays the scene in a room of its own (its own "/vaxo" and
port 6440), at most --max at once (default 4; 1 where rooms are refused).
The page may send keystrokes, a terminal's size, start, reset and end;
anything else is dropped with one line in this log. Ctrl-C ends the server
and everything it started."""

import argparse
import asyncio
import getpass
import hmac
import http
import json
import logging
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import websockets
import websockets.exceptions
import websockets.legacy.server

from show import suite
from show.live import rooms, session
from show.play.runner import Build, Refused
from show.record import sites
from show.scenes import BY_NAME
from show.record.tracer import Stop, choose_mode

HERE = Path(__file__).resolve().parent
XTERM_DIR = suite.TOP / "build" / "xterm"
# The files the page is made of, by the name it asks for them with.
FILES = {
    "": (HERE / "page" / "index.html", "text/html; charset=utf-8"),
    "live.js": (HERE / "page" / "live.js", "text/javascript; charset=utf-8"),
    "live.css": (HERE / "page" / "live.css", "text/css; charset=utf-8"),
    "common.js": (HERE.parent / "draw" / "common.js", "text/javascript; charset=utf-8"),
    "xterm.js": (XTERM_DIR / "xterm.js", "text/javascript; charset=utf-8"),
    "xterm.css": (XTERM_DIR / "xterm.css", "text/css; charset=utf-8"),
    "addon-fit.js": (XTERM_DIR / "addon-fit.js", "text/javascript; charset=utf-8"),
    "mermaid.min.js": (suite.TOP / "build" / "mermaid" / "mermaid.min.js", "text/javascript; charset=utf-8"),
}
# How long a page whose connection closed may come back before its room ends.
COME_BACK = 2.0
# The messages a page may send: their type and their fields.
MESSAGES = {"start": {"t"}, "reset": {"t"}, "end": {"t"}, "key": {"t", "side", "data"},
            "size": {"t", "side", "cols", "rows"}}


def hint(scene):
    """What to type where: the pair's hint (without its words on tmux's
    panes), or the scene's intro."""
    return re.sub(r"\s*Ctrl-b o: other pane\.?$", "", scene.hint) or scene.intro


def say(text):
    suite.say("live", text)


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
    def __init__(self, options, scene, build):
        self.options = options
        self.scene = scene
        self.build = build
        self.token = secrets.token_urlsafe(24)
        self.entries = {}
        # The diagrams are drawn here, a few milliseconds a drawing (see
        # session.drawing): what the first one would wait for is made ready.
        session.warm(str(build.bin), scene.programs())
        self.done = asyncio.Event()
        available = rooms.availability()
        self.rooms_note = "" if available.ok else available.reason
        self.max = options.max if available.ok else 1

    # ---- HTTP: the token, the Origin, the page's files

    def _authorized(self, path):
        """The rest of the path after /TOKEN/, or None without the token."""
        parts = path.split("?", 1)[0].split("/", 2)
        if len(parts) < 3 or parts[0] != "":
            return None
        if not hmac.compare_digest(parts[1].encode(), self.token.encode()):
            return None
        return parts[2]

    async def process_request(self, path, headers):
        rest = self._authorized(path)
        if rest is None:
            return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"403: this address needs its token\n"
        if rest == "ws":
            if headers.get("Origin") != "http://" + headers.get("Host", ""):
                say("refused a connection from another origin")
                return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"403: not from this page\n"
            return None
        if rest not in FILES:
            return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], b"404\n"
        path, kind = FILES[rest]
        try:
            body = path.read_bytes()
        except OSError:
            return http.HTTPStatus.NOT_FOUND, [("Content-Type", "text/plain")], f"404: {path.name} is missing\n".encode()
        return http.HTTPStatus.OK, [("Content-Type", kind), ("Cache-Control", "no-store"),
                                    ("Content-Security-Policy", "default-src 'self'; style-src 'self' 'unsafe-inline'; "
                                     "img-src 'self' data:; connect-src 'self'")], body

    # ---- the pages

    async def handler(self, ws, path):
        query = dict(p.split("=", 1) for p in path.partition("?")[2].split("&") if "=" in p)
        entry = self.entries.get(query.get("page", ""))
        if entry is not None and entry.ws is None:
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
            entry = Entry(secrets.token_urlsafe(16))
            entry.ws = ws
            entry.back.set()
            entry.page = session.Page(self.scene, self.build, rooms.module(),
                                      lambda m, e=entry: self._send(e, m), say)
            self.entries[entry.id] = entry
            sides = [{"side": s.name, "program": s.program} for s in entry.page.sides.values()]
            await ws.send(json.dumps({"t": "hello", "page": entry.id, "scene": self.scene.name,
                                      "title": self.scene.title, "hint": hint(self.scene),
                                      "sides": sides, "rooms": self.rooms_note}))
        try:
            async for raw in ws:
                if not await self._message(entry, raw):
                    break
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            if entry.ws is ws:
                entry.ws = None
                entry.back.clear()
                if entry.id in self.entries:
                    entry.timer = asyncio.get_running_loop().call_later(
                        COME_BACK, lambda: asyncio.ensure_future(self._end(entry)))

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
        """Acts on one message; False when the page ended."""
        try:
            m = json.loads(raw) if isinstance(raw, str) else None
        except ValueError:
            m = None
        kind = m.get("t") if isinstance(m, dict) else None
        page = entry.page
        if not isinstance(kind, str) or kind not in MESSAGES or set(m) != MESSAGES[kind] \
                or ("side" in m and m["side"] not in page.sides) \
                or (kind == "key" and not (isinstance(m["data"], str) and 0 < len(m["data"]) <= 4096)) \
                or (kind == "size" and not all(isinstance(m[k], int) and not isinstance(m[k], bool)
                                               and 2 <= m[k] <= 1000 for k in ("cols", "rows"))):
            what = kind if isinstance(kind, str) and kind.isalnum() and len(kind) <= 16 else "unreadable"
            say(f"dropped a message that is none of the page's (type {what})")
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

    # ---- the whole

    async def run(self, ready):
        loop = asyncio.get_running_loop()
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            loop.add_signal_handler(sig, self.done.set)
        family = socket.AF_INET6 if ":" in self.options.listen else socket.AF_INET
        sock = socket.create_server((self.options.listen, self.options.port), family=family)
        port = sock.getsockname()[1]
        # The Origin must be the page's own: the server's address as the
        # browser reached it (and, in process_request, the request's Host).
        hosts = dict.fromkeys(("127.0.0.1", "localhost", self.options.listen))
        origins = [f"http://{h}:{port}" for h in hosts]
        async with websockets.legacy.server.serve(self.handler, sock=sock, process_request=self.process_request,
                                                  compression=None, max_size=65536, origins=origins):
            ready(port)
            idle = asyncio.create_task(self._watch_idle())
            await self.done.wait()
            idle.cancel()
            for entry in list(self.entries.values()):
                await self._end(entry)
        # The symbolizer that each page's Tracer asked for its source root.
        sites.close()


def minutes(text):
    """--idle's value: a number of minutes above 0 (a fraction too)."""
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not 0 < value < 1e6:
        raise argparse.ArgumentTypeError(f"not a number of minutes above 0: {text!r}")
    return value


def parse(argv):
    p = argparse.ArgumentParser(prog="tools/live.sh", description="A scene's terminals in the browser, "
                                "and its sequence diagram growing as you type.")
    p.add_argument("name", metavar="NAME", help="the scene: " + " ".join(BY_NAME))
    p.add_argument("--port", type=int, default=0, help="the port to listen on (default: a free one)")
    p.add_argument("--open", action="store_true", help="ask the desktop to open the page")
    p.add_argument("--bin", default=str(suite.bin_dir("x86_64")), help="the programs (an x86_64 build's bin/)")
    p.add_argument("--listen", default="127.0.0.1", metavar="ADDR", help="the address to listen on")
    p.add_argument("--max", type=int, default=4, help="pages at once (default 4)")
    p.add_argument("--idle", type=minutes, default=session.IDLE_MINUTES, metavar="MINUTES",
                   help=f"end a page after this long with nothing typed or printed (default {session.IDLE_MINUTES})")
    p.add_argument("--allow-root", action="store_true", help="run as root (the programs get root's rights)")
    return p.parse_args(argv)


def main(argv):
    options = parse(argv)
    if os.geteuid() == 0 and not options.allow_root:
        say("refusing to run as root: the scene's programs would run with root's rights "
            "(run it as a normal user, or give --allow-root)")
        return 2
    scene = BY_NAME.get(options.name)
    if scene is None:
        say(f"{options.name} is not a scene; they are: {' '.join(BY_NAME)}")
        return 2
    if options.max < 1:
        say("--max must be 1 or more")
        return 2
    missing = [str(path) for path, _ in FILES.values() if not path.is_file()]
    if missing:
        say(f"missing: {' '.join(missing)} (make live fetches them: tools/setup.sh live)")
        return 1
    try:
        build = Build(options.bin)
        if build.i386:
            raise Stop("the live page runs the x86_64 build, whose calls strace records with their source lines")
        choose_mode(build, False)
        build.check_startable()
    except (Refused, Stop) as e:
        say(str(e))
        return 1
    logging.getLogger("websockets").setLevel(logging.ERROR)
    server = Server(options, scene, build)
    if options.listen not in ("127.0.0.1", "localhost", "::1"):
        say(f"warning: listening on {options.listen}: anyone who can reach it and has the address with its "
            "token can type into the programs")
    opener = []

    def ready(port):
        host = options.listen if options.listen not in ("0.0.0.0", "::") else "127.0.0.1"
        url = f"http://{host}:{port}/{server.token}/"
        print(f"live: {scene.name}: open {url}", flush=True)
        if server.rooms_note:
            say(f"no private rooms here ({server.rooms_note}): one page at a time")
        if os.environ.get("SSH_CONNECTION"):
            there = os.environ["SSH_CONNECTION"].split()[2]
            print(f"live: over SSH: on your own machine run  ssh -N -L {port}:127.0.0.1:{port} "
                  f"{getpass.getuser()}@{there}  and open http://127.0.0.1:{port}/{server.token}/", flush=True)
        if options.open and shutil.which("xdg-open"):
            opener.append(subprocess.Popen(["xdg-open", url], stdin=subprocess.DEVNULL,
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
    print("live: ended", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
