"""The live page (tools/live.sh), in headless Chromium: a learner's
dialogue typed key by key into the page's terminals, each terminal showing
exactly the tour's dialogue, the diagram gaining each call soon after the
Enter that caused it, pages in rooms of their own, and every refusal.

    PYTHONPATH=$PWD:$PWD/tests SUITE_SOURCE_DIR=$PWD SUITE_BIN=build/x86_64/bin \
        /usr/bin/python3 tests/live_test.py LiveTest.test_queue

from the checkout (in a room: the programs use the fixed names where rooms
are refused); SUITE_SOURCE_DIR is the suite's source tree, SUITE_BIN a
build's bin/ (and SUITE_SHOTS where the pictures go). One test per case:
test_queue (in a window of 1280×800, then also as a teacher projects it:
check_view), test_chat, test_alarm_thread, test_two_pages, test_refusals,
test_come_back (a closed connection that comes back within 2 s),
test_gone (one that does not), test_idle (a page left alone),
test_unsent (a program that prints without end to a page that takes
nothing), test_stopped (Ctrl-Z, and a stopped program at the page's
end).

Run as root, the server is started with --allow-root (one case checks that
it refuses without). Each server runs the scene's programs in rooms of
their own; the test waits on conditions (what the page shows, where the
programs stand in /proc), never on fixed sleeps."""

import atexit
import json
import os
import re
import secrets
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

from show.draw.browser import Browser, BrowserError
from show.live.waits import until
from show.play import names, procs
from show.scenes import BY_NAME, Key, Pause, Run, Type
from show_checks import ShowTest, main, setting, source_dir
import view_checks

WAIT = 30.0
# How soon after its Enter a call must be drawn (ms), the page holding its
# record (see LiveTest.check_drawn).
DRAWN_WITHIN = 1000
# The test being run, whose soft_fail check() calls.
_running = None


def check(ok, what):
    """Notes a failure of the running test, which goes on."""
    if not ok:
        _running.soft_fail(what)
    return ok


def top():
    return Path(source_dir()).resolve()


def bin_dir():
    return setting("SUITE_BIN")


# ---------------------------------------------------------------- the server

# Run as root, the servers run their programs as an account of this test's
# own (made by the first server, removed at the end), so that tests side by
# side neither share nor remove each other's (each runs in a room of its
# own, where its pid may be another's: the name is drawn at random).
ACCOUNT = f"syslab-lt{secrets.token_hex(4)}"


@atexit.register
def _remove_account():
    if os.geteuid() == 0 and subprocess.run(["id", ACCOUNT], capture_output=True).returncode == 0:
        subprocess.run(["userdel", ACCOUNT], capture_output=True)


class Server:
    """The checkout's tools/live.sh on this build's programs (as root with
    --allow-root, its programs then run as the test's ACCOUNT, unless
    root=False), or another command: the words of command (an installed
    syslab-live), with the environment env (this one's by default), as the
    account (uid, gid) through setpriv where one is given; tmp: the
    directory for its temporary files, where another server's were (else
    one of its own)."""

    def __init__(self, name, *options, root=True, command=None, env=None, account=None, tmp=None):
        if command is None:
            argv = [str(top() / "tools" / "live.sh"), name, "--bin", bin_dir()] + list(options)
            if root and os.geteuid() == 0:
                argv += ["--allow-root", "--account", ACCOUNT]
        else:
            argv = list(command) + [name] + list(options)
        # Its own directory for temporary files: the test sees what it left.
        self.tmp = tmp or tempfile.mkdtemp(prefix="syslab-live-test.")
        if account is not None:
            os.chown(self.tmp, *account)
            argv = ["setpriv", f"--reuid={account[0]}", f"--regid={account[1]}", "--clear-groups", "--"] + argv
        elif os.geteuid() == 0:
            # The account of the programs reaches its pages' directories there.
            os.chmod(self.tmp, 0o711)
        # Gone however the test ends (no_leftovers has looked into it before,
        # where the test came so far).
        atexit.register(shutil.rmtree, self.tmp, ignore_errors=True)
        self.started = []
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, start_new_session=True,
                                        env=dict(os.environ if env is None else env, TMPDIR=self.tmp))
        self.out, self.err = b"", b""
        self.url = None
        m = until(lambda: self._read() or re.search(rb"open (http://\S+/)\n", self.out) or self._ended(),
                  "the server's address")
        if isinstance(m, re.Match):
            self.url = m.group(1).decode()

    def _ended(self):
        return self.process.poll() is not None and "ended"

    def _read(self):
        for stream, name in ((self.process.stdout, "out"), (self.process.stderr, "err")):
            while select.select([stream], [], [], 0)[0]:
                chunk = os.read(stream.fileno(), 65536)
                if not chunk:
                    break
                setattr(self, name, getattr(self, name) + chunk)
        return None

    def log(self):
        if not self.process.stdout.closed:
            self._read()
        return self.err.decode(errors="replace")

    def stop(self):
        """Ctrl-C, as a learner ends it; its status."""
        self.started = descendants(self.process.pid)
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            check(False, "the server ended on Ctrl-C")
        self._read()
        status = self.process.returncode
        self.process.stdout.close()
        self.process.stderr.close()
        return status


def descendants(pid):
    return [p for p in procs.tree(pid) if p != pid]


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


