"""The page of diagrams, build/trace/index.html: one section per scene,
with its title, its sequence diagram and a link to the text trace of the
same run (SCENE.txt beside it). Each diagram is also written as Mermaid's
text, SCENE.mmd, which any viewer that knows Mermaid draws.

The browser draws the diagrams with Mermaid's own script, mermaid.min.js,
which the setup fetches (tools/mermaid.sh) and which is copied beside the
page: one file, loaded once, in its plain script form, which a browser
runs from file:// (where it refuses a module). The page loads nothing
else, so it works offline. Without the script, it shows each diagram's
text and says how to get it."""

import html
import json
import shutil
import textwrap
from pathlib import Path

from show import suite

from show.draw import diagram, steps
from show.draw.browser import Browser, BrowserError

LIBRARY = "mermaid.min.js"
# Where the setup puts it (tools/mermaid.sh), or where make install did.
LIBRARY_SOURCE = suite.fetched("mermaid") / LIBRARY
# How to get it, in one line.
HOW_TO_GET = "run tools/setup.sh (it fetches the npm package mermaid)"

_HOW = {
    "stacks": "Each label gives the call in short and the line of the suite's source that made it "
              "(FILE:LINE); what caused what places the arrows (a receive after the send it took, a wake-up "
              "after the call that woke it), the times of the calls where nothing else does, and the times "
              "measure the waits.",
    "calls": "The calls were recorded without their stacks, so the labels give no source line; what caused "
             "what places the arrows (a receive after the send it took, a wake-up after the call that woke "
             "it), the times of the calls where nothing else does, and the times measure the waits.",
    "emulator": "The calls come from the emulator's log, which has neither stacks nor times: each run's "
                "calls are drawn in order, one run after another, but where what one run did caused what "
                "another did (a receive after the send it took), and no wait is measured.",
}

_STYLE = """
body { font-family: "DejaVu Sans", Verdana, sans-serif; margin: 1.5em; color: #222; max-width: none; }
h1 { font-size: 1.5em; }
h2 { font-size: 1.15em; margin-top: 2em; border-top: 1px solid #ccc; padding-top: 0.8em; }
p, li { max-width: 60em; line-height: 1.4; }
nav ul { columns: 2; max-width: 60em; }
code { font-family: "DejaVu Sans Mono", monospace; }
/* The diagram scrolls in a box no higher than the window below the step
   player, so that its lane heads (view.css) stay in view above it. */
.diagram { max-height: calc(100vh - var(--player, 0px) - 4em);
           scroll-margin-top: calc(var(--player, 0px) + 0.5em); }
.whole .diagram { max-height: none; }
.player .view-buttons { margin-left: 2em; }
.diagram pre.mermaid { font-family: "DejaVu Sans Mono", monospace; font-size: 12px; }
.empty { font-style: italic; }
.error, #no-library { color: #a00; }
.diagram svg .messageText { cursor: pointer; }
.source { border: 1px solid #ccc; background: #f7f7f7; padding: 0.2em 0.8em; max-width: 90em; }
.source h3 { font-size: 1em; }
.source pre { font-family: "DejaVu Sans Mono", monospace; font-size: 13px; }
.source pre span { display: block; white-space: pre; }
.source .here { background: #ffe9a8; }
.player { position: sticky; top: 0; z-index: 1; background: #fff; border-bottom: 1px solid #ccc;
          padding: 0.3em 0; max-width: 90em; }
.player button { font-size: 0.95em; margin-right: 0.3em; }
.player .where { margin-left: 0.6em; color: #555; }
.player ol { font-family: "DejaVu Sans Mono", monospace; font-size: 13px; list-style: none; padding: 0.2em 0.5em;
             margin: 0.4em 0 0; max-height: 10em; overflow-y: auto; background: #f7f7f7; }
.player li { white-space: pre; }
.player li .side { color: #777; }
.player li.hidden, .diagram svg .step-hidden { visibility: hidden; }
.player li.now { background: #ffe9a8; }
/* Mermaid's own rules name the SVG's id (#mermaid-N .messageText), which
   outweighs any rule by classes: the current step's colour must be
   important to show. */
.diagram svg text.step-now { fill: #b00000 !important; font-weight: bold !important; }
.diagram svg line.step-now, .diagram svg path.step-now { stroke: #b00000 !important; stroke-width: 3px !important;
                                                         fill: none !important; }
"""

