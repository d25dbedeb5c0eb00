"""The picture of the live page (make live NAME=queue SHOT=1): the server
started, the page opened in headless Chromium, the first lines of the
scene's dialogue typed as a learner would (each once its program waits for
its user and every program has settled), and the page saved as
doc/live-NAME.png.

    tools/live-shot.sh NAME [--bin DIR] [--lines N]"""

import argparse
import sys
import time
from pathlib import Path

from show import suite
from show.draw.browser import Browser
from show.live.launch import served
from show.live.waits import WaitedInVain, until
from show.play import names, procs
from show.scenes import BY_NAME, Type


# The window: a screen's, which the page fills with all of itself (the
# terminals above, the diagram fitted to the width below them).
WIDTH, HEIGHT = 1920, 1080



def programs_of(server):
    """{comm: pid} of the programs the server runs under strace."""
    found = {}
    for p in procs.tree(server):
        try:
            stat = Path(f"/proc/{p}/stat").read_text()
            parent = int(stat[stat.rfind(")") + 2:].split()[1])
            if Path(f"/proc/{parent}/comm").read_text().strip() == "strace" and procs.alive(p):
                found[Path(f"/proc/{p}/comm").read_text().strip()] = p
        except (OSError, ValueError):
            pass
    return found


def main():
    p = argparse.ArgumentParser(prog="tools/live-shot.sh")
    p.add_argument("name")
    p.add_argument("--bin", default=str(suite.bin_dir("x86_64")))
    p.add_argument("--lines", type=int, default=4, help="lines of the dialogue to type (default 4)")
    options = p.parse_args()
    scene = BY_NAME[options.name]
    png = suite.pictures_dir() / f"live-{scene.name}.png"
    with served("live-shot", scene.name, options.bin) as (server, url):
        with Browser(width=WIDTH, height=HEIGHT, loopback=True) as b:
            b.open(url)
            until(lambda: b.evaluate("document.body && document.body.dataset.state === 'playing'"))
            typed = 0
            for step in scene.steps:
                if not isinstance(step, Type) or typed >= options.lines:
                    continue
                label = f"window.live.terms[{step.side!r}].label.textContent.split(': ').pop()"

                def ready():
                    running = programs_of(server.pid)
                    pid = running.get(b.evaluate(label)[:15])
                    return pid is not None and names.stands("waits", pid) and \
                        all(procs.settled(q) for q in running.values())
                until(ready)
                b.evaluate(f"window.live.terms[{step.side!r}].term.focus()")
                b.call("Input.insertText", {"text": step.text})
                for kind in ("keyDown", "keyUp"):
                    b.call("Input.dispatchKeyEvent", dict({"type": kind, "key": "Enter", "code": "Enter",
                                                          "windowsVirtualKeyCode": 13},
                                                         **({"text": "\r"} if kind == "keyDown" else {})))
                typed += 1
            # The last line's arrows drawn, and the source of one shown.
            count = b.evaluate("window.live.drawn.count")
            until(lambda: b.evaluate(f"window.live.drawn.count > {count}"))
            time.sleep(0.6)
            until(lambda: not b.evaluate("document.querySelector('#diagram svg') === null"))
            b.evaluate("""(function () {
                const texts = document.querySelectorAll('#diagram svg .messageText');
                for (const t of texts) if (/mq_timedsend|write|send/.test(t.textContent) && /:\\d+/.test(t.textContent))
                    { t.dispatchEvent(new MouseEvent('click', {bubbles: true})); break; }
            })()""")
            # The window is the picture from the start: a window resized
            # would resize the terminals (SIGWINCH).
            b.evaluate("""new Promise(function (done) {
                for (const side in window.live.terms) {
                    const t = window.live.terms[side].term;
                    t.refresh(0, t.rows - 1);
                }
                requestAnimationFrame(function () { requestAnimationFrame(done); });
            })""")
            b.screenshot(str(png), {"x": 0, "y": 0, "width": WIDTH, "height": HEIGHT})
    print(f"The picture of the live page of {scene.name}: {png}")


if __name__ == "__main__":
    try:
        sys.exit(main())
    except WaitedInVain as e:
        sys.exit(f"live-shot: {e}")