def cmdline(pid):
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def parent(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
        return int(stat[stat.rfind(")") + 2:].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


# ------------------------------------------------------------------ the page

# The Shift modifier of Input.dispatchKeyEvent.
SHIFT = 8
# The keys of a US keyboard that make punctuation: (unshifted, shifted,
# code, virtual key code).
PUNCTUATION = (("-", "_", "Minus", 189), ("=", "+", "Equal", 187), ("[", "{", "BracketLeft", 219),
               ("]", "}", "BracketRight", 221), ("\\", "|", "Backslash", 220), (";", ":", "Semicolon", 186),
               ("'", '"', "Quote", 222), (",", "<", "Comma", 188), (".", ">", "Period", 190),
               ("/", "?", "Slash", 191), ("`", "~", "Backquote", 192))
DIGITS_SHIFTED = ")!@#$%^&*("


def keystroke(ch):
    """(key, code, virtual key code, shifted) of the key that types ch on
    a US keyboard."""
    if ch == " ":
        return " ", "Space", 32, False
    if "a" <= ch <= "z" or "A" <= ch <= "Z":
        return ch, "Key" + ch.upper(), ord(ch.upper()), ch.isupper()
    if "0" <= ch <= "9":
        return ch, "Digit" + ch, ord(ch), False
    if ch in DIGITS_SHIFTED:
        d = str(DIGITS_SHIFTED.index(ch))
        return ch, "Digit" + d, ord(d), True
    for plain, shifted, code, vk in PUNCTUATION:
        if ch in (plain, shifted):
            return ch, code, vk, ch == shifted
    raise ValueError(f"no key types {ch!r}")


class Page:
    """The page in the browser: opened at url, or (None) the one the
    browser has opened already, by a link the learner followed."""

    def __init__(self, browser, url=None):
        self.b = browser
        if url is not None:
            self.b.open(url)
        self.state = self.b.wait_for("document.body && document.body.dataset.state !== 'connecting' && document.body.dataset.state",
                                     WAIT)

    def rows(self, side):
        return self.b.evaluate(f"""(function () {{
            const t = window.live.terms[{json.dumps(side)}];
            if (!t) return null;
            const buf = t.term.buffer.active, rows = [];
            for (let i = 0; i < buf.length; i += 1) rows.push(buf.getLine(i).translateToString(true));
            while (rows.length && rows[rows.length - 1] === "") rows.pop();
            return rows;
        }})()""")

    def program(self, side):
        label = self.b.evaluate(f"window.live.terms[{json.dumps(side)}].label.textContent")
        return label.rsplit(": ", 1)[1]

    def focus(self, side):
        self.b.evaluate(f"window.live.terms[{json.dumps(side)}].term.focus()")

    def now(self):
        return self.b.evaluate("performance.now()")

    def key(self, key, code, vk, text="", modifiers=0):
        events = []
        for kind in ("keyDown", "keyUp"):
            params = {"type": kind, "key": key, "code": code, "windowsVirtualKeyCode": vk,
                      "nativeVirtualKeyCode": vk, "modifiers": modifiers}
            if kind == "keyDown" and text:
                params["text"] = text
            events.append(params)
        self.b.calls("Input.dispatchKeyEvent", events)

    @staticmethod
    def stroke(ch):
        """The key events of one character as a keyboard gives it: its key
        down, the character it makes, its key up."""
        key, code, vk, shift = keystroke(ch)
        common = {"key": key, "code": code, "windowsVirtualKeyCode": vk, "nativeVirtualKeyCode": vk,
                  "modifiers": SHIFT if shift else 0}
        return [dict(common, type="rawKeyDown"), dict(common, type="char", text=ch, unmodifiedText=ch),
                dict(common, type="keyUp")]

    def type(self, side, text):
        """Types the text key by key and Enter; the page's time of the Enter.
        The keys go to the browser one after the other without waiting for
        each one's answer, as fast typing does: on a loaded machine a round
        trip per key would make the typing itself slow."""
        self.focus(side)
        if text:
            self.b.calls("Input.dispatchKeyEvent", [e for ch in text for e in self.stroke(ch)])
        when = self.now()
        self.key("Enter", "Enter", 13, "\r")
        return when

    def ctrl_d(self, side):
        self.focus(side)
        when = self.now()
        self.key("d", "KeyD", 68, "", modifiers=2)
        return when

    def drawn(self):
        return self.b.evaluate("window.live.drawn")


def expected_rows(scene):
    """Each terminal's rows in the tour's transcript of the scene
    (tests/expected/tour.txt): the dialogue, as the page must show it."""
    text = (top() / "tests" / "expected" / "tour.txt").read_text()
    for section in text.split("═" * 80):
        lines = section.strip("\n").split("\n")
        if " ".join(lines[:3]).startswith(scene.title.split(" ")[0]) and scene.title.replace(" ", "") in \
                "".join(lines[:4]).replace(" ", ""):
            break
    else:
        raise AssertionError(f"no section of {scene.name} in tour.txt")
    if scene.sides == ("A", "B"):
        start = next(k for k, l in enumerate(lines) if l.startswith("─") and "┼" in l) + 1
        rows = {"A": [], "B": []}
        for line in lines[start:]:
            if not line.strip():
                break
            if len(line) > 40:
                rows["B"].append(line[41:].rstrip())
            else:
                rows["A"].append(line[:39].rstrip())
        return rows
    start = next(k for k, l in enumerate(lines) if l.startswith("┌─ terminal")) + 1
    end = next(k for k, l in enumerate(lines) if l.startswith("└"))
    return {"": [l.rstrip() for l in lines[start:end]]}


class Player:
    """Plays a scene's dialogue into a page as a learner would: each line
    typed once the program of its terminal waits for its user (or what the
    step asks), after the last line's echo."""

    def __init__(self, page, server, scene):
        self.page, self.server, self.scene = page, server, scene
        self.enters = []   # (page time of the Enter, side, text)

    def pid(self, side):
        """The pid of the program running in the side's terminal now."""
        program = self.page.program(side)
        for p in descendants(self.server.process.pid):
            if comm(p) == program[:15] and comm(parent(p)) == "strace" and procs.alive(p):
                return p
        return None

    def settled(self):
        """Every program of the page waits for something outside it (its
        user, the other side, a sleep), as the tour waits before each step."""
        pids = [self.pid(side) for side in self.scene.sides]
        return all(procs.settled(p) for p in pids if p is not None)

    def ready(self, when):
        """The step's condition holds and the programs have settled, twice
        in a row (a program passing through a waiting call does not count)."""
        if not (self.holds(when) and self.settled()):
            return False
        time.sleep(0.01)
        return self.holds(when) and self.settled()

    def holds(self, when):
        for state, side, *text in when:
            rows = self.page.rows(side) or []
            if state == "ended":
                if not rows or not rows[-1].startswith("[exit status"):
                    return False
            elif state == "shows":
                if not any(text[0] in r for r in rows):
                    return False
            else:
                pid = self.pid(side)
                if pid is None or not names.stands(state, pid):
                    return False
        return True

    def play(self):
        started = {}   # side: the runs the scene has started in its terminal so far
        for step in self.scene.steps:
            if isinstance(step, Pause):
                time.sleep(step.seconds)   # part of the dialogue: the learner waits
                continue
            if isinstance(step, Run):
                # A learner types into a run once its command shows: the
                # run before it has ended by then.
                n = started[step.side] = started.get(step.side, 0) + 1
                until(lambda s=step.side, n=n: sum(r.startswith("$ ") for r in self.page.rows(s) or []) >= n,
                      f"run {n} of terminal {step.side or 'alone'} to start")
                continue
            if not isinstance(step, (Type, Key)):
                continue
            when = step.when if step.when is not None else (("waits", step.side),)
            until(lambda: self.ready(when), f"{step} to be typed")
            before = len("\n".join(self.page.rows(step.side) or []))
            if isinstance(step, Type):
                t = self.page.type(step.side, step.text)
                self.enters.append((t, step.side, step.text))
                try:
                    until(lambda: step.text in "\n".join(self.page.rows(step.side) or [])[max(before - 1, 0):]
                          or self.holds((("ended", step.side),)), f"the echo of {step.text!r}")
                except AssertionError as e:
                    raise AssertionError(f"{e}; the terminal shows {self.page.rows(step.side)}") from None
            else:
                # The terminal echoes nothing for Ctrl-D: the next step waits
                # until the read that takes it has returned (or the program
                # has ended), as the tour's stage does.
                pid = self.pid(step.side)
                reads = procs.user_reads(pid) if pid is not None else {}
                t = self.page.ctrl_d(step.side) if step.key == "^D" else None
                self.enters.append((t, step.side, step.key))
                if step.key == "^D":
                    until(lambda: not reads or procs.read_returned(reads) or self.holds((("ended", step.side),)),
                          "the end of input to be taken")

    def finished(self):
        """Waits until every terminal's last program has ended (and, with
        one after it, that too), then compares the rows with the tour's."""
        want = expected_rows(self.scene)
        for side, rows in want.items():
            try:
                until(lambda s=side, r=rows: self.page.rows(s) == r, f"terminal {side or 'alone'} to show the dialogue")
            except AssertionError:
                pass
            got = self.page.rows(side)
            check(got == rows, f"{self.scene.name}: terminal {side or 'alone'} shows\n  {got}\nand not\n  {rows}")


def lanes(text):
    """{id: label} of the participants of a diagram's Mermaid text."""
    return {m.group(2): m.group(3) for m in re.finditer(r"^\s*(?:create )?(participant|actor) (\S+) as (.*)$",
                                                         text, re.M)}


def arrows(text):
    """(source label, target label, label) of each message."""
    names = lanes(text)
    out = []
    for m in re.finditer(r"^\s*(\w+)(->>|-->>|-\)|-x)(\w+): (.*)$", text, re.M):
        out.append((names.get(m.group(1), m.group(1)), names.get(m.group(3), m.group(3)), m.group(4)))
    return out


def arrow_drawn(page, after, match):
    """The first diagram drawn after `after` (page time) that showed an
    arrow that match accepts, waiting for one: its page times, "at" when
    it was drawn, "got" when its message came."""
    def seen():
        for d in page.b.evaluate("window.live.draws"):
            if d["at"] >= after and any(match(*a) for a in arrows(d["text"])):
                return d
        return None
    try:
        return until(seen, "the arrow to be drawn")
    except AssertionError:
        last = page.drawn()["text"]
        raise AssertionError("waited in vain for the arrow; the last diagram's arrows:\n  "
                             + "\n  ".join(" | ".join(a) for a in arrows(last))) from None


def drawn_soon(name, what, typed, enter, drawn):
    """The arrow drawn within DRAWN_WITHIN ms of its Enter, or else within
    DRAWN_WITHIN ms of the moment its records came into the page's hands.
    The time from the Enter to the records' coming is the tracer's, the
    server's throttle and its drawing's, on a machine whose load
    the test does not choose: the page is found slow only where it was
    slow itself, holding the records. Where the records came late, the
    split is printed."""
    total, held = drawn["at"] - enter, drawn["at"] - max(enter, drawn.get("got") or drawn["at"])
    if total > DRAWN_WITHIN:
        print(f"NOTE: {name}: {what} drawn {total:.0f} ms after the Enter of {typed!r}: its records came "
              f"{total - held:.0f} ms after the Enter, the page drew them {held:.0f} ms later", flush=True)
    check(total <= DRAWN_WITHIN or held <= DRAWN_WITHIN,
          f"{name}: {what} drawn {total:.0f} ms after the Enter of {typed!r}, {held:.0f} ms after its records "
          "came into the page")


def stopped(server, what):
    """Ends the server as a learner does (Ctrl-C), which must end it with
    status 0."""
    status = server.stop()
    check(status == 0, f"{what}: the server ends with status 0 on Ctrl-C ({status}): {server.log()}")


def tmp_files(server):
    """Every file and directory below the server's temporary directory
    (the server keeps its own in one of its own there)."""
    return {os.path.join(d, n) for d, dirs, files in os.walk(server.tmp) for n in dirs + files}


def no_leftovers(server):
    """Nothing left after the server ended: no process it started (seen
    just before its end), no file in its temporary directory, its port
    closed."""
    check(server.process.returncode is not None, "the server's process is gone")
    left = [p for p in server.started if procs.alive(p)]
    check(not left, f"no process left: {[(p, cmdline(p), Path(f'/proc/{p}/status').read_text()[:300]) for p in left]}")
    files = list(Path(server.tmp).iterdir())
    check(not files, f"no file left: {files}")
    os.rmdir(server.tmp)
    try:
        host, port = server.url.split("/")[2].rsplit(":", 1)
        socket.create_connection((host, int(port)), timeout=WAIT).close()
        check(False, "the server's port is closed")
    except OSError:
        pass


# ------------------------------------------------------------------ the cases

def dialogue(name, calls, premise=None, attempts=3, size=(1700, 1400), view=False, before=None):
    """One page of the scene, in a window of that size: the dialogue typed,
    the terminals exact, and for each (Enter's text, match) the arrow drawn
    within DRAWN_WITHIN ms; what was typed into the terminals never changed
    the diagram's size. premise(player): why the typing came too late for
    the dialogue that the scene shows (a time the program measures), or
    None; then the page's Reset plays the scene again, as a learner would,
    up to `attempts` times. view: then the page is looked at as a teacher
    shows it (check_view). before(page, player): what to check before
    anything is typed."""
    scene = BY_NAME[name]
    server = Server(name)
    try:
        with Browser(width=size[0], height=size[1], loopback=True) as b:
            page = Page(b, server.url)
            check(page.state == "playing", f"{name}: the page plays ({page.state})")
            for attempt in range(1, attempts + 1):
                player = Player(page, server, scene)
                if before is not None and attempt == 1:
                    before(page, player)
                player.play()
                late = premise(player) if premise else None
                if late is None or attempt == attempts:
                    break
                print(f"NOTE: {name}: {late}: Reset, and the dialogue again", flush=True)
                b.evaluate("document.body.dataset.state = 'resetting'; document.getElementById('reset').click()")
                until(lambda: b.evaluate("document.body.dataset.state") == "playing", "the page to play again")
            player.finished()
            for typed, match, what in calls:
                enter = next(t for t, _, text in player.enters if text == typed)
                drawn_soon(name, what, typed, enter, arrow_drawn(page, enter, match))
            state = b.evaluate("[document.body.dataset.fit, document.body.dataset.size]")
            check(state == ["yes", "0"], f"{name}: what was typed into the terminals changed the diagram's size: "
                  f"data-fit, data-size = {state}")
            if view:
                check_view(page, name)
            b.evaluate("window.dispatchEvent(new Event('pagehide'))")
    finally:
        stopped(server, name)
    no_leftovers(server)


# Where the page stands in its window: each terminal's columns, type size
# and screen, the diagram's box, the page's whole size, and the last
# arrow's label.
LAYOUT = r"""
(function () {
  const rect = (e) => { const r = e.getBoundingClientRect();
                        return {left: r.left, right: r.right, top: r.top, bottom: r.bottom}; };
  const terms = {};
  for (const [side, t] of Object.entries(window.live.terms))
    terms[side] = {cols: t.term.cols, font: t.term.options.fontSize, screen: rect(t.box.querySelector(".screen"))};
  const box = document.getElementById("diagram");
  const texts = box.querySelectorAll("svg .messageText");
  return JSON.stringify({terms: terms, box: rect(box), width: innerWidth, height: innerHeight,
                         pageWidth: document.documentElement.scrollWidth,
                         pageHeight: document.documentElement.scrollHeight,
                         last: texts.length ? rect(texts[texts.length - 1]) : null,
                         hint: parseFloat(getComputedStyle(document.getElementById("hint")).fontSize)});
})()
"""

# The glyph of the first underscore that a terminal shows in its rows, and
# its row: {x, width, y, height} in the window.
UNDERSCORE = r"""
(function (side) {
  for (const row of window.live.terms[side].box.querySelectorAll(".xterm-rows > div")) {
    const walker = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const i = n.data.indexOf("_");
      if (i < 0) continue;
      const range = document.createRange();
      range.setStart(n, i);
      range.setEnd(n, i + 1);
      const g = range.getBoundingClientRect(), r = row.getBoundingClientRect();
      return {x: g.left, width: g.width, y: r.top, height: r.height};
    }
  }
  return null;
})
"""


def inside(r, left, top, right, bottom):
    return r is not None and r["left"] >= left - 1 and r["top"] >= top - 1 and r["right"] <= right + 1 \
        and r["bottom"] <= bottom + 1


def check_view(page, name):
    """The page as a teacher shows it, at a projector's size and at a
    screen's: the terminals side by side with 80 columns in at least
    11 px, the diagram below them with the newest arrow in view, all in
    the window; every lane's head inside it once the diagram fits its
    width (by its button, by its key), the lane heads kept over the lanes;
    a picture of each; the underscores of the terminals' rows drawn at a
    device pixel ratio of 1, in every type size the page may choose; and
    the keys of the diagram's size outside the terminals, and inside them
    only with Alt."""
    b = page.b
    for (width, height), how in zip(view_checks.SIZES, ("button", "key")):
        what = f"{name}: the live page at {width}×{height}"
        view_checks.window(b, width, height)
        found = json.loads(b.evaluate(LAYOUT))
        for side, t in found["terms"].items():
            check(t["cols"] == 80 and t["font"] >= 11, f"{what}: terminal {side} has {t['cols']} columns in "
                  f"{t['font']} px, not 80 in 11 px or more")
            check(inside(t["screen"], 0, 0, width, height), f"{what}: terminal {side} stands at {t['screen']}, "
                  "not inside the window")
        screens = sorted(t["screen"]["left"] for t in found["terms"].values())
        check(len(screens) < 2 or len({round(t["screen"]["top"]) for t in found["terms"].values()}) == 1,
              f"{what}: the terminals do not stand side by side: {found['terms']}")
        box = found["box"]
        check(inside(box, 0, 0, width, height) and box["bottom"] - box["top"] >= height / 3
              and all(box["top"] >= t["screen"]["bottom"] for t in found["terms"].values()),
              f"{what}: the diagram's box stands at {box}: not below the terminals, inside the window, a third of "
              "its height at least")
        check(found["pageWidth"] <= width and found["pageHeight"] <= height,
              f"{what}: the page is {found['pageWidth']}×{found['pageHeight']}, larger than its window")
        check(inside(found["last"], box["left"], box["top"], box["right"], box["bottom"]),
              f"{what}: the newest arrow's label stands at {found['last']}, outside the diagram's box {box}")
        if how == "button":
            b.evaluate("document.querySelector('#diagram-box [data-view=fit]').click()")
        else:
            b.evaluate("document.activeElement.blur()")
            view_checks.key(b, *view_checks.KEYS["fit"])
        lanes = view_checks.lanes(b, "document.getElementById('diagram')")
        view_checks.fitted(_running.soft_fail, lanes, f"{what} (Fit to width by its {how})")
        view_checks.heads_kept(_running.soft_fail, lanes, f"{what}, the diagram following its newest arrow")
        view_checks.picture(b, f"live-{width}x{height}.png")
        if how == "button":
            underscores(page, what)
    # The source of a call shown below the diagram: its box is lower, and
    # still shows the newest arrow.
    b.evaluate("""document.querySelector('#diagram svg .messageText')
                  .dispatchEvent(new MouseEvent('click', {bubbles: true}))""")
    view_checks.frame(b)
    found = json.loads(b.evaluate(LAYOUT))
    check(b.evaluate("!document.getElementById('source').hidden")
          and inside(found["last"], found["box"]["left"], found["box"]["top"], found["box"]["right"],
                     found["box"]["bottom"]),
          f"{name}: with a call's source shown, the newest arrow's label stands at {found['last']}, outside the "
          f"diagram's box {found['box']}")
    keys(page, name)


def underscores(page, what):
    """Each terminal's first underscore drawn in its row, in each type
    size from 11 px to 16 px (those the page chooses among), at a device
    pixel ratio of 1: lit pixels across half its width at least."""
    b = page.b
    for side in page.b.evaluate("Object.keys(window.live.terms)"):
        for size in range(11, 17):
            b.evaluate(f"window.live.terms[{json.dumps(side)}].term.options.fontSize = {size}")
            view_checks.frame(b)
            glyph = b.evaluate(f"({UNDERSCORE})({json.dumps(side)})")
            if not check(glyph is not None, f"{what}: terminal {side} shows no underscore in its rows"):
                break
            w, h, rows = view_checks.pixels(b, {"x": glyph["x"], "y": glyph["y"], "width": max(1, glyph["width"]),
                                                "height": glyph["height"]})
            lit = {x for row in rows for x, p in enumerate(row) if max(p) > 100}
            check(len(lit) * 2 >= w, f"{what}: terminal {side} in {size} px: its underscore shows {len(lit)} lit "
                  f"columns of {w} in its row of {h} px")
    # The page's own type size again.
    b.evaluate("window.dispatchEvent(new Event('resize'))")
    view_checks.frame(b)


def keys(page, name):
    """The keys of the diagram's size act with the focus outside the
    terminals; in a terminal a key is the program's, unless with Alt."""
    b = page.b

    def state():
        return json.loads(b.evaluate(LAYOUT)), b.evaluate("[document.body.dataset.fit, document.body.dataset.size, "
                                                          "+document.getElementById('diagram').dataset.scale]")
    b.evaluate("document.activeElement.blur()")
    before, (fit, size, scale) = state()
    view_checks.key(b, *view_checks.KEYS["larger"])
    after, (fit2, size2, scale2) = state()
    check(size2 == "1" and abs(scale2 - scale * 1.25) < 0.002 and after["hint"] > before["hint"],
          f"{name}: + outside the terminals: size {size2}, scale {scale} to {scale2}, the hint's type "
          f"{before['hint']} px to {after['hint']} px")
    view_checks.key(b, *view_checks.KEYS["smaller"])
    check(state()[1][1] == "0", f"{name}: - outside the terminals does not make the type smaller again")
    page.focus("A")
    b.evaluate("window.typed = []; window.live.terms.A.term.onData((d) => window.typed.push(d))")
    view_checks.key(b, *view_checks.KEYS["larger"], modifiers=view_checks.ALT)
    check(state()[1][1] == "1" and b.evaluate("window.typed") == [],
          f"{name}: Alt and + in a terminal: size {state()[1][1]}, the terminal got {b.evaluate('window.typed')}")
    view_checks.key(b, *view_checks.KEYS["smaller"])
    check(state()[1][1] == "1" and b.evaluate("window.typed") == ["-"],
          f"{name}: - in a terminal: size {state()[1][1]}, the terminal got {b.evaluate('window.typed')}, not '-'")


def case_queue():
    dialogue("queue", [("hello jerry", lambda s, t, l: "queue_host" in s and "/vaxo" in t
                        and l.startswith("mq_timedsend"), "mq_timedsend from tom to /vaxo"),
                       ("hello jerry", lambda s, t, l: "/vaxo" in s and "queue_chat" in t
                        and l.startswith("mq_timedreceive"), "mq_timedreceive from /vaxo to jerry")],
             size=view_checks.SIZES[0], view=True)


def case_chat():
    dialogue("chat", [("hi, is anybody there?", lambda s, t, l: "chat_client" in s and "TCP" in t
                       and l.startswith(("write", "send")), "the client's send to the connection"),
                      ("hi, is anybody there?", lambda s, t, l: "TCP" in s and "chat_server" in t
                       and l.startswith(("read", "recv")), "the server's receive from the connection")])


def typed_in_time(player):
    """alarm_thread's dialogue asks for 1 wake up and 0 now while the worker
    sleeps the 2 seconds of tea: on a loaded machine the typing can take
    longer."""
    at = {text: t for t, _, text in player.enters}
    took = at["0 now"] - at["2 tea"]
    return None if took < 1700 else f"0 now came {took:.0f} ms after the Enter of 2 tea"


def waits_drawn(page, player):
    """Before anything is typed, the reader waits in read(0): the diagram
    draws it waiting, after its command, and draws no call as never
    returned (nothing has ended)."""
    until(lambda: player.pid("") is not None and player.settled(), "alarm_thread to wait for its user")
    drawn = arrow_drawn(page, 0, lambda s, t, l: "reader" in s and s == t and l.startswith("waiting in read(0)…"))
    labels = [label for _, _, label in arrows(drawn["text"])]
    command = next((k for k, label in enumerate(labels) if label == "$ alarm_thread"), None)
    waiting = next(k for k, label in enumerate(labels) if label.startswith("waiting in read(0)"))
    check(command is not None and command < waiting,
          f"alarm_thread: the reader's wait drawn after its command: {labels}")
    check(not any("never returned" in label for label in labels),
          f"alarm_thread: a call drawn as never returned while the program runs: {labels}")


def case_alarm_thread():
    dialogue("alarm_thread", [("2 tea", lambda s, t, l: "reader" in s and "worker" in t
                               and l.startswith("pthread_cond_signal → futex WAKE"),
                               "the reader's pthread_cond_signal → futex wake reaching the worker"),
                              ("2 tea", lambda s, t, l: s.startswith("user") and "reader" in t
                               and l.startswith('read(0) "2 tea'),
                               "the reader's read(0), which waited, closed with the line it took")],
             premise=typed_in_time, before=waits_drawn)


def case_two_pages():
    scene = BY_NAME["guarded"]
    server = Server("guarded")
    try:
        with Browser(width=1700, height=1200, loopback=True) as one, \
                Browser(width=1700, height=1200, loopback=True) as two:
            pages = [Page(one, server.url), Page(two, server.url)]
            for p in pages:
                check(p.state == "playing", f"two pages: each plays ({p.state})")
            players = [Player(p, server, scene) for p in pages]
            for player in players:
                player.play()
            for player in players:
                player.finished()
    finally:
        check(server.stop() == 0, "two pages: the server ends on Ctrl-C")
    no_leftovers(server)


# Put into the page before its own script: every WebSocket it makes is
# kept in window.sockets, and once window.cut is set its connections go to
# an address the server does not know (404), as if the server were out of
# reach.
WATCH_SOCKETS = """(function () {
    const Native = window.WebSocket;
    window.sockets = [];
    window.cut = false;
    window.WebSocket = class extends Native {
        constructor(url, protocols) {
            super(window.cut ? url.replace(/ws(\\?|$)/, "gone$1") : url, protocols);
            window.sockets.push(this);
        }
    };
})();"""


def watched_page(browser, url):
    """A Page whose WebSockets the test can close (see WATCH_SOCKETS)."""
    browser.open("about:blank")
    browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH_SOCKETS})
    return Page(browser, url)