# Mermaid's settings, the tooltips, the clicks and the source box, shared
# with the live page.
COMMON = Path(__file__).with_name("common.js")
# The step player: show/draw/player.js.
PLAYER = Path(__file__).with_name("player.js")
# The diagram's size and its lane heads, shared with the live page.
VIEW = Path(__file__).with_name("view.js")
VIEW_STYLE = Path(__file__).with_name("view.css")

# Draws each diagram in turn, so that one that fails shows its error and
# the others are still drawn; gives each message its full text as a
# tooltip, and its source lines on a click; sizes the diagram's box and
# gives it its lane heads; makes the section's step player ready; and
# marks the body when all is done (data-drawn: "yes", or "errors", or
# "no-library"; data-ms: the times it took). The diagrams' boxes stand
# below the sticky step player, whose height they are told (--player).
_SCRIPT = """
(async function () {
  const body = document.body;
  const loaded = performance.now();
  if (typeof mermaid === "undefined") {
    document.getElementById("no-library").hidden = false;
    body.setAttribute("data-drawn", "no-library");
    return;
  }
  syslab.initialize();
  const view = syslabView.create({ fit: false });
  function below() {
    const p = document.querySelector(".player:not([hidden])");
    document.documentElement.style.setProperty("--player", (p ? p.offsetHeight : 0) + "px");
  }
  window.addEventListener("resize", below);
  let failed = 0;
  for (const pre of document.querySelectorAll("pre.mermaid")) {
    const section = pre.closest("section");
    try {
      await mermaid.run({ nodes: [pre] });
      const titles = JSON.parse(section.querySelector("script.titles").textContent);
      const sourceData = section.querySelector("script.sources");
      const sources = sourceData ? JSON.parse(sourceData.textContent) : {};
      const box = section.querySelector(".source");
      const found = syslab.label(pre.querySelector("svg"), titles, function (words) {
        syslab.showSource(box, words, sources);
      });
      view.attach(section.querySelector(".diagram"));
      const steps = section.querySelector("script.steps");
      if (steps) {
        const bars = JSON.parse(section.querySelector("script.bars").textContent);
        player(section, found, JSON.parse(steps.textContent), bars);
        below();
      }
      section.setAttribute("data-drawn", "yes");
    } catch (e) {
      failed += 1;
      section.setAttribute("data-drawn", "error");
      const p = document.createElement("p");
      p.className = "error";
      p.textContent = "Mermaid could not draw this diagram: " + ((e && e.message) || e);
      pre.after(p);
    }
  }
  // When the library had loaded and when all was drawn, in ms since the
  // page was asked for (the benchmark reads them).
  body.setAttribute("data-ms", JSON.stringify({loaded: loaded, drawn: performance.now()}));
  body.setAttribute("data-drawn", failed ? "errors" : "yes");
})();
"""


# The step player's controls and the transcript's rows (player.js fills
# them in), with the diagram's size (view.js): hidden until the page's
# script has made them work.
_PLAYER_HTML = """<div class="player" hidden>
<button type="button" class="first" title="Only the first step">|&lt; First</button><button type="button" class="back" title="One step back">&lt; Back</button><button type="button" class="forward" title="One step on">Forward &gt;</button><button type="button" class="play">Play</button><span class="where"></span><span class="view-buttons"></span>
<ol class="rows"></ol>
</div>"""


def _e(s):
    return html.escape(s, quote=True)


