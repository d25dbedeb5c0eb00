"""Figures of the live page (tools/live.sh), in headless Chromium: the time
from a keystroke to its echo in the page's terminal, from an Enter to the
arrow it causes drawn in the diagram, the server's memory per room, and
its CPU time while a page is open and nobody types. With --long N: one
page that types N lines while a second page types --short of its own
near the end, and the server's part of each drawing (from the page's
records to the message that brings the diagram up to date) for each
page. Not a test: figures, with the goals beside them.

    tools/bench-live.sh [--bin DIR] [--lines N]
    tools/bench-live.sh [--bin DIR] --long 120 [--short 6]

Run it where the fixed names are free or in a room: each page plays the
queue pair in a room of its own, where rooms work."""

import argparse
import json
import os
import re
import statistics
import sys
import time
from pathlib import Path

from show import suite
from show.draw.browser import Browser
from show.live.launch import served
from show.live.waits import WaitedInVain, until



def rss_kb(pid):
    m = re.search(r"^VmRSS:\s+(\d+)", Path(f"/proc/{pid}/status").read_text(), re.M)
    return int(m.group(1))


def cpu_s(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


class Page:
    def __init__(self, url):
        self.b = Browser(width=1700, height=1300, loopback=True)
        self.parts = []
        self.b.open(url)
        until(lambda: self.b.evaluate("document.body && document.body.dataset.state === 'playing'"))
        # Hooks of the benchmark's own: when each key left and each write
        # reached the terminal.
        self.b.evaluate("""(function () {
            window.bench = {};
            for (const side in window.live.terms) {
                const t = window.live.terms[side].term;
                const b = window.bench[side] = {sent: [], echo: []};
                t.onData(function () { b.sent.push(performance.now()); });
                t.onWriteParsed(function () { b.echo.push(performance.now()); });
            }
        })()""")

    def rows(self, side):
        return self.b.evaluate(f"""(function () {{
            const buf = window.live.terms[{json.dumps(side)}].term.buffer.active, rows = [];
            for (let i = 0; i < buf.length; i += 1) rows.push(buf.getLine(i).translateToString(true));
            return rows.join("\\n");
        }})()""")

    def key_echo(self, side, ch):
        """ms from the key to the first write to the terminal after it."""
        self.b.evaluate(f"window.live.terms[{json.dumps(side)}].term.focus()")
        n = self.b.evaluate(f"window.bench[{json.dumps(side)}].sent.length")
        self.b.call("Input.insertText", {"text": ch})
        s = json.dumps(side)
        return until(lambda: self.b.evaluate(f"""(function () {{
            const b = window.bench[{s}];
            if (b.sent.length <= {n}) return null;
            const sent = b.sent[{n}];
            const echo = b.echo.find(function (t) {{ return t >= sent; }});
            return echo === undefined ? null : Math.max(echo - sent, 0.001);
        }})()"""))

    def enter(self, side):
        when = self.b.evaluate("performance.now()")
        for kind in ("keyDown", "keyUp"):
            p = {"type": kind, "key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13}
            if kind == "keyDown":
                p["text"] = "\r"
            self.b.call("Input.dispatchKeyEvent", p)
        return when

    def say(self, side, who, line):
        """Types a line whole once the side's prompt shows, and waits for
        its echo (a learner who types fast)."""
        until(lambda: self.rows(side).rstrip().endswith(f"{who} :") or self.rows(side).endswith(f"{who} : "),
              f"{who}'s prompt")
        self.b.evaluate(f"window.live.terms[{json.dumps(side)}].term.focus()")
        self.b.call("Input.insertText", {"text": line})
        self.enter(side)
        until(lambda: f"{who} : {line}" in self.rows(side), f"the echo of {line!r}")

    def made(self):
        """The server's part of each drawing the page got (ms): from its
        records to its message, and of that the drawing's own processor
        time."""
        return [(d["made"], d.get("work") or 0) for d in self.b.evaluate("window.live.draws") if d["made"]]

    def drawn_after(self, when, words):
        def seen():
            for d in self.b.evaluate("window.live.draws"):
                if d["at"] >= when and words in d["text"]:
                    self.parts.append((d["made"], d["rendered"]))
                    return d["at"] - when
            return None
        return until(seen)


def two_pages(options):
    """One page types options.long lines (each side half of them, in
    turns) while a second page types options.short near its end: the
    server's ms per drawing of each, median and 95th percentile."""
    sides = (("A", "tom"), ("B", "jerry"))
    with served("bench-live", "queue", options.bin, "--max", "8", quiet=True) as (server, url):
        pages = []
        try:
            long, short = Page(url), Page(url)
            pages += [long, short]
            for page in pages:
                until(lambda page=page: "tom : " in page.rows("A") and "$ queue_chat" in page.rows("B"))
            started = time.monotonic()
            short_from = options.long - 2 * options.short
            for k in range(options.long):
                side, who = sides[k % 2]
                long.say(side, who, f"line {k} from {who}")
                if k >= short_from and (k - short_from) % 2 == 0 and (k - short_from) // 2 < options.short:
                    n = (k - short_from) // 2
                    side, who = sides[n % 2]
                    short.say(side, who, f"line {n} from {who}")
            took = time.monotonic() - started
            # The drawings of the last lines typed: a last look after them.
            time.sleep(1)
            figures = {"the long page": long.made()[-100:], "the second page": short.made()}
            rss = rss_kb(server.pid)
        finally:
            for page in pages:
                page.b.close()
    print(f"{options.long} lines typed on one page in {took:.0f} s, {options.short} on a second page near its end")
    for name, made in figures.items():
        if made:
            whole, work = [m for m, _ in made], [w for _, w in made]
            print(f"server's part of a drawing, {name}: median {statistics.median(whole):.0f} ms, "
                  f"95th {percentile(whole, 95):.0f} ms over {len(made)} drawings (goal: under 50 ms); "
                  f"the drawing's own processor time: median {statistics.median(work):.1f} ms, "
                  f"95th {percentile(work, 95):.1f} ms")
    print(f"server memory with both pages: {rss / 1024:.1f} MB")


def main():
    p = argparse.ArgumentParser(prog="tools/bench-live.sh")
    p.add_argument("--bin", default=str(suite.bin_dir("x86_64")))
    p.add_argument("--lines", type=int, default=10, help="lines each side types (default 10)")
    p.add_argument("--long", type=int, default=0, metavar="N",
                   help="type N lines on one page while a second page types a few (the server's part of each "
                        "drawing)")
    p.add_argument("--short", type=int, default=6, metavar="N", help="the second page's lines (default 6)")
    options = p.parse_args()
    if options.long:
        return two_pages(options)
    with served("bench-live", "queue", options.bin, "--max", "8", quiet=True) as (server, url):
        pages = []
        try:
            time.sleep(1)
            base_rss = rss_kb(server.pid)
            page = Page(url)
            pages.append(page)
            echoes, arrows = [], []
            until(lambda: "tom : " in page.rows("A") and "$ queue_chat" in page.rows("B"))
            for k in range(options.lines):
                for side, who in (("A", "tom"), ("B", "jerry")):
                    other = "B" if side == "A" else "A"
                    until(lambda: page.rows(side).rstrip().endswith(f"{who} :")
                          or page.rows(side).endswith(f"{who} : "))
                    line = f"line {k} from {who}"
                    for ch in line:
                        echoes.append(page.key_echo(side, ch))
                    when = page.enter(side)
                    # The receiver's call names what it got.
                    arrows.append(page.drawn_after(when, f'"{line}'))
                    until(lambda: line in page.rows(other))
            one_rss = rss_kb(server.pid)
            # Idle: a page open, nobody types.
            before = cpu_s(server.pid)
            time.sleep(10)
            idle = (cpu_s(server.pid) - before) / 10 * 100
            # A second and a third page: the memory each room adds.
            for _ in range(2):
                pages.append(Page(url))
            until(lambda: all("tom : " in p.rows("A") for p in pages))
            three_rss = rss_kb(server.pid)
        finally:
            for p in pages:
                p.b.close()
    print(f"keystroke to echo in the page's terminal: median {statistics.median(echoes):.1f} ms, "
          f"95th {percentile(echoes, 95):.1f} ms over {len(echoes)} keys (goal: 95th <= 50 ms)")
    print(f"Enter to the arrow it causes drawn: median {statistics.median(arrows):.0f} ms, "
          f"95th {percentile(arrows, 95):.0f} ms over {len(arrows)} lines (goal: 95th <= 500 ms)")
    made = [m for m, _ in page.parts]
    rendered = [r for _, r in page.parts]
    print(f"  of which the server made the diagram in: median {statistics.median(made):.0f} ms, Mermaid drew it "
          f"in: median {statistics.median(rendered):.0f} ms")
    print(f"server memory: {base_rss / 1024:.1f} MB without a page, {one_rss / 1024:.1f} MB with one after "
          f"{2 * options.lines} lines, {(three_rss - one_rss) / 2 / 1024:.1f} MB more per further room")
    print(f"server CPU while a page is open and idle: {idle:.2f} % of one core")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except WaitedInVain as e:
        sys.exit(f"bench-live: {e}")