def programs_of(player):
    """{side: pid} of the page's programs, once each runs and waits."""
    return until(lambda: (lambda pids: all(pids.values()) and player.settled() and pids)(
        {side: player.pid(side) for side in player.scene.sides}), "the page's programs to run")


def close_socket(page):
    """Closes the page's WebSocket as a network would; the moment."""
    page.b.evaluate("window.sockets[window.sockets.length - 1].close()")
    return time.monotonic()


def case_come_back():
    """A page whose connection closes and comes back within 2 s keeps its
    room: the same programs go on, and the whole dialogue plays exact."""
    scene = BY_NAME["queue"]
    server = Server("queue")
    try:
        with Browser(width=1700, height=1400, loopback=True) as b:
            page = watched_page(b, server.url)
            check(page.state == "playing", f"come back: the page plays ({page.state})")
            player = Player(page, server, scene)
            before = programs_of(player)
            closed = close_socket(page)
            until(lambda: b.evaluate("window.sockets.length === 2 && window.sockets[1].readyState === 1 "
                                     "&& window.sockets[1].url.includes('?page=')"), "the page to connect again")
            # Past the time the server keeps a page whose connection closed.
            time.sleep(max(0.0, closed + 2.5 - time.monotonic()))
            check(b.evaluate("document.body.dataset.state") == "playing", "come back: the page still plays")
            after = {side: player.pid(side) for side in scene.sides}
            check(after == before and all(procs.alive(p) for p in after.values()),
                  f"come back: the same programs run ({before} before, {after} after)")
            check(b.evaluate("document.querySelectorAll('#terminals > .terminal').length") == len(scene.sides),
                  "come back: the page keeps its first terminals (no second hello)")
            player.play()
            player.finished()
            b.evaluate("window.dispatchEvent(new Event('pagehide'))")
    finally:
        stopped(server, "come back")
    no_leftovers(server)


