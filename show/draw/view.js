// How a diagram is viewed, on the page of make trace and on the live page:
// its size (fit to the width of its box, or its own size, larger or
// smaller by steps) and a copy of its lane heads that stays at the top of
// its box while the diagram scrolls under it. Each box is an element that
// scrolls and holds one Mermaid SVG; the page attaches it again after each
// drawing. One state holds for every box of the page: the buttons (put
// into each element of class view-buttons) set it, and so do keys: f, +
// (or =), - and 0 while the focus is outside the elements that take typing
// (the live page's terminals, whose programs are typed "0 now" and
// "-2 ..."), and the same with Alt anywhere. The page's body says the
// state in data-fit and data-size (the steps from the diagram's own size),
// each box its scale in data-scale.
var syslabView = (function () {
  "use strict";

  const STEP = 1.25;            // one step of size
  const FEWEST = -6, MOST = 8;  // the steps allowed
  const KEYS = { "f": "fit", "+": "larger", "=": "larger", "-": "smaller", "0": "actual" };
  // The buttons: what each does, its text, its tooltip.
  const BUTTONS = [
    ["fit", "Fit to width", "The whole diagram in the width of its box (key f)"],
    ["smaller", "A\u2212", "Smaller type (key -)"],
    ["larger", "A+", "Larger type (key +)"],
    ["actual", "1:1", "The diagram at its own size (key 0)"]];

  // options: fit (the state when the page opens), typing (a selector of
  // the elements whose keys are the programs'), changed (called after the
  // state changed, e.g. to lay the page out again for a new type size).
  function create(options) {
    const boxes = [];
    const state = { fit: !!options.fit, size: 0 };

    // The SVG's own size, from its viewBox (Mermaid writes one).
    function natural(svg) {
      const v = svg.viewBox && svg.viewBox.baseVal;
      if (v && v.width > 0) return { width: v.width, height: v.height };
      const r = svg.getBoundingClientRect();
      return { width: r.width, height: r.height };
    }

    function scaleOf(box, size) {
      const base = state.fit ? Math.min(1, box.clientWidth / size.width) : 1;
      return base * Math.pow(STEP, state.size);
    }

    // A box scrolled to its end (the live page's, following the newest
    // arrow) stays at its end when the diagram or the box changes its
    // size: whether it is at its end is noted as it scrolls.
    function atEnd(box) {
      return box.scrollHeight > box.clientHeight && box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
    }

    // end: whether the box is to stand at its end afterwards (by default,
    // whether it stood there).
    function place(box, end) {
      const svg = box.querySelector("svg");
      if (!svg) return;
      const size = box.syslabSize || (box.syslabSize = natural(svg));
      const scale = scaleOf(box, size);
      if (end === undefined) end = box.syslabEnd !== undefined ? box.syslabEnd : atEnd(box);
      svg.style.maxWidth = "none";
      svg.style.width = (size.width * scale).toFixed(1) + "px";
      svg.style.height = (size.height * scale).toFixed(1) + "px";
      box.dataset.scale = scale.toFixed(3);
      if (end) box.scrollTop = box.scrollHeight;
      box.syslabEnd = end && atEnd(box);
      heads(box, svg, scale);
    }

    // The lanes (their lifelines' x in the box's content, their names),
    // from left to right.
    function lanes(box, svg) {
      const at = box.getBoundingClientRect();
      const own = function (t) {
        return Array.from(t.childNodes).filter(function (n) { return n.nodeName !== "title"; })
          .map(function (n) { return n.textContent; }).join("");
      };
      const found = [];
      for (const line of svg.querySelectorAll("line.actor-line")) {
        const x = +line.getAttribute("x1");
        let label = "", highest = Infinity;
        for (const t of svg.querySelectorAll("text.actor")) {
          if (Math.abs(+t.getAttribute("x") - x) < 1 && +t.getAttribute("y") < highest) {
            highest = +t.getAttribute("y");
            label = own(t);
          }
        }
        const r = line.getBoundingClientRect();
        found.push({ x: r.left + r.width / 2 - at.left - box.clientLeft + box.scrollLeft, label: label });
      }
      return found.sort(function (a, b) { return a.x - b.x; });
    }

    // What a box does as it scrolls and as it changes its size, once for
    // each box (the live page draws into the same box again and again).
    function watch(box) {
      if (box.syslabWatched) return;
      box.syslabWatched = true;
      box.addEventListener("scroll", function () {
        box.syslabEnd = atEnd(box);
        showHeads(box);
      });
      new ResizeObserver(function () {
        if (box.syslabEnd) box.scrollTop = box.scrollHeight;
        showHeads(box);
      }).observe(box);
    }

    // The copy of the lane heads: a strip of no height at the top of the
    // box's content, sticky, so that it scrolls sideways with the diagram
    // and stays at the top while it scrolls down; shown once the diagram
    // has scrolled down, its own heads going out of view.
    function heads(box, svg, scale) {
      watch(box);
      let strip = box.querySelector(":scope > .lane-heads");
      if (!strip) {
        strip = document.createElement("div");
        strip.className = "lane-heads";
        strip.setAttribute("aria-hidden", "true");
        box.prepend(strip);
      }
      const found = lanes(box, svg);
      strip.textContent = "";
      // The names as large as the diagram's, but never below 11 px; each
      // wraps within the room between its neighbours.
      const font = Math.max(11, Math.min(16, 14 * scale));
      found.forEach(function (lane, i) {
        const gaps = [];
        if (i > 0) gaps.push(lane.x - found[i - 1].x);
        if (i + 1 < found.length) gaps.push(found[i + 1].x - lane.x);
        const span = document.createElement("span");
        span.textContent = lane.label;
        span.style.left = lane.x.toFixed(1) + "px";
        span.style.fontSize = font.toFixed(1) + "px";
        const room = gaps.length ? Math.min.apply(null, gaps) - 6 : 1e4;
        span.style.maxWidth = Math.max(4 * font, room).toFixed(0) + "px";
        strip.append(span);
      });
      showHeads(box);
    }

    function showHeads(box) {
      const strip = box.querySelector(":scope > .lane-heads");
      if (strip) strip.classList.toggle("shown", box.scrollTop > 8);
    }

    function apply() {
      document.body.dataset.fit = state.fit ? "yes" : "no";
      document.body.dataset.size = String(state.size);
      for (const b of document.querySelectorAll("button[data-view=fit]")) b.setAttribute("aria-pressed", String(state.fit));
      if (options.changed) options.changed(state);
      for (const box of boxes) if (box.isConnected) place(box);
    }

    const actions = {
      fit: function () { state.fit = true; state.size = 0; },
      larger: function () { state.size = Math.min(MOST, state.size + 1); },
      smaller: function () { state.size = Math.max(FEWEST, state.size - 1); },
      actual: function () { state.fit = false; state.size = 0; }
    };

    function act(name) {
      actions[name]();
      apply();
    }

    // Keys: the programs' own in the elements that take typing, unless
    // with Alt; taken here, in the capture phase, before those elements
    // see them.
    window.addEventListener("keydown", function (e) {
      if (e.ctrlKey || e.metaKey || e.isComposing) return;
      const name = KEYS[e.key];
      if (!name) return;
      const target = e.target instanceof Element ? e.target : null;
      const typing = target && options.typing && target.closest(options.typing);
      const editing = target && !typing && target.closest("input, textarea, select, [contenteditable]");
      if (editing || (typing && !e.altKey)) return;
      e.preventDefault();
      e.stopPropagation();
      act(name);
    }, true);

    for (const holder of document.querySelectorAll(".view-buttons")) {
      holder.replaceChildren.apply(holder, BUTTONS.map(function (b) {
        const button = document.createElement("button");
        button.type = "button";
        button.dataset.view = b[0];
        button.textContent = b[1];
        button.title = b[2];
        button.addEventListener("click", function () { act(b[0]); });
        return button;
      }));
    }
    window.addEventListener("resize", function () {
      for (const box of boxes) if (box.isConnected) place(box);
    });
    apply();

    return {
      state: state,
      apply: apply,
      // A box that holds a newly drawn SVG: sized and given its heads;
      // at its end afterwards where end is true.
      attach: function (box, end) {
        if (boxes.indexOf(box) < 0) boxes.push(box);
        box.syslabSize = null;
        place(box, !!end);
      }
    };
  }

  return { create: create };
})();
