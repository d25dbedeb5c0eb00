// The live page: the scene's terminals (xterm.js), what the learner types
// sent to the server as keystrokes, and the scene's sequence diagram
// (Mermaid) drawn again as the server sends it. The page sends nothing but
// keystrokes, a terminal's size, start, reset and end.
(function () {
  "use strict";
  const base = location.pathname.replace(/[^/]*$/, "");
  const body = document.body;
  // Every terminal has 80 columns (the programs' dialogues are written for
  // them), in the largest type from 16 px down to 11 px at which they all
  // stand side by side; where even 11 px is too wide, one above the other.
  const COLUMNS = 80, LARGEST = 16, SMALLEST = 11;
  const FONT = '"DejaVu Sans Mono", monospace';
  // Rows a fifth higher than the type: at the type's own height the rows
  // cut off what stands below the baseline (the underscore) where a CSS
  // pixel is a device pixel.
  const LINE_HEIGHT = 1.2;
  // Beside its columns, a terminal's box holds xterm's scroll bar and its
  // own padding.
  const SCROLL_BAR = 14, PADDING = 4;
  // What was drawn when (the last ones), for the tests and the benchmark.
  const live = { terms: {}, drawn: { text: "", at: 0, count: 0 }, draws: [], sources: {},
                 diagram: { head: [], body: [], titles: [] } };
  window.live = live;
  let ws = null;
  let pageId = null;
  let finished = false;
  let tries = 0;

  function status(text, state) {
    document.getElementById("status").textContent = text;
    if (state) body.dataset.state = state;
  }

  function send(message) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(message));
  }

  function connect() {
    // wss behind TLS (a class's hub may serve https).
    const scheme = location.protocol === "https:" ? "wss://" : "ws://";
    const url = scheme + location.host + base + "ws" + (pageId ? "?page=" + encodeURIComponent(pageId) : "");
    ws = new WebSocket(url);
    ws.onopen = function () { tries = 0; };
    ws.onmessage = function (e) { handle(JSON.parse(e.data)); };
    ws.onclose = function () {
      if (finished) return;
      // The server keeps a page 2 s for its connection to come back.
      if (pageId && tries < 3) {
        tries += 1;
        status("The connection closed: connecting again…");
        setTimeout(connect, 300);
      } else {
        status("The connection to the server closed: the scene has ended.", "ended");
        document.getElementById("reset").disabled = true;
      }
    };
  }

  function terminal(side, program) {
    const box = document.createElement("div");
    box.className = "terminal";
    box.dataset.side = side;
    const h = document.createElement("h2");
    h.textContent = (side ? "terminal " + side + ": " : "terminal: ") + program;
    const screen = document.createElement("div");
    screen.className = "screen";
    box.append(h, screen);
    document.getElementById("terminals").append(box);
    const term = new Terminal({ cols: COLUMNS, rows: 24, scrollback: 5000, convertEol: false,
                                fontFamily: FONT, fontSize: 14, lineHeight: LINE_HEIGHT });
    const fit = new FitAddon.FitAddon();
    term.loadAddon(fit);
    term.open(screen);
    term.onData(function (data) { send({ t: "key", side: side, data: data }); });
    term.onResize(function (size) { send({ t: "size", side: side, cols: size.cols, rows: size.rows }); });
    live.terms[side] = { term: term, label: h, box: box, screen: screen, fit: fit };
    return term;
  }

  // The width of the screen of a terminal of 80 columns in a type size, as
  // the browser measures the font (xterm.js measures it alike), and of its
  // box, with the padding.
  const measure = document.createElement("canvas").getContext("2d");
  function screenWidth(size) {
    measure.font = size + "px " + FONT;
    return Math.ceil(measure.measureText("W".repeat(COLUMNS)).width + SCROLL_BAR);
  }
  function terminalWidth(size) {
    return screenWidth(size) + 2 * PADDING;
  }

  // The terminals' type, their place (side by side, or one above the
  // other), and their rows, which fill the height their boxes are given.
  function layout() {
    const terms = Object.values(live.terms);
    if (!terms.length) return;
    const area = document.getElementById("terminals");
    const room = area.clientWidth;
    const gap = parseFloat(getComputedStyle(area).columnGap) || 0;
    let size = LARGEST;
    while (size > SMALLEST && terms.length * terminalWidth(size) + (terms.length - 1) * gap > room) size -= 1;
    const across = terms.length * terminalWidth(size) + (terms.length - 1) * gap <= room;
    if (!across) {
      size = LARGEST;
      while (size > SMALLEST && terminalWidth(size) > room) size -= 1;
    }
    area.toggleAttribute("data-stacked", !across && terms.length > 1);
    for (const t of terms) {
      if (t.term.options.fontSize !== size) t.term.options.fontSize = size;
      t.screen.style.width = screenWidth(size) + "px";
    }
    for (const t of terms) {
      const proposed = t.fit.proposeDimensions();
      const rows = proposed && proposed.rows > 1 ? proposed.rows : t.term.rows;
      if (t.term.cols !== COLUMNS || t.term.rows !== rows) t.term.resize(COLUMNS, rows);
    }
  }
  window.addEventListener("resize", layout);

  function handle(m) {
    if (m.t === "hello") {
      pageId = m.page;
      document.getElementById("title").textContent = m.title;
      document.title = "syslab live: " + m.scene;
      document.getElementById("hint").textContent = m.hint;
      // A page of a server that plays every scene: the way back to their list.
      if (m.list) {
        const list = document.getElementById("list");
        list.querySelector("a").setAttribute("href", m.list);
        list.hidden = false;
      }
      if (m.rooms) {
        const r = document.getElementById("rooms");
        r.textContent = "No private room here (" + m.rooms + "): the programs use the machine's shared names, " +
          "so this server plays one page at a time.";
        r.hidden = false;
      }
      for (const s of m.sides) terminal(s.side, s.program);
      layout();
      for (const s of m.sides) {
        const term = live.terms[s.side].term;
        send({ t: "size", side: s.side, cols: term.cols, rows: term.rows });
      }
      document.getElementById("reset").disabled = false;
      status("The scene is playing: type into the terminals.", "playing");
      send({ t: "start" });
      const first = live.terms[m.sides[0].side];
      if (first) first.term.focus();
    } else if (m.t === "out") {
      const t = live.terms[m.side];
      if (t) t.term.write(m.data);
    } else if (m.t === "program") {
      const t = live.terms[m.side];
      if (t) t.label.textContent = (m.side ? "terminal " + m.side + ": " : "terminal: ") + m.program;
    } else if (m.t === "diagram") {
      // When its records came into the page's hands.
      m.got = performance.now();
      want(grown(m));
    } else if (m.t === "reset") {
      for (const side in live.terms) live.terms[side].term.reset();
      status("The scene is playing again: type into the terminals.", "playing");
    } else if (m.t === "over") {
      status("The scene is over: Reset plays it again.", "over");
    } else if (m.t === "refused" || m.t === "ended") {
      finished = true;
      status((m.t === "refused" ? "This page cannot play: " : "The scene has ended: ") + m.why + ".", m.t);
      document.getElementById("reset").disabled = true;
    }
  }

  document.getElementById("reset").addEventListener("click", function () {
    document.getElementById("source").hidden = true;
    send({ t: "reset" });
  });
  window.addEventListener("pagehide", function () { finished = true; send({ t: "end" }); });

  // ---- the diagram: the latest one the server sent, one drawing at a time

  // The diagram's text and titles as a message leaves them: a whole text
  // (an empty one when the scene starts again), or what changed since the
  // last message: the lanes' lines whole, the lines after the first keep
  // of the rest, the titles after the first keepTitles, the new sources.
  function grown(m) {
    const d = live.diagram;
    if (m.text !== undefined) {
      d.head = []; d.body = []; d.titles = m.titles || [];
      live.sources = m.sources || {};
      return m;
    }
    d.head = m.head;
    d.body = d.body.slice(0, m.keep).concat(m.lines);
    d.titles = d.titles.slice(0, m.keepTitles).concat(m.titles);
    Object.assign(live.sources, m.sources || {});
    return { text: d.head.concat(d.body).join("\n"), titles: d.titles, got: m.got, ms: m.ms, work: m.work };
  }

  let wanted = null;
  let drawing = false;
  let serial = 0;
  syslab.initialize();
  // The diagram fits the width of its box from the start: the lanes grow
  // in number as the programs start, and all stay in view. The larger and
  // smaller type also sets the page's own (its hint, its headings), within
  // bounds; the terminals keep the type their 80 columns allow.
  const view = syslabView.create({ fit: true, typing: ".terminal", changed: function (state) {
    const factor = Math.max(0.8, Math.min(1.6, Math.pow(1.1, state.size)));
    document.documentElement.style.fontSize = (100 * factor).toFixed(1) + "%";
    layout();
  } });

  function want(m) {
    wanted = m;
    if (!drawing) draw();
  }

  async function draw() {
    drawing = true;
    while (wanted) {
      const m = wanted;
      wanted = null;
      var began;
      const box = document.getElementById("diagram");
      // A box scrolled to its end follows the newest arrow.
      const following = box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
      const left = box.scrollLeft;
      if (!m.text) {
        box.innerHTML = '<p class="empty">No system call yet.</p>';
      } else if (typeof mermaid === "undefined") {
        box.textContent = m.text;
      } else {
        try {
          serial += 1;
          began = performance.now();
          const out = await mermaid.render("live-diagram-" + serial, m.text);
          box.innerHTML = out.svg;
          syslab.label(box.querySelector("svg"), m.titles, show);
          box.scrollLeft = left;
          view.attach(box, following);
        } catch (e) {
          box.textContent = "Mermaid could not draw the diagram: " + ((e && e.message) || e);
        }
      }
      live.drawn = { text: m.text, at: performance.now(), count: live.drawn.count + 1 };
      live.draws.push({ text: m.text, at: live.drawn.at, got: m.got, made: m.ms || 0, work: m.work || 0,
                        rendered: began === undefined ? 0 : live.drawn.at - began });
      if (live.draws.length > 200) live.draws.shift();
      body.dataset.drawn = String(live.drawn.count);
    }
    drawing = false;
  }

  // A click on an arrow: the source lines of its call.
  function show(words) {
    syslab.showSource(document.getElementById("source"), words, live.sources);
  }

  connect();
})();