def started_since(server, own):
    """The processes the server has started for a page: those below it that
    are not among own."""
    return [p for p in descendants(server.process.pid) if p not in own]


def room_ended(server, started, own_files, what):
    """Waits until the page's processes have ended and its files gone,
    while the server goes on."""
    try:
        until(lambda: not any(procs.alive(p) for p in started)
              and tmp_files(server) == own_files, "the page's room to end")
    except AssertionError:
        check(False, f"{what}: nothing of the page is left: "
              f"{[(p, cmdline(p)) for p in started if procs.alive(p)]} "
              f"{tmp_files(server) - own_files}")


def case_gone():
    """A page whose connection closes and does not come back within 2 s
    is ended: its programs end, nothing of its room is left, and its place
    under --max 1 is free for another page."""
    scene = BY_NAME["queue"]
    server = Server("queue", "--max", "1")
    try:
        own = set(descendants(server.process.pid))
        own_files = tmp_files(server)
        with Browser(width=1700, height=1400, loopback=True) as b:
            page = watched_page(b, server.url)
            check(page.state == "playing", f"gone: the page plays ({page.state})")
            player = Player(page, server, scene)
            pids = programs_of(player)
            started = started_since(server, own)
            check(set(pids.values()) <= set(started), f"gone: the programs {pids} are the server's")
            b.evaluate("window.cut = true")
            close_socket(page)
            until(lambda: b.evaluate("document.body.dataset.state") == "ended", "the page to give up")
            room_ended(server, started, own_files, "gone")
        with Browser(width=1700, height=1400, loopback=True) as c:
            other = Page(c, server.url)
            check(other.state == "playing", f"gone: another page plays in its place ({other.state})")
            c.evaluate("window.dispatchEvent(new Event('pagehide'))")
    finally:
        stopped(server, "gone")
    no_leftovers(server)


