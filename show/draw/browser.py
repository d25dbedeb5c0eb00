"""Headless Chromium, driven over its DevTools protocol on a pipe
(--remote-debugging-pipe: JSON messages ended by a zero byte, commands on
the browser's descriptor 3, answers and events on its descriptor 4), with
the standard library only. The page of diagrams is opened from file://,
without network, and every request it makes is listed. The picture of a
scene (make trace SHOT=NAME), the page's test and its benchmark use it.

    with Browser() as browser:
        browser.open("file:///.../index.html")
        browser.wait_for("document.body.dataset.drawn")
        browser.screenshot("shot.png")
        browser.requests()

The browser runs in a process group of its own, with a fresh profile in a
temporary directory (also its HOME); closing it ends the group and removes
the directory, so that no process and no file stays behind."""

import base64
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

# Debian's package chromium installs "chromium".
NAMES = ("chromium", "chromium-browser", "google-chrome")

# No network: every host name resolves to nothing, and the browser's own
# services (updates, sync, safe browsing, metrics) stay off.
FLAGS = ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--no-default-browser-check",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-extensions", "--disable-default-apps", "--disable-breakpad", "--metrics-recording-only",
         "--mute-audio", "--hide-scrollbars", "--host-resolver-rules=MAP * ~NOTFOUND")
# The same, but the loopback's address is reached (the live page's server).
LOOPBACK = "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"


class BrowserError(Exception):
    """The browser could not be started or did not answer (one line says
    why)."""


def executable():
    """The browser's path, or None."""
    for name in NAMES:
        path = shutil.which(name)
        if path:
            return path
    return None