def _json(value):
    """JSON inside a script element: nothing in it may close the element."""
    return json.dumps(value, ensure_ascii=True).replace("</", "<\\/")


def section(scene):
    """The HTML of a scene's section (scene: its Recording), and its
    Diagram (None: none drawn)."""
    name = scene.scene
    drawn = diagram.diagram(scene)
    out = [f'<section id="{_e(name)}" data-scene="{_e(name)}">', f"<h2>{_e(scene.title)}</h2>"]
    if scene.note:
        out.append(f"<p>{_e(scene.note)}</p>")
    if scene.stuck:
        out.append(f"<p>The scene stopped: it {_e(scene.stuck)}.</p>")
    links = f'<a href="{_e(name)}.txt">The text trace of this run</a>'
    if drawn is not None:
        links += f' · <a href="{_e(name)}.mmd">the diagram as Mermaid text</a>'
    out.append(f'<p class="links">{links}.</p>')
    if drawn is None:
        out.append(f'<p class="empty">{_e(diagram.empty_note(scene))}</p>')
    else:
        played = steps.steps(scene, drawn)
        if played is not None:
            out.append(_PLAYER_HTML)
            out.append(f'<script type="application/json" class="steps">{_json(played)}</script>')
        else:
            out.append('<p class="view-bar"><span class="view-buttons"></span></p>')
        out.append(f'<div class="diagram view-box"><pre class="mermaid">{_e(drawn.text)}</pre></div>')
        out.append(f'<script type="application/json" class="titles">{_json(drawn.titles)}</script>')
        out.append(f'<script type="application/json" class="bars">{_json(drawn.bars)}</script>')
        out.append(f'<script type="application/json" class="sources">{_json(scene.sources)}</script>')
        out.append('<div class="source" hidden><h3 class="source-name"></h3><pre class="source-lines"></pre></div>')
    out.append("</section>")
    return "\n".join(out), drawn


def render(scenes):
    """The page (HTML text) and the diagrams, {scene name: Diagram}, of
    the scenes' Recordings."""
    sections, drawn = [], {}
    for scene in scenes:
        text, d = section(scene)
        sections.append(text)
        if d is not None:
            drawn[scene.scene] = d
    modes = sorted({s.mode for s in scenes})
    how = " ".join(_HOW.get(m, "") for m in modes)
    contents = "\n".join(f'<li><a href="#{_e(s.scene)}">{_e(s.title)}</a></li>' for s in scenes)
    page = f"""<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>The scenes as sequence diagrams</title>
<style>{_STYLE}{VIEW_STYLE.read_text()}</style>
</head>
<body>
<h1>The scenes as sequence diagrams</h1>
<p>Each scene of the tour, drawn from the system calls of its run. A lane for the user at each
terminal, one for each process and each thread (named by its program and role), and between them, in
the grey box, the kernel's objects they meet through: the message queue, the shared memory and the
semaphore, the pipe, the TCP connection, a file. An arrow goes from a process to the object it
writes, sends or maps, and from the object to the process that reads or receives; what the user types
goes to the <code>read(0)</code> that gets it. A lane lasts as long as its process or thread: making a
process or a thread, or running a program again, draws a new lane, and a lane ends where its process or
thread ends. A child's exit reaches its parent's <code>wait4</code>, a signal goes from its sender to its
receiver, a futex wake to the thread that waited. A bar on a lane is a call that waited, from the call
to its return, or to the end of its process when it never returned.
Stores into shared memory make no system call: a note says where they happen.
{_e(how)} Pointing at a label shows the whole call and its result, as the text trace does; clicking it shows
the lines of the source around the call. Above a diagram, the step player shows the scene a step at a
time: each arrow and the lines the terminals showed, in the order they happened, the current step in red.
The buttons above a diagram, or the keys <kbd>f</kbd>, <kbd>+</kbd>, <kbd>-</kbd> and <kbd>0</kbd>, fit the
diagrams to the width, make them larger or smaller, or show them at their own size; the lanes' names stay at
the top of a diagram's box while it scrolls.</p>
<p id="no-library" hidden>The diagrams are not drawn: {LIBRARY} is missing beside this page
({_e(HOW_TO_GET)}, then run the trace again). Each diagram's Mermaid text is shown instead.</p>
<nav><ul>
{contents}
</ul></nav>
{chr(10).join(sections)}
<script src="{LIBRARY}"></script>
<script>{COMMON.read_text()}{VIEW.read_text()}{PLAYER.read_text()}{_SCRIPT}</script>
</body>
</html>
"""
    return page, drawn