def case_idle():
    """A page with nothing typed and nothing printed for --idle minutes is
    ended, counted from its last keystroke or output: its programs end and
    nothing of its room is left, while the server goes on."""
    scene = BY_NAME["queue"]
    server = Server("queue", "--idle", "0.05")   # 3 seconds
    try:
        own = set(descendants(server.process.pid))
        own_files = tmp_files(server)
        with Browser(width=1700, height=1400, loopback=True) as b:
            page = Page(b, server.url)
            check(page.state == "playing", f"idle: the page plays ({page.state})")
            player = Player(page, server, scene)
            programs_of(player)
            started = started_since(server, own)
            time.sleep(2)   # the learner pauses, for less than the allowed time
            until(lambda: player.ready((("waits", "A"),)), "tom to wait")
            page.type("A", "hello jerry")
            until(lambda: any("hello jerry" in r for r in page.rows("B") or []), "jerry to show the line")
            typed = time.monotonic()
            until(lambda: b.evaluate("document.body.dataset.state") == "ended", "the idle page to be ended")
            after = time.monotonic() - typed
            check(after >= 2.9, f"idle: ended {after:.1f} s after the last output, before the 3 s allowed")
            text = b.evaluate("document.getElementById('status').textContent")
            check("nothing was typed or printed for 0.05 minutes" in text, f"idle: the page says why: {text!r}")
            room_ended(server, started, own_files, "idle")
        check("ended a page idle for 0.05 minutes" in server.log(), f"idle: the server's log says so: {server.log()}")
    finally:
        stopped(server, "idle")
    no_leftovers(server)