class Browser:
    def __init__(self, width=1400, height=1000, timeout=30.0, loopback=False):
        self.width, self.height, self.timeout = width, height, timeout
        self.flags = [LOOPBACK if f.startswith("--host-resolver-rules=") and loopback else f for f in FLAGS]
        self.path = executable()
        if self.path is None:
            raise BrowserError("chromium is not installed: run tools/setup.sh as root "
                               "(it installs the Debian package chromium)")
        self.dir = tempfile.mkdtemp(prefix="syslab-chromium.")
        self.events = []
        self.session = None
        self.next_id = 0
        self.buffer = b""
        self.process = None
        try:
            self._start(sandbox=os.geteuid() != 0)
        except BrowserError:
            if os.geteuid() == 0 or "sandbox" not in self._log().lower():
                self.close()
                raise
            # A user whose kernel forbids the sandbox's namespaces: the page
            # is the suite's own, read from a file.
            self._stop()
            try:
                self._start(sandbox=False)
            except BrowserError:
                self.close()
                raise

    # ---- the process

    def _start(self, sandbox):
        to_browser, self._commands = os.pipe()
        self._answers, from_browser = os.pipe()
        args = [self.path] + self.flags + [
            f"--user-data-dir={self.dir}/profile", f"--window-size={self.width},{self.height}",
            "--remote-debugging-pipe", "about:blank"]
        if not sandbox:
            args.insert(1, "--no-sandbox")
        env = dict(os.environ, HOME=self.dir, XDG_CONFIG_HOME=f"{self.dir}/config", XDG_CACHE_HOME=f"{self.dir}/cache",
                   DBUS_SESSION_BUS_ADDRESS="disabled:")

        def descriptors():
            # The pipe's ends as descriptors 3 and 4, whatever their numbers
            # here (copies first: one may be 3 or 4 already). Only these two
            # are inherited: every other descriptor of this process closes
            # on exec.
            a, b = os.dup(to_browser), os.dup(from_browser)
            os.dup2(a, 3)
            os.dup2(b, 4)
            os.close(a)
            os.close(b)

        self.stderr = open(f"{self.dir}/stderr", "wb")
        try:
            self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=self.stderr, env=env, cwd=self.dir, start_new_session=True,
                                            preexec_fn=descriptors, close_fds=False)
        finally:
            os.close(to_browser)
            os.close(from_browser)
        self.call("Target.setDiscoverTargets", {"discover": False})

    def _log(self):
        try:
            with open(f"{self.dir}/stderr", "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def _stop(self):
        for fd in ("_commands", "_answers"):
            if getattr(self, fd, None) is not None:
                try:
                    os.close(getattr(self, fd))
                except OSError:
                    pass
                setattr(self, fd, None)
        if self.process is not None:
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            self.process = None
        if getattr(self, "stderr", None) is not None:
            self.stderr.close()
            self.stderr = None

    def close(self):
        """Closes the browser, ends what is left of its process group and
        removes its directory."""
        if self.process is not None and self.process.poll() is None and getattr(self, "_commands", None) is not None:
            try:
                self.send("Browser.close")
            except (BrowserError, OSError):
                pass
        self._stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- the protocol

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        try:
            os.write(self._commands, json.dumps(message).encode() + b"\0")
        except OSError as e:
            raise BrowserError(f"the browser ended: {self._last_words()}") from e
        return self.next_id

    def _receive(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._answers], [], [], left)[0]:
                raise BrowserError(f"the browser did not answer within {self.timeout:.0f} s")
            chunk = os.read(self._answers, 1 << 16)
            if not chunk:
                raise BrowserError(f"the browser ended: {self._last_words()}")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def _last_words(self):
        lines = [l for l in self._log().splitlines() if l.strip() and "dbus" not in l and not l.startswith("/usr/bin")]
        return lines[-1] if lines else "(it said nothing)"

    def call(self, method, params=None, session=True):
        """Sends a command and returns its result (the events that come
        meanwhile are kept)."""
        k = self.send(method, params, session)
        deadline = time.monotonic() + self.timeout
        while True:
            message = self._receive(deadline)
            if message.get("id") == k:
                if "error" in message:
                    raise BrowserError(f"{method}: {message['error'].get('message')}")
                return message.get("result", {})
            self.events.append(message)

    def calls(self, method, params_list):
        """Sends the commands one after the other without waiting between
        them (the browser runs them in order), then takes their results."""
        ks = [self.send(method, params) for params in params_list]
        deadline = time.monotonic() + self.timeout
        results = {}
        while len(results) < len(ks):
            message = self._receive(deadline)
            if message.get("id") in ks:
                if "error" in message:
                    raise BrowserError(f"{method}: {message['error'].get('message')}")
                results[message["id"]] = message.get("result", {})
            else:
                self.events.append(message)
        return [results[k] for k in ks]

    def drain(self):
        """Takes the events that have come so far."""
        while select.select([self._answers], [], [], 0)[0]:
            chunk = os.read(self._answers, 1 << 16)
            if not chunk:
                break
            self.buffer += chunk
        while b"\0" in self.buffer:
            message, _, self.buffer = self.buffer.partition(b"\0")
            self.events.append(json.loads(message))

    # ---- the page

    def open(self, url, scale=1):
        """Opens url in the browser's page, listing its requests (a second
        call opens another in the same page)."""
        if self.session is None:
            self._attach(scale)
        result = self.call("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise BrowserError(f"{url}: {result['errorText']}")

    def _attach(self, scale):
        targets = self.call("Target.getTargets", session=False)["targetInfos"]
        page = next((t["targetId"] for t in targets if t["type"] == "page"), None)
        if page is None:
            page = self.call("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": page, "flatten": True},
                                 session=False)["sessionId"]
        self.call("Network.enable")
        self.call("Page.enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  {"width": self.width, "height": self.height, "deviceScaleFactor": scale, "mobile": False})

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (a promise is
        awaited)."""
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True})
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            why = details.get("exception", {}).get("description") or details.get("text")
            raise BrowserError(f"the page's script failed: {why}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=None):
        """Waits until the expression is true in the page; its value."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise BrowserError(f"waited {timeout or self.timeout:.0f} s in vain for {expression}")
            time.sleep(0.05)

    def requests(self):
        """Every URL the page asked for so far."""
        self.drain()
        return [e["params"]["request"]["url"] for e in self.events
                if e.get("method") == "Network.requestWillBeSent"]

    def screenshot(self, path, clip=None):
        """A PNG of the page, or of clip {x, y, width, height} in the page's
        coordinates (the whole page, beyond the window too)."""
        params = {"format": "png", "captureBeyondViewport": True}
        if clip:
            params["clip"] = dict(clip, scale=1)
        data = self.call("Page.captureScreenshot", params)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

