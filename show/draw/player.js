// The step player of a scene's section on the page of make trace: First,
// Back, Forward and Play reveal the diagram's messages, its bars and the
// transcript's rows a step at a time, in the order they happened (the
// steps come from show/draw/steps.py: [[message indices], [row indices]]
// each; the bars from show/draw/mermaid.py: [first message, last message]
// each, in the order Mermaid draws them). It hides and shows parts of the
// one drawn diagram, and marks the current step's arrows and rows. Until
// it is used, everything shows and nothing is marked: that first state is
// no step, so Forward leaves it for step 1 and Back for the last step.
// The section's data-step says how many steps show ("all" in the first
// state).
function player(section, messages, data, bars) {
  "use strict";
  const box = section.querySelector(".player");
  const list = box.querySelector(".rows");
  const where = box.querySelector(".where");
  const play = box.querySelector(".play");
  const rows = data.rows.map(function (row) {
    const li = document.createElement("li");
    const side = document.createElement("span");
    side.className = "side";
    side.textContent = row[0] ? row[0] + " " : "";
    li.append(side, document.createTextNode(row[1]));
    list.append(li);
    return li;
  });
  const steps = data.steps;
  let shown = steps.length;
  let started = false;
  let timer = null;

  // The step at which each message shows (its index among the steps, from
  // 0); a bar shows from the step of the first message drawn after it
  // starts, or with the last step where none is.
  const stepOf = [];
  steps.forEach(function (step, i) {
    for (const k of step[0]) stepOf[k] = i;
  });
  const rects = section.querySelectorAll(".diagram svg rect[class^=activation]");
  const barSteps = (bars || []).map(function (bar) {
    const s = stepOf[bar[0]];
    return s === undefined ? steps.length - 1 : s;
  });

  function parts(k) {
    const m = messages[k];
    return m ? m.texts.concat(m.line ? [m.line] : []) : [];
  }

  function show(n) {
    started = true;
    shown = Math.max(0, Math.min(n, steps.length));
    steps.forEach(function (step, i) {
      const hidden = i >= shown;
      const now = i === shown - 1;
      for (const k of step[0]) {
        for (const e of parts(k)) {
          e.classList.toggle("step-hidden", hidden);
          e.classList.toggle("step-now", now);
        }
      }
      for (const r of step[1]) {
        rows[r].classList.toggle("hidden", hidden);
        rows[r].classList.toggle("now", now);
      }
    });
    barSteps.forEach(function (s, i) {
      if (rects[i]) rects[i].classList.toggle("step-hidden", s >= shown);
    });
    section.dataset.step = String(shown);
    where.textContent = "step " + shown + " of " + steps.length;
    const current = steps[shown - 1];
    if (current && current[1].length) {
      const li = rows[current[1][current[1].length - 1]];
      list.scrollTop = li.offsetTop - list.offsetTop - list.clientHeight / 2;
    }
    if (current && current[0].length) {
      const e = parts(current[0][0])[0];
      if (e) e.scrollIntoView({ block: "center", inline: "nearest" });
    }
  }

  function stop() {
    if (timer !== null) clearInterval(timer);
    timer = null;
    play.textContent = "Play";
  }

  box.querySelector(".first").addEventListener("click", function () { stop(); show(1); });
  box.querySelector(".back").addEventListener("click", function () {
    stop();
    show(started ? shown - 1 : steps.length);
  });
  box.querySelector(".forward").addEventListener("click", function () {
    stop();
    show(started ? shown + 1 : 1);
  });
  play.addEventListener("click", function () {
    if (timer !== null) { stop(); return; }
    if (!started || shown >= steps.length) show(0);
    play.textContent = "Pause";
    timer = setInterval(function () {
      show(shown + 1);
      if (shown >= steps.length) stop();
    }, 1000);
  });
  section.dataset.step = "all";
  where.textContent = "all " + steps.length + " steps";
  box.hidden = false;
}