def state_of(pid):
    """The state letter of a process ("" once it is gone)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except (OSError, IndexError):
        return ""


def case_stopped():
    """Ctrl-Z in a page's terminal stops nothing: the program runs in a
    session of its own in the room, and no process of the page stops (tom
    still takes the next line). A program stopped all the same (SIGSTOP)
    does not hold its room: within a second of the page's end every
    process of the page is gone, while the server goes on."""
    scene = BY_NAME["queue"]
    server = Server("queue")
    try:
        own = set(descendants(server.process.pid))
        own_files = tmp_files(server)
        with Browser(width=1700, height=1400, loopback=True) as b:
            page = Page(b, server.url)
            check(page.state == "playing", f"stopped: the page plays ({page.state})")
            player = Player(page, server, scene)
            pids = programs_of(player)
            page.focus("A")
            page.key("z", "KeyZ", 90, "", modifiers=2)   # Ctrl-Z
            until(lambda: player.ready((("waits", "A"),)), "tom to wait")
            page.type("A", "hello jerry")
            until(lambda: any("hello jerry" in r for r in page.rows("B") or []), "jerry to show tom's line")
            started = started_since(server, own)
            halted = [p for p in started if state_of(p) == "T"]
            check(not halted, f"stopped: Ctrl-Z stopped {[(p, cmdline(p)) for p in halted]}")
            os.kill(pids["A"], signal.SIGSTOP)
            # Stopped under its tracer: a stop the tracer holds ("t").
            until(lambda: state_of(pids["A"]) in ("T", "t"), "tom to stop")
            began = time.monotonic()
            b.evaluate("window.dispatchEvent(new Event('pagehide'))")
            until(lambda: not any(procs.alive(p) for p in started), "the page's processes to end")
            took = time.monotonic() - began
            check(took < 1.0, f"stopped: the page's processes ended {took:.2f} s after the page's end")
            room_ended(server, started, own_files, "stopped")
    finally:
        stopped(server, "stopped")
    no_leftovers(server)


def ws_frame(message):
    """A client's WebSocket text frame of a JSON message (masked, as a
    client must)."""
    data = json.dumps(message).encode()
    mask = os.urandom(4)
    head = bytes([0x81, 0x80 | len(data)]) if len(data) < 126 else bytes([0x81, 0xFE]) + len(data).to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[k % 4] for k, b in enumerate(data))


def writing(pid):
    """The bytes the process has written so far, and whether it waits in
    write() now."""
    try:
        io = Path(f"/proc/{pid}/io").read_text()
        call = Path(f"/proc/{pid}/syscall").read_text().split()[0]
    except (OSError, IndexError):
        return None, False
    return int(re.search(r"^wchar: (\d+)", io, re.M).group(1)), call == "1"


def stands_still(pid):
    """The process waits in write() and has written nothing for a second."""
    before, waits = writing(pid)
    if not waits:
        return False
    time.sleep(1)
    after, waits = writing(pid)
    return waits and after == before


def case_unsent():
    """A program that prints without end, to a page that takes nothing:
    the server holds at most 256 KB for the terminal, then stops reading
    it, so the program waits in write() and the server's memory stays as
    it is; once the page reads again, the program goes on. The program is
    yes(1) in place of bit_ops, in a directory of programs made for the
    test (the server runs what --bin holds under the scene's names)."""
    fake = tempfile.mkdtemp(prefix="syslab-live-unsent.")
    os.chmod(fake, 0o755)   # run as root, the programs' account runs them
    try:
        for p in Path(bin_dir()).iterdir():
            (Path(fake) / p.name).symlink_to(p.resolve())
        (Path(fake) / "bit_ops").unlink()
        shutil.copy(shutil.which("yes"), Path(fake) / "bit_ops")
        server = Server("bit_ops", "--bin", fake)
        try:
            host = server.url.split("/")[2]
            h, port = host.rsplit(":", 1)
            path = "/" + server.url.split("/", 3)[3] + "ws?page=unsent"
            s = socket.socket()
            # A small window: what the page does not take soon fills it.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(WAIT)
            s.connect((h, int(port)))
            try:
                s.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                           f"Origin: http://{host}\r\n\r\n").encode())
                answer = b""
                while b"\r\n\r\n" not in answer:
                    answer += s.recv(1)
                check(answer.startswith(b"HTTP/1.1 101"), f"unsent: the WebSocket opens ({answer[:40]!r})")
                s.sendall(ws_frame({"t": "start"}))
                program = until(lambda: next((p for p in descendants(server.process.pid)
                                              if comm(p) == "bit_ops" and comm(parent(p)) == "strace"), None),
                                "the program to run")
                # It fills what the page does not take (the buffers between
                # grow for a while), then waits in write() for good.
                until(lambda: stands_still(program), "the program to wait in write()", timeout=60)
                written, _ = writing(program)
                before = rss_kb(server.process.pid)
                time.sleep(2)   # what a page that takes nothing would see
                after_written, waits = writing(program)
                after = rss_kb(server.process.pid)
                check(waits and after_written - written <= 64 * 1024,
                      f"unsent: the program was let write {after_written - written} bytes more to a page "
                      "that takes nothing")
                check(after - before < 4096, f"unsent: the server grew by {after - before} KB in 2 s")
                check(written < 64 * 1024 * 1024, f"unsent: {written} bytes went out before the program waited")
                # The page reads again: the program goes on.
                s.settimeout(0.1)
                deadline = time.monotonic() + WAIT
                while writing(program)[0] is not None and writing(program)[0] < after_written + 1024 * 1024 \
                        and time.monotonic() < deadline:
                    try:
                        s.recv(1 << 16)
                    except socket.timeout:
                        pass
                check((writing(program)[0] or 0) >= after_written + 1024 * 1024,
                      "unsent: once the page reads, the program goes on")
            finally:
                s.close()
        finally:
            stopped(server, "unsent")
        no_leftovers(server)
    finally:
        shutil.rmtree(fake, ignore_errors=True)