def write(out, scenes, library=LIBRARY_SOURCE):
    """Writes index.html and each SCENE.mmd into out, and copies the
    library beside them. The page's path, and whether the library is
    there."""
    out = Path(out)
    page, drawn = render(scenes)
    for old in out.glob("*.mmd"):
        old.unlink()
    for name, d in drawn.items():
        (out / f"{name}.mmd").write_text(d.text)
    (out / "index.html").write_text(page)
    library = Path(library)
    if library.is_file():
        shutil.copyfile(library, out / LIBRARY)
    return out / "index.html", (out / LIBRARY).is_file()


def publish(out, scenes, shot=None):
    """What the trace does with its records at its end: the page, one line
    that says where it is (and one how to get the library, where it is
    missing), and the picture of a scene. Its status: 0, or 1 when the
    picture could not be taken."""
    index, drawable = write(out, scenes)
    # In 80 columns, as all the trace prints; a long path stays whole.
    print("\n".join(textwrap.wrap(f"The scenes as sequence diagrams: {index} (each diagram as Mermaid text: "
                                   "SCENE.mmd).", 80, break_long_words=False, break_on_hyphens=False)))
    if not drawable:
        suite.say("trace", f"the page shows no diagram without {LIBRARY}: {HOW_TO_GET}")
    if shot is None:
        return 0
    png = suite.pictures_dir() / f"trace-{shot}.png"
    try:
        if not drawable:
            raise RuntimeError(f"{LIBRARY} is missing")
        shoot(index, shot, png)
    except (RuntimeError, OSError, BrowserError) as e:
        suite.say("trace", f"no picture of {shot}: {e}")
        return 1
    print(f"The picture of {shot}'s diagram: {png}")
    return 0


def shoot(index, name, png):
    """A PNG of one scene's section of the page (its title, its diagram),
    at the width of its diagram, as Chromium draws it."""
    with Browser(width=1200, height=800) as b:
        b.open(Path(index).resolve().as_uri())
        state = b.wait_for("document.body && document.body.getAttribute('data-drawn')", 60)
        if state != "yes":
            raise RuntimeError(f"the page was not drawn ({state})")
        picture(b, name, png)


def picture(browser, name, png):
    """A PNG of a scene's section in a browser that has drawn the page:
    its title and diagram, without its links, in a window made as wide as
    the diagram, which then needs no scrolling."""
    box = browser.evaluate(f"""(function () {{
        const s = document.getElementById({json.dumps(name)});
        if (!s || !s.querySelector("svg")) return null;
        s.querySelector(".links").hidden = true;
        document.body.classList.add("whole");
        return {{width: Math.ceil(s.querySelector("svg").getBoundingClientRect().right + 24)}};
    }})()""")
    if box is None:
        raise RuntimeError(f"the page has no diagram of {name}")
    browser.call("Emulation.setDeviceMetricsOverride", {"width": max(box["width"], 800), "height": 800,
                                                        "deviceScaleFactor": 1, "mobile": False})
    rect = browser.evaluate(f"""(function () {{
        const r = document.getElementById({json.dumps(name)}).getBoundingClientRect();
        return {{x: r.left + window.scrollX - 8, y: r.top + window.scrollY, width: r.width + 16, height: r.height + 8}};
    }})()""")
    browser.screenshot(png, rect)
