// What the page of make trace and the live page share: Mermaid's settings,
// each message's full call as its tooltip and its click, and the source
// lines of a call shown in a box. The page of make trace holds it inline
// (show/draw/page.py), the live server serves it as common.js.
var syslab = (function () {
  "use strict";

  const SETTINGS = {
    startOnLoad: false, securityLevel: "strict", theme: "default",
    sequence: { useMaxWidth: false, mirrorActors: true, boxMargin: 8, noteMargin: 8, messageMargin: 30,
                messageFontFamily: '"DejaVu Sans Mono", monospace', messageFontSize: 13,
                noteFontFamily: '"DejaVu Sans", sans-serif', noteFontSize: 13,
                actorFontFamily: '"DejaVu Sans", sans-serif', actorFontSize: 14 }
  };

  function initialize() {
    if (typeof mermaid !== "undefined") mermaid.initialize(SETTINGS);
  }

  // The text elements of each message, in order: a message is as many
  // text elements as its label has lines (titles: [lines, full text, ...]
  // per message, as the diagram was written).
  function messages(svg, titles) {
    const texts = svg.querySelectorAll(".messageText");
    const lines = svg.querySelectorAll(".messageLine0, .messageLine1");
    const out = [];
    let k = 0;
    titles.forEach(function (t, n) {
      const mine = [];
      for (let i = 0; i < t[0] && k < texts.length; i += 1, k += 1) mine.push(texts[k]);
      out.push({ texts: mine, line: lines[n] || null, full: t[1] });
    });
    return out;
  }

  // Each message's full text as its tooltip; a click on it calls
  // click(its label's words).
  function label(svg, titles, click) {
    const found = messages(svg, titles);
    for (const m of found) {
      const words = m.texts.map(function (t) { return t.textContent; }).join(" ");
      for (const t of m.texts) {
        if (m.full) {
          const title = document.createElementNS("http://www.w3.org/2000/svg", "title");
          title.textContent = m.full;
          t.appendChild(title);
        }
        if (click) t.addEventListener("click", function () { click(words); });
      }
    }
    return found;
  }

  // The source lines of the call a label names (its FILE:LINE), from
  // sources {FILE:LINE: {file, line, first, lines}}, into box: its
  // .source-name says where, its .source-lines the lines, numbered, the
  // call's own marked.
  function showSource(box, words, sources) {
    const site = /([\w.+-]+\.(?:cpp|cc|c|hpp|h)):(\d+)/.exec(words);
    const found = site && sources && sources[site[1] + ":" + site[2]];
    const name = box.querySelector(".source-name");
    const pre = box.querySelector(".source-lines");
    box.hidden = false;
    pre.textContent = "";
    if (!found) {
      name.textContent = "No line of the suite's source made this arrow.";
      return;
    }
    name.textContent = found.file + ", line " + found.line;
    found.lines.forEach(function (text, i) {
      const n = found.first + i;
      const span = document.createElement("span");
      span.textContent = String(n).padStart(5) + "  " + text;
      if (n === found.line) span.className = "here";
      pre.append(span);
    });
    box.scrollIntoView({ block: "nearest" });
  }

  return { SETTINGS: SETTINGS, initialize: initialize, messages: messages, label: label, showSource: showSource };
})();