def rss_kb(pid):
    m = re.search(r"^VmRSS:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M)
    return int(m.group(1)) if m else 0


def case_refusals():
    # Root without --allow-root.
    if os.geteuid() == 0:
        r = subprocess.run([str(top() / "tools" / "live.sh"), "queue", "--bin", bin_dir()], capture_output=True, text=True,
                           timeout=WAIT)
        check(r.returncode == 2 and "refusing to run as root" in r.stderr and not r.stdout,
              f"root without --allow-root is refused: {r.returncode} {r.stderr!r}")
    server = Server("queue", "--max", "2")
    try:
        base = server.url.rsplit("/", 2)[0]
        token = server.url.rsplit("/", 2)[1]
        for url in (base + "/", base + "/live.js", base + "/ws", f"{base}/{token[:-1]}/",
                    f"{base}/{token}x/", f"{base}/x{token}/xterm.js", f"{base}/?token={token}"):
            try:
                urllib.request.urlopen(url, timeout=WAIT)
                code = 200
            except urllib.error.HTTPError as e:
                code = e.code
            check(code == 403, f"{url.replace(token, 'TOKEN')}: 403 without the token ({code})")
        check(token not in server.log(), "the token is never in the server's log")
        with Browser(width=1400, height=1000, loopback=True) as b:
            page = Page(b, server.url)
            check(page.state == "playing", "the first page plays")
            # A message that names a command: dropped, with a line in the log.
            b.evaluate("""(function () {
                const w = new WebSocket("ws://" + location.host + location.pathname + "ws?page=x");
                w.onmessage = function () { w.send(JSON.stringify({t: "run", command: "/bin/sh -c id"})); };
                window.other = w;
            })()""")
            until(lambda: "dropped a message" in server.log(), "the dropped message's line in the log")
            check(server.log().count("dropped a message") == 1, "one line for the dropped message")
            check("/bin/sh" not in server.log(), "the dropped message's words are not logged")
            # One page more than --max 2 (the second WebSocket above is one).
            with Browser(width=1400, height=1000, loopback=True) as c:
                extra = Page(c, server.url)
                check(extra.state == "refused", f"one page more than --max is refused ({extra.state})")
                words = c.evaluate("document.getElementById('status').textContent")
                check("at most 2 pages" in words, f"the refusal says why: {words!r}")
    finally:
        check(server.stop() == 0, "the server ends on Ctrl-C")
    no_leftovers(server)
    # Another Origin, from outside any browser (a browser sets its own).
    server = Server("queue")
    try:
        host = server.url.split("/")[2]
        path = "/" + server.url.split("/", 3)[3] + "ws"
        for origin in ("http://evil.example", f"http://{host}.evil", "null"):
            code = handshake(host, path, origin)
            check(code == 403, f"a WebSocket from {origin}: refused ({code})")
        check(handshake(host, path, f"http://{host}") == 101, "a WebSocket from the page's own origin: accepted")
    finally:
        server.stop()
    no_leftovers(server)


def handshake(host, path, origin, named=None):
    """The status of a WebSocket handshake with that Origin (None: none),
    made to host (HOST:PORT, an IPv6 address in brackets) under the Host
    header named (None: host itself)."""
    h, port = host.rsplit(":", 1)
    headers = f"Origin: {origin}\r\n" if origin is not None else ""
    with socket.create_connection((h.strip("[]"), int(port)), timeout=WAIT) as s:
        s.sendall((f"GET {path} HTTP/1.1\r\nHost: {named or host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   f"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                   f"{headers}\r\n").encode())
        answer = b""
        while b"\r\n" not in answer:
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    m = re.match(rb"HTTP/1.1 (\d+)", answer)
    return int(m.group(1)) if m else 0


class LiveTest(ShowTest):
    def setUp(self):
        global _running
        super().setUp()
        _running = self

    def run_case(self, case):
        try:
            case()
        except (AssertionError, BrowserError) as e:
            self.soft_fail(str(e))

    def test_queue(self):
        self.run_case(case_queue)

    def test_chat(self):
        self.run_case(case_chat)

    def test_alarm_thread(self):
        self.run_case(case_alarm_thread)

    def test_two_pages(self):
        self.run_case(case_two_pages)

    def test_idle(self):
        self.run_case(case_idle)

    def test_unsent(self):
        self.run_case(case_unsent)

    def test_refusals(self):
        self.run_case(case_refusals)

    def test_come_back(self):
        self.run_case(case_come_back)

    def test_gone(self):
        self.run_case(case_gone)

    def test_stopped(self):
        self.run_case(case_stopped)


if __name__ == "__main__":
    main()
