#!/usr/bin/python3
"""Tests of the page of diagrams (build/trace/index.html), drawn as a
learner sees it: in a real browser, Debian's Chromium, headless, opened
from file:// without network, driven over its DevTools pipe (show/draw/browser.py),
which lists every request the page makes.

    PYTHONPATH=$PWD SUITE_SOURCE_DIR=$PWD SUITE_BIN=build/x86_64/bin \
        /usr/bin/python3 tests/page_test.py PageTest.test_tour

from the checkout (test_tour in a room: it uses the fixed names);
SUITE_SOURCE_DIR is the suite's source tree, SUITE_BIN a build's bin/.
One test per case:
  test_tour: the trace of every scene (tools/trace.sh --out into a temporary
      directory), its page drawn; for each scene, in the drawn SVG: the lanes
      it must have, the arrows that carry its point (from which lane to which,
      found by where they are drawn), the lanes that a fork, a clone or a
      later run makes appearing where they are made, a lane per process and
      thread of each run, ending at the arrow where its process or thread
      ends, the waits (a thread still waiting when its process ends: its bar
      up to then); no message's words over a lane's box; no error of
      Mermaid; no request that leaves the page's directory. A picture of
      the queue pair's section is kept (SUITE_BIN/../page-test.png). Then
      in each scene's player Back goes from the first state to the last
      step, and every step of three scenes is checked as in test_player
      (the current step red, the bars).
  test_player: the trace of the queue pair alone, its page drawn: every
      cause looked for in its records found (the order of causes says how
      many events went by their times alone: none); on load everything
      shows; Forward from there shows step 1; First, then Forward step by
      step, reveals the arrows in the order they are drawn (the order of
      their causes), each transcript row with the arrow of the call that
      printed it or after it (each line typed with its read(0), then its
      mq_timedsend, the other side's mq_timedreceive and its row, in that
      order), the current step's arrows in red (as the browser computes
      their colour) and no other, each bar of a waiting call from the step
      of the arrow after its start; Back hides the last step again; Play
      goes on by itself and Pause stops it; a click on tom's mq_timedsend
      shows its source line and 3 lines on each side, as in the file. At
      1280×800 and 1920×1080: Fit to width (its button, its key) puts every
      lane's head inside the window; +, - and 0 size the diagram; scrolled
      down and sideways at its own size, the copy of the lane heads stands
      over the lanes; a picture of each size is kept in SUITE_SHOTS (the
      build's tests/shots).
  test_labels: a page made here of records whose texts hold each character
      that Mermaid reads as syntax (quotes, angle brackets, #, ;, &, %%, $$, a
      leading wrap:) and non-ASCII text: each must appear whole in the drawn
      SVG, with the full call as its tooltip; reads in a row drawn as one
      arrow, the read at the end of a pipe apart; a scene without records and
      a scene not played show a one-line note and no diagram; without
      mermaid.min.js the page says how to get it.
Each case leaves no process and no file behind."""

import contextlib
import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path
from unittest import mock

from show.draw import page
from show.draw.browser import Browser, BrowserError
from show.record import recording
from show.scenes import BY_NAME, SCENES, Type
from show_checks import ShowTest, main, processes_with, setting, source_dir, user_env
import view_checks

# What each drawn diagram must show. Lanes by their labels. An arrow:
# (from lane, to lane, a regular expression its label must match from its
# start; reads or writes in a row may be one arrow, "read(0) ×2 ...").
# "made": the lanes that a call or a later run of the scene makes, which
# appear where they are made, below the others' tops. "born": a made lane
# whose box stands at the arrow that makes it; "ends": a lane whose end
# box stands at the arrow where its process or thread ends; "ends waiting":
# a lane whose bar lasts up to that arrow. "waits": a lane with a bar (a
# call that waited). "notes": text the notes hold. "optional": lanes that
# this machine may not give (an arrow to or from one is looked for only
# where it is).
USER, A, B = "user", "user (terminal A)", "user (terminal B)"
TOM, JERRY, QUEUE = "queue_host: tom (terminal A)", "queue_chat: jerry (terminal B)", 'queue "/vaxo"'
SERVER, CLIENT, TCP = "chat_server: server (terminal A)", "chat_client: client (terminal B)", "TCP connection"
PS, GREP = "pipeps: parent → ps", "pipeps: child → grep"
READER, WORKER = "alarm_thread: reader", "alarm_thread: worker"
READER2, WORKER2 = "alarm_thread: reader (run 2)", "alarm_thread: worker (run 2)"
PARENT, CHILD = "duolinev: parent", "duolinev: child"
PARENT2, CHILD2 = "duolinev: parent (run 2)", "duolinev: child (run 2)"
ENDS_ALL = r"exit → exit_group\(1\): every thread ends\nmain\.cpp:\d+"
SHM, SEM = 'shared memory "/vaxo"', 'semaphore "/vaxosem"'
WRITER, GREADER = "guarded_writer (terminal A)", "guarded_reader (terminal B)"
EXPECT = {
    "hdrview": {"lanes": [USER, "hdrview", "tiny32.o"],
                "arrows": [("hdrview", "tiny32.o", r'openat "tiny32\.o" = \d+\n'),
                           ("tiny32.o", "hdrview", r'read\(\d+\) (×\d+ )?"\\177ELF')]},
    "identview": {"lanes": [USER, "identview", "tiny32.o", "/bin/ls", "identview (run 2)"],
                  "made": ["identview (run 2)"],
                  "arrows": [("identview (run 2)", "/bin/ls", r'openat "/bin/ls"'),
                             ("/bin/ls", "identview (run 2)", r'read\(\d+\) (×\d+ )?"\\177ELF\\2')],
                  "born": {"identview (run 2)": (USER, "identview (run 2)", r"\$ identview /bin/ls")},
                  "ends": {"identview": ("identview", USER, r"exit status 0")}},
    "bit_ops": {"lanes": [USER, "bit_ops"],
                "arrows": [(USER, "bit_ops", r'read\(0\) (×\d+ )?"3\\n"'), ("bit_ops", USER, r"write\(1\)")]},
    "bit_toggle": {"lanes": [USER, "bit_toggle", "bit_toggle (run 2)"], "made": ["bit_toggle (run 2)"],
                   "arrows": [(USER, "bit_toggle", r'read\(0\) (×\d+ )?"5\\n"'), ("bit_toggle", USER, r"write\(1\)")]},
    "rot_check": {"lanes": [USER, "rot_check", "rot_check (run 2)"], "made": ["rot_check (run 2)"],
                  "arrows": [(USER, "rot_check", r'read\(0\) (×\d+ )?"abc\\n"'), ("rot_check", USER, r"write\(1\)")]},
    "rev_words": {"lanes": [USER, "rev_words"],
                  "arrows": [(USER, "rev_words", r'read\(0\) (×\d+ )?"ab cd ef\\n"'),
                             ("rev_words", USER, r"write\(1\)")]},
    "bell_loop": {"lanes": [USER, "bell_loop"],
                  "arrows": [(USER, "bell_loop", r'read\(0\) (×\d+ )?"1 tea\\n"\nbell_loop\.cpp:\d+'),
                             ("bell_loop", "bell_loop", r"sleep → clock_nanosleep 1 s\n"),
                             ("bell_loop", "bell_loop", r"wakes after 1\.\d\d s"),
                             ("bell_loop", USER, r'write\(1\) (×\d+ )?"\(1\) tea\\n"'),
                             (USER, "bell_loop", r"read\(0\) = 0, end of input")],
                  "waits": ["bell_loop"]},
    # Each run a reader and a worker of its own; the second run's worker is
    # still asleep on its alarm when its process ends.
    "alarm_thread": {"lanes": [USER, READER, WORKER, READER2, WORKER2], "made": [WORKER, READER2, WORKER2],
                     "arrows": [(READER, WORKER, r"pthread_create → clone3? = \d+\nmain\.cpp:\d+"),
                                (WORKER, WORKER, r"pthread_cond_wait → futex WAIT\n"),
                                (READER, WORKER, r"pthread_cond_signal → futex WAKE = 1\n"),
                                (USER, READER, r'read\(0\) (×\d+ )?"2 tea\\n"'),
                                (WORKER, WORKER, r"wakes after 2\.\d\d s"),
                                (WORKER, USER, r'write\(1\) (×2 )?"\(2\) : tea'),
                                (WORKER, WORKER, r"futex never returned: the process ended"),
                                (READER, WORKER, ENDS_ALL),
                                (READER, USER, r"exit status 1"),
                                (USER, READER2, r"\$ alarm_thread"),
                                (READER2, WORKER2, r"pthread_create → clone3? = \d+\nmain\.cpp:\d+"),
                                (USER, READER2, r'read\(0\) (×\d+ )?"3 never served\\n"'),
                                (WORKER2, WORKER2, r"clock_nanosleep 3 s\n\(its stack was not recorded\)"),
                                (WORKER2, WORKER2, r"clock_nanosleep never returned: the process ended"),
                                (READER2, WORKER2, ENDS_ALL)],
                     "born": {WORKER: (READER, WORKER, r"pthread_create"), READER2: (USER, READER2, r"\$ alarm_thread"),
                              WORKER2: (READER2, WORKER2, r"pthread_create")},
                     "ends": {WORKER: (READER, WORKER, ENDS_ALL), READER: (READER, USER, r"exit status 1"),
                              WORKER2: (READER2, WORKER2, ENDS_ALL), READER2: (READER2, USER, r"exit status 1")},
                     "ends waiting": {WORKER2: (WORKER2, WORKER2, r"clock_nanosleep never returned")},
                     "before": [(WORKER, WORKER2), (READER, READER2), (WORKER, READER2)],
                     "waits": [READER, WORKER, WORKER2]},
    "guarded": {"lanes": [A, WRITER, SHM, SEM, GREADER, B],
                "arrows": [(WRITER, SHM, r'openat "/dev/shm/vaxo" O_CREAT = \d+'),
                           (WRITER, SEM, r"sem_open → openat"),
                           (WRITER, SHM, r"mmap\(\d+\) 4096 bytes MAP_SHARED"),
                           (GREADER, SHM, r"mmap\(\d+\) 40 bytes MAP_SHARED"),
                           (GREADER, SHM, r'unlink "/dev/shm/vaxo"'),
                           (A, WRITER, r'read\(0\) (×\d+ )?"\\n"')],
                "notes": ["memcpy puts 1 to 10 into the block", "stores into shared memory make no system call"],
                "waits": [WRITER]},
    "plain": {"lanes": [A, "plain_writer (terminal A)", SHM, "plain_reader (terminal B)", B],
              "arrows": [("plain_writer (terminal A)", SHM, r"mmap\(\d+\) 4096 bytes MAP_SHARED"),
                         ("plain_reader (terminal B)", SHM, r"mmap\(\d+\) 40 bytes MAP_SHARED")],
              "notes": ["memcpy puts 1 to 10 into the block"]},
    "turn": {"lanes": [A, "turn_entry (terminal A)", SHM, "turn_answer (terminal B)", "plain_reader (terminal B)", B],
             "arrows": [(A, "turn_entry (terminal A)", r"Ctrl-C → SIGINT"),
                        (B, "turn_answer (terminal B)", r"Ctrl-C → SIGINT"),
                        (A, "turn_entry (terminal A)", r'read\(0\) (×\d+ )?"1\\n"')],
             "notes": ["block[0] = the number typed", "killed by SIGINT"]},
    "queue": {"lanes": [A, TOM, QUEUE, JERRY, B],
              "arrows": [(TOM, QUEUE, r'mq_open "vaxo" O_CREAT = \d+'),
                         (A, TOM, r'read\(0\) (×\d+ )?"hello jerry\\n"'),
                         (TOM, QUEUE, r'mq_timedsend "hello jerry\\n"\nqueue_host\.cpp:\d+'),
                         (QUEUE, JERRY, r'mq_timedreceive "hello jerry\\n"\nqueue_chat\.cpp:\d+ · waited'),
                         (JERRY, QUEUE, r'mq_timedsend "hi tom, the queue'),
                         (QUEUE, TOM, r'mq_timedreceive "hi tom, the queue'), (TOM, QUEUE, r'mq_unlink "vaxo"')],
              "waits": [TOM, JERRY]},
    "chat": {"lanes": [A, SERVER, TCP, CLIENT, B],
             "arrows": [(SERVER, TCP, r"listen\(\d+, 3\)"), (CLIENT, TCP, r"connect\(\d+, 127\.0\.0\.1:6440\)"),
                        (TCP, SERVER, r"accept\(\d+\) = \d+"),
                        (CLIENT, TCP, r'write\(\d+\) (×\d+ )?"hi, is anybody there'),
                        (TCP, SERVER, r'read\(\d+\) (×\d+ )?"hi, is anybody there'),
                        (SERVER, TCP, r'write\(\d+\) (×\d+ )?"yes, the server'),
                        (TCP, CLIENT, r'read\(\d+\) (×\d+ )?"yes, the server')],
             "waits": [SERVER, CLIENT]},
    "duoline": {"lanes": [USER, "duoline: parent", "duoline.text", "duoline: child"], "made": ["duoline: child"],
                "arrows": [("duoline: parent", "duoline: child", r"fork → clone = \d+"),
                           (USER, "duoline: child", r'read\(0\) ×8 "abcdefg\\n"'),
                           ("duoline: child", "duoline.text", r'fclose → write "abcdefg\\n"'),
                           ("duoline: child", "duoline: parent", r"exit\(0\) reaches wait → wait4 = \d+"),
                           ("duoline: parent", "duoline.text", r'fclose → write "xyz\\n"')],
                "waits": ["duoline: parent"]},
    # Each run a parent and a child of its own.
    "duolinev": {"lanes": [USER, PARENT, "duolinev.text", CHILD, PARENT2, CHILD2], "made": [CHILD, PARENT2, CHILD2],
                 "arrows": [(PARENT, CHILD, r"vfork = \d+"),
                            (CHILD, PARENT, r"vfork returns: the child has ended"),
                            (CHILD, PARENT, r"exit\(0\) reaches wait → wait4 = \d+"),
                            (PARENT, "duolinev.text", r'openat "duolinev\.text" = \d+\nduolinev\.cpp'),
                            (USER, PARENT2, r"\$ duolinev"), (PARENT2, CHILD2, r"vfork = \d+"),
                            (USER, CHILD2, r'read\(0\) (×\d+ )?"child\\n"'),
                            (CHILD2, PARENT2, r"vfork returns: the child has ended"),
                            (CHILD2, PARENT2, r"exit\(0\) reaches wait → wait4 = \d+")],
                 "born": {CHILD: (PARENT, CHILD, r"vfork"), PARENT2: (USER, PARENT2, r"\$ duolinev"),
                          CHILD2: (PARENT2, CHILD2, r"vfork")},
                 "ends": {CHILD: (CHILD, PARENT, r"exit\(0\) reaches wait"), PARENT: (PARENT, USER, r"exit status 0"),
                          CHILD2: (CHILD2, PARENT2, r"exit\(0\) reaches wait")},
                 "before": [(CHILD, CHILD2), (PARENT, PARENT2), (CHILD, PARENT2)],
                 "waits": [PARENT, PARENT2]},
    "pipeps": {"lanes": [USER, PS, "pipe", GREP], "made": [GREP],
               "arrows": [(PS, "pipe", r"pipe2? = \[\d+, \d+\]"), (PS, GREP, r"fork → clone = \d+"),
                          (PS, "pipe", r"dup2\(\d+, 1\)"), (GREP, "pipe", r"dup2\(\d+, 0\)"),
                          (PS, PS, r"execlp → execve ps -ef"), (GREP, GREP, r"execlp → execve grep \./pipeps"),
                          (PS, "pipe", r'write\(1\) (×\d+ )?"UID'), ("pipe", GREP, r'read\(0\) (×\d+ )?"UID'),
                          ("pipe", GREP, r"read\(0\) = 0, end of file"), (GREP, USER, r"write\(1\)")]},
    # Its second thread only where real-time scheduling is allowed (root,
    # or an RLIMIT_RTPRIO of 87).
    "rt_chardev": {"lanes": [USER, "rt_chardev: main thread", "/dev/myChar"],
                   "made": ["rt_chardev: second thread", "rt_chardev: main thread (run 2)",
                            "rt_chardev: second thread (run 2)"],
                   "optional": ["rt_chardev: second thread", "rt_chardev: second thread (run 2)"],
                   "arrows": [("rt_chardev: main thread", "rt_chardev: second thread",
                               r"pthread_create → clone3? = \d+"),
                              ("rt_chardev: main thread", "/dev/myChar", r'openat "/dev/myChar"'),
                              # What the preloaded stand-in made, said as the text says it.
                              ("rt_chardev: main thread (run 2)", "/dev/null",
                               r'\(via librt_standin\.so\) openat "/dev/null" = \d+\nrt_chardev\.cpp:\d+'),
                              ("rt_chardev: second thread (run 2)", "rt_chardev: second thread (run 2)",
                               r"\(via librt_standin\.so\) gettid\(\) = \d+\nrt_chardev\.cpp:\d+")]},
}

# What the page's script gives of each section: its state, the lanes (the
# label of each lifeline's participant, its x, the top of its box), the
# messages (their text lines, and the lanes they join, found from where
# their line starts and ends), the notes, the bars of waiting calls.
READ = r"""
JSON.stringify([...document.querySelectorAll("section[data-scene]")].map(function (section) {
  const own = (t) => [...t.childNodes].filter((n) => n.nodeName !== "title").map((n) => n.textContent).join("");
  const svg = section.querySelector("svg");
  const out = {scene: section.dataset.scene, drawn: section.getAttribute("data-drawn"),
               empty: [...section.querySelectorAll(".empty")].map((p) => p.textContent),
               errors: [...section.querySelectorAll(".error")].map((p) => p.textContent),
               links: [...section.querySelectorAll("a")].map((a) => a.getAttribute("href")),
               lanes: [], messages: [], notes: [], bars: [], text: svg ? svg.textContent : ""};
  if (!svg) return out;
  for (const line of svg.querySelectorAll("line.actor-line")) {
    const x = +line.getAttribute("x1");
    let label = "", top = Infinity, bottom = -Infinity;
    for (const box of svg.querySelectorAll("text.actor")) {
      if (Math.abs(+box.getAttribute("x") - x) < 1 && +box.getAttribute("y") < top) {
        top = +box.getAttribute("y");
        label = own(box);
      }
      if (Math.abs(+box.getAttribute("x") - x) < 1) bottom = Math.max(bottom, +box.getAttribute("y"));
    }
    out.lanes.push({label: label, x: x, top: top, bottom: bottom});
  }
  out.lanes.sort((a, b) => a.x - b.x);
  const near = (x) => out.lanes.reduce((a, b) => Math.abs(b.x - x) < Math.abs(a.x - x) ? b : a).label;
  let texts = [];
  for (const e of svg.querySelectorAll(".messageText, .messageLine0, .messageLine1")) {
    if (e.classList.contains("messageText")) { texts.push(own(e)); continue; }
    let from, to, y;
    if (e.tagName === "line") {
      from = near(+e.getAttribute("x1"));
      to = near(+e.getAttribute("x2"));
      y = +e.getAttribute("y1");
    } else {
      const m = /M\s*([-\d.]+)[\s,]+([-\d.]+)/.exec(e.getAttribute("d"));
      from = to = near(+m[1]);
      y = +m[2];
    }
    out.messages.push({text: texts.join("\n"), from: from, to: to, y: y,
                       dashed: e.classList.contains("messageLine1")});
    texts = [];
  }
  out.notes = [...svg.querySelectorAll("text.noteText")].map(own);
  out.bars = [...svg.querySelectorAll("rect[class^=activation]")].map(
      (r) => near(+r.getAttribute("x") + (+r.getAttribute("width")) / 2));
  out.spans = [...svg.querySelectorAll("rect[class^=activation]")].map(
      (r) => ({lane: near(+r.getAttribute("x") + (+r.getAttribute("width")) / 2), top: +r.getAttribute("y"),
               bottom: +r.getAttribute("y") + (+r.getAttribute("height"))}));
  out.titles = [...svg.querySelectorAll("text.messageText")].map(
      (t) => [own(t), t.querySelector("title") ? t.querySelector("title").textContent : null]);
  // The words of a message drawn over a lane's box (its top, or its end).
  const boxes = [...svg.querySelectorAll("rect.actor")].map((r) => r.getBBox());
  out.covered = [];
  for (const t of svg.querySelectorAll("text.messageText")) {
    if (!own(t).trim()) continue;
    const b = t.getBBox();
    if (boxes.some((r) => b.x < r.x + r.width && r.x < b.x + b.width && b.y < r.y + r.height && r.y < b.y + b.height))
      out.covered.push(own(t));
  }
  return out;
}))
"""


# What a scene's player shows, a function of its section: its step, the
# number of steps, the messages of the current step (by their indices, as
# the steps give them), the messages shown (their index, their text
# without the tooltip, and where they are drawn), those whose text and
# those whose line are red (as the browser computes their colours), the
# transcript's rows shown ("SIDE TEXT"), how many of each are hidden, and
# the bars of the waiting calls (where each starts, whether it is hidden).
PLAYER_STATE = r"""
(function (s) {
  const own = (t) => [...t.childNodes].filter((n) => n.nodeName !== "title").map((n) => n.textContent).join("");
  const titles = JSON.parse(s.querySelector("script.titles").textContent);
  const steps = JSON.parse(s.querySelector("script.steps").textContent).steps;
  const texts = [...s.querySelectorAll("svg .messageText")];
  const lines = [...s.querySelectorAll("svg .messageLine0, svg .messageLine1")];
  const hidden = (e) => getComputedStyle(e).visibility === "hidden";
  const red = (colour) => {
    const m = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(colour);
    return !!m && +m[1] >= 150 && +m[2] <= 80 && +m[3] <= 80;
  };
  const messages = [], redTexts = [], redLines = [];
  let k = 0, hid = 0;
  titles.forEach(function ([count], n) {
    const mine = texts.slice(k, k + count);
    k += count;
    if (mine.some(hidden)) { hid += 1; return; }
    messages.push({k: n, text: mine.map(own).join("\n"), y: +mine[0].getAttribute("y")});
    if (mine.every((t) => red(getComputedStyle(t).fill))) redTexts.push(n);
    if (lines[n] && red(getComputedStyle(lines[n]).stroke)) redLines.push(n);
  });
  const rows = [...s.querySelectorAll(".player li")];
  const step = s.dataset.step;
  return {step: step, steps: steps.length, messages: messages, hidden: hid, red: redTexts, redLines: redLines,
          current: /^[0-9]+$/.test(step) && +step > 0 ? steps[+step - 1][0] : [],
          rows: rows.filter((r) => !hidden(r)).map((r) => r.textContent), hiddenRows: rows.filter(hidden).length,
          bars: [...s.querySelectorAll("svg rect[class^=activation]")].map(
              (r) => ({top: +r.getAttribute("y"), hidden: hidden(r)}))};
})
"""


def draw(browser, index):
    """Opens a page and waits until its script is done; what it drew."""
    url = Path(index).resolve().as_uri()
    browser.open(url)
    state = browser.wait_for(f"location.href === {json.dumps(url)} && document.body "
                             "&& document.body.getAttribute('data-drawn')", 60)
    return state, json.loads(browser.evaluate(READ)), browser.evaluate("document.body.innerText")


def message(section, source, target, pattern):
    """The first message from lane source to lane target whose text
    matches the pattern from its start."""
    for m in section["messages"]:
        if m["from"] == source and m["to"] == target and re.match(pattern, m["text"]):
            return m
    return None


# ---- a page made here

# Texts that Mermaid would read as syntax, each in a run's command line
# (shown whole as the arrow that starts the run), or in a lane's name.
NASTY = [
    '$ say "hello" to <b>bold</b> & <br> friends',
    "$ semi;colon; and #hash #35; #lt; kept",
    "$ 100% of %%{init: {'theme': 'dark'}}%% and $$x^2$$ math",
    "$ ünïcödé → 日本語 … «quoted»",
    "wrap:not an option",
    "nowrap: neither",
]
ROLE = 'the "quoted" <one>; #1 ünï'


def made_scene():
    """A scene in the records' form: one run per nasty text, each with a
    call whose data and source line hold some too."""
    runs, records = [], []
    for k, command in enumerate(NASTY, 1):
        runs.append({"number": k, "program": "prog", "terminal": "", "command": command, "start": 100.0 + k,
                     "end": 100.5 + k, "status": 0, "pid": 10 + k, "unlogged": ""})
        records.append({"run": k, "seq": 1, "t": 100.1 + k, "end": 100.1 + k, "pid": 10 + k, "tid": 10 + k,
                        "kind": "call", "name": "write", "base": "write",
                        "call": 'write(1</dev/pts/0>, "a;b#c<d>é", 9)', "result": "9",
                        "site": "we;ird#name.cpp:12 main", "via": "fputs", "lib": "", "at_exit": False,
                        "program": "prog", "role": ROLE, "terminal": "", "shown": True, "startup": False})
    return {"scene": "texts", "title": "texts <that> Mermaid; reads #as syntax", "mode": "stacks", "note": "",
            "skipped": "", "stuck": "", "runs": runs, "records": records, "typed": []}


def pipe_scene():
    """A reader's calls in a row: a byte read each (one arrow), then the
    end of the pipe (another: a call that ended otherwise stands apart)."""
    records = []
    for k, (data, result) in enumerate([("a", "1"), ("b", "1"), ("", "0")]):
        records.append({"run": 1, "seq": k, "t": 1.1 + k / 1000, "end": 1.1 + k / 1000 + 0.0001, "pid": 7, "tid": 7,
                        "kind": "call", "name": "read", "base": "read",
                        "call": f'read(0<pipe:[99]>, "{data}", 1)', "result": result, "site": "", "via": "",
                        "lib": "", "at_exit": False, "program": "grep", "role": "", "terminal": "", "shown": True,
                        "startup": False})
    return {"scene": "piped", "title": "piped: a reader of a pipe", "mode": "stacks", "note": "", "skipped": "",
            "stuck": "", "typed": [], "records": records,
            "runs": [{"number": 1, "program": "grep", "terminal": "", "command": "$ grep x", "start": 1.0,
                      "end": 2.0, "status": 0, "pid": 7, "unlogged": ""}]}


def threads_scene():
    """Two runs: in each, the main thread makes a thread whose last call
    makes another, which writes and then waits until the process ends (a
    message that makes a lane cannot end one: Mermaid refuses both)."""
    records, runs = [], []
    for run in (1, 2):
        pid, t = 10 * run, float(run)

        def call(seq, tid, name, text, result, start, end):
            records.append({"run": run, "seq": seq, "t": start, "end": end, "pid": pid, "tid": tid, "kind": "call",
                            "name": name, "base": name.rstrip("3"), "call": text, "result": result,
                            "site": f"main.cpp:{seq}", "via": "", "lib": "", "at_exit": False, "program": "prog",
                            "role": "", "terminal": "", "shown": True, "startup": False})
        call(1, pid, "clone3", "clone3({flags=CLONE_VM|CLONE_THREAD, ...}, 88)", str(pid + 1), t + 0.1, t + 0.11)
        call(2, pid + 1, "clone3", "clone3({flags=CLONE_VM|CLONE_THREAD, ...}, 88)", str(pid + 2), t + 0.2, t + 0.21)
        call(3, pid + 2, "write", 'write(1</dev/pts/0>, "hi\\n", 3)', "3", t + 0.3, t + 0.31)
        call(4, pid + 2, "futex", "futex(0x1234, FUTEX_WAIT_PRIVATE, 0, NULL", "?", t + 0.4, t + 0.8)
        call(5, pid, "exit_group", "exit_group(0)", "?", t + 0.79, t + 0.79)
        runs.append({"number": run, "program": "prog", "terminal": "", "command": "$ prog", "start": t,
                     "end": t + 0.9, "status": 0, "pid": pid, "unlogged": ""})
    return {"scene": "threads", "title": "threads: made by threads", "mode": "stacks", "note": "", "skipped": "",
            "stuck": "", "typed": [], "records": records, "runs": runs}


def empty_scene(name, skipped=""):
    return {"scene": name, "title": f"{name}: nothing to draw", "mode": "stacks", "note": "", "skipped": skipped,
            "stuck": "", "typed": [], "records": [],
            "runs": [] if skipped else [{"number": 1, "program": "prog", "terminal": "", "command": "$ prog",
                                         "start": 1.0, "end": 2.0, "status": 0, "pid": 5, "unlogged": ""}]}


class PageTest(ShowTest):
    @classmethod
    def setUpClass(cls):
        cls.src, cls.bin = source_dir(), setting("SUITE_BIN")

    def test_tour(self):
        try:
            self.case_tour()
        except BrowserError as e:
            self.soft_fail(str(e))

    def test_player(self):
        try:
            self.case_player()
        except BrowserError as e:
            self.soft_fail(str(e))

    def test_labels(self):
        try:
            self.case_labels()
        except BrowserError as e:
            self.soft_fail(str(e))

    def private_tmpdir(self, tmp):
        """TMPDIR for this test and what it starts (the trace's, the
        browser's: what they leave shows there), as it was after it."""
        patch = mock.patch.dict(os.environ, TMPDIR=tmp)
        patch.start()
        self.addCleanup(patch.stop)
        tempfile.tempdir = None
        self.addCleanup(setattr, tempfile, "tempdir", None)

    def check_requests(self, browser, out_dir):
        """Every request stays in the page's directory."""
        inside = Path(out_dir).resolve().as_uri() + "/"
        for url in browser.requests():
            if not url.startswith(inside):
                self.soft_fail(f"a request outside the page's directory: {url}")

    def check_no_errors(self, state, sections, body):
        if state != "yes":
            self.soft_fail(f"the page's script ended with {state!r}, not yes")
        for bad in ("Syntax error", "Parse error", "could not draw"):
            if bad in body:
                self.soft_fail(f"the page shows Mermaid's error: {bad!r}")
        for s in sections:
            if s["errors"]:
                self.soft_fail(f"{s['scene']}: {s['errors']}")

    def check_scene(self, section, expect):
        name = section["scene"]
        labels = [lane["label"] for lane in section["lanes"]]
        for lane in expect.get("lanes", []):
            if lane not in labels:
                self.soft_fail(f"{name}: no lane {lane!r} among {labels}")
        if len(set(labels)) != len(labels):
            self.soft_fail(f"{name}: a lane twice: {labels}")
        missing = set(expect.get("optional", [])) - set(labels)
        for lane in sorted(missing):
            print(f"SKIP: {name}: the lane {lane!r}: no right to real-time scheduling here (root, CAP_SYS_NICE "
                  "or an RLIMIT_RTPRIO of 87), so the program makes no second thread", flush=True)
        for source, target, pattern in expect.get("arrows", []):
            if {source, target} & missing:
                continue
            if message(section, source, target, pattern) is None:
                word = re.match(r"[\w ]*", pattern).group(0)
                near = [(m["from"], m["to"], m["text"]) for m in section["messages"] if m["text"].startswith(word)]
                self.soft_fail(f"{name}: no arrow from {source!r} to {target!r} labelled /{pattern}/; near it: {near[:4]}")
        # A made lane's box stands where the call that made it is drawn, far
        # below the others (a user's name stands a little lower than a box's).
        top = min(lane["top"] for lane in section["lanes"]) if section["lanes"] else 0
        for lane in section["lanes"]:
            made = lane["label"] in expect.get("made", [])
            below = lane["top"] > top + 60
            if made and not below:
                self.soft_fail(f"{name}: the lane {lane['label']!r} is drawn at the top, not where it is made")
            if not made and below:
                self.soft_fail(f"{name}: the lane {lane['label']!r} starts below the others, but no call of the scene makes it")
        # A lane's box stands beside the arrow that makes it, its end box beside
        # the arrow where its process or thread ends; a thread that waited until
        # its process ended has its bar up to that end.
        boxes = {lane["label"]: lane for lane in section["lanes"]}
        for key, where in (("born", "top"), ("ends", "bottom")):
            for lane, (source, target, pattern) in expect.get(key, {}).items():
                m = message(section, source, target, pattern)
                if lane not in boxes or m is None:
                    continue    # reported above
                if abs(boxes[lane][where] - m["y"]) > 40:
                    self.soft_fail(f"{name}: the {where} box of {lane!r} stands at {boxes[lane][where]:.0f}, not at the arrow "
                         f"/{pattern}/ from {source!r} to {target!r} at {m['y']:.0f}")
        for lane, (source, target, pattern) in expect.get("ends waiting", {}).items():
            m = message(section, source, target, pattern)
            if m is not None and not any(s["lane"] == lane and s["top"] < m["y"] <= s["bottom"] + 12
                                         for s in section["spans"]):
                self.soft_fail(f"{name}: no bar of {lane!r} lasts until /{pattern}/ at {m['y']:.0f}: {section['spans']}")
        # Lanes of one run end before the next run's lanes start.
        for earlier, later in expect.get("before", []):
            if earlier in boxes and later in boxes and boxes[earlier]["bottom"] >= boxes[later]["top"]:
                self.soft_fail(f"{name}: the lane {earlier!r} ends at {boxes[earlier]['bottom']:.0f}, after {later!r} "
                     f"starts at {boxes[later]['top']:.0f}")
        for lane in expect.get("waits", []):
            if lane not in section["bars"]:
                self.soft_fail(f"{name}: no bar of a waiting call on {lane!r}")
        notes = " ".join(" ".join(section["notes"]).split())
        for note in expect.get("notes", []):
            if note not in notes:
                self.soft_fail(f"{name}: no note saying {note!r}; the notes: {notes!r}")
        # No message's words stand on a lane's box: a lane that ends at a
        # message to itself leaves room for its words above its end box.
        if section["covered"]:
            self.soft_fail(f"{name}: words drawn over a lane's box: {section['covered']}")
        # Each message's full text as its tooltip.
        if not any(title for _, title in section["titles"]):
            self.soft_fail(f"{name}: no message has its full call as a tooltip")

    @contextlib.contextmanager
    def traced(self, *programs):
        """The trace of the programs' scenes (all for none), as a user runs
        it, into a directory of the test's own: (its run, its output
        directory); None where the page's library is missing. Afterwards,
        nothing of it may be left."""
        work = tempfile.mkdtemp(prefix="syslab-page-test.")
        tmp, out_dir = f"{work}/tmp", f"{work}/out"
        os.mkdir(tmp)
        self.private_tmpdir(tmp)
        try:
            if not page.LIBRARY_SOURCE.is_file():
                self.soft_fail(f"{page.LIBRARY_SOURCE} is missing: {page.HOW_TO_GET}")
                yield None
                return
            yield subprocess.run([f"{self.src}/tools/trace.sh", "--bin", self.bin, "--out", out_dir, *programs],
                                 capture_output=True, text=True, env=user_env()), out_dir
        finally:
            self.check_leftovers(tmp)
            shutil.rmtree(work, ignore_errors=True)

    def case_tour(self):
        with self.traced() as traced:
            if traced is None:
                return
            r, out_dir = traced
            if r.returncode != 0:
                self.soft_fail(f"the trace ended with status {r.returncode}: {r.stderr.strip()}")
            index = Path(out_dir, "index.html")
            # The trace's last words name the page (wrapped to 80 columns, the
            # page's path may stand on a line of its own).
            ending = " ".join(r.stdout[r.stdout.rfind("The scenes as sequence diagrams:"):].split())
            if not ending.startswith(f"The scenes as sequence diagrams: {index}"):
                self.soft_fail(f"the trace's last words do not name the page: {r.stdout.splitlines()[-3:]}")
            if not index.is_file() or not Path(out_dir, page.LIBRARY).is_file():
                self.soft_fail("no index.html, or no mermaid.min.js beside it")
                return
            size = index.stat().st_size
            if size > 1_000_000:
                self.soft_fail(f"index.html is {size} bytes, more than 1 MB")
            with Browser() as browser:
                state, sections, body = draw(browser, index)
                self.check_no_errors(state, sections, body)
                self.check_requests(browser, out_dir)
                by_name = {s["scene"]: s for s in sections}
                for scene in SCENES:
                    section = by_name.get(scene.name)
                    if section is None:
                        self.soft_fail(f"no section of {scene.name}")
                        continue
                    if f"{scene.name}.txt" not in section["links"] or not Path(out_dir, f"{scene.name}.txt").is_file():
                        self.soft_fail(f"{scene.name}: no link to its text trace, {scene.name}.txt")
                    if section["empty"]:
                        # A scene this machine could not play (rt_chardev's
                        # stand-in missing, a name in use) says so in one line.
                        if scene.name in ("guarded", "plain", "turn", "queue", "chat"):
                            self.soft_fail(f"{scene.name}: no diagram: {section['empty']}")
                        continue
                    if section["drawn"] != "yes":
                        self.soft_fail(f"{scene.name}: not drawn ({section['drawn']})")
                        continue
                    mmd = Path(out_dir, f"{scene.name}.mmd")
                    if not mmd.is_file() or not mmd.read_text().startswith("sequenceDiagram\n"):
                        self.soft_fail(f"{scene.name}: no Mermaid text in {mmd.name}")
                    self.check_scene(section, EXPECT.get(scene.name, {}))
                # The picture, for a person to look at.
                page.picture(browser, "queue", str(Path(self.bin).parent / "page-test.png"))
                for scene in SCENES:
                    self.check_back_from_all(browser, scene.name)
                # Each step of the scenes whose bars are the most varied:
                # threads made, waits nested and never returned.
                for name in ("alarm_thread", "duolinev", "chat"):
                    self.check_walk(browser, name)

    def case_player(self):
        with self.traced("queue_host", "queue_chat") as traced:
            if traced is None:
                return
            r, out_dir = traced
            index = Path(out_dir, "index.html")
            if r.returncode != 0 or not index.is_file():
                self.soft_fail(f"the trace ended with status {r.returncode}: {r.stderr.strip()}")
                return
            self.check_causes(Path(out_dir, "queue.json"))
            with Browser() as browser:
                state, sections, body = draw(browser, index)
                self.check_no_errors(state, sections, body)
                self.check_player(browser)
                self.check_source(browser)
                self.check_views(browser)
                self.check_requests(browser, out_dir)

    def check_causes(self, path):
        """The queue pair's events were ordered by their causes: every cause
        looked for (the send a receive took, the line a read took, ...) was
        found, none ordered by its time alone."""
        try:
            causes = json.loads(path.read_text())["order"]
        except (OSError, ValueError, KeyError) as e:
            self.soft_fail(f"{path.name}: no order of causes: {e}")
            return
        print(f"queue: {causes['fallbacks']} events ordered by their times alone"
              + (f" ({'; '.join(causes['unexplained'])})" if causes["unexplained"] else ""), flush=True)
        if causes["fallbacks"] != 0:
            self.soft_fail(f"queue: {causes['fallbacks']} events had a cause looked for and not found: "
                           f"{causes['unexplained']}")

    def check_player(self, browser):
        def shown():
            return json.loads(browser.evaluate(f"JSON.stringify(({PLAYER_STATE})(document.getElementById('queue')))"))

        def press(button):
            browser.evaluate(f"document.querySelector('#queue .player .{button}').click()")
            return shown()

        first = shown()
        if first["step"] != "all" or first["hidden"] or first["hiddenRows"] or not first["steps"]:
            self.soft_fail(f"on load the page does not show everything: {first}")
            return
        self.check_step(first)
        everything = (first["messages"], first["rows"])
        # The first state is no step: Forward goes from it to step 1.
        forward = press("forward")
        if forward["step"] != "1":
            self.soft_fail(f"Forward from the first state (everything shown) goes to step {forward['step']}, not 1")
        states = [press("first")]
        if states[0]["step"] != "1" or len(states[0]["messages"]) + len(states[0]["rows"]) == 0:
            self.soft_fail(f"First shows {states[0]}, not the first step alone")
        if (forward["messages"], forward["rows"]) != (states[0]["messages"], states[0]["rows"]):
            self.soft_fail("Forward from the first state does not show what First shows")
        while states[-1]["step"] != str(first["steps"]) and len(states) <= first["steps"]:
            states.append(press("forward"))
        if (states[-1]["messages"], states[-1]["rows"]) != everything:
            self.soft_fail("the last step does not show what the page showed on load")
        for state in states:
            self.check_step(state)
        # Each step shows what the one before showed and more, the arrows
        # in the order they are drawn (top to bottom: by their times).
        order = []    # (step, what): each arrow and row as it is revealed
        for k, (before, after) in enumerate(zip([{"messages": [], "rows": []}] + states, states)):
            new_messages = [m for m in after["messages"] if m not in before["messages"]]
            new_rows = [r for r in after["rows"] if r not in before["rows"]]
            if [m for m in before["messages"] if m not in after["messages"]] or \
                    [r for r in before["rows"] if r not in after["rows"]]:
                self.soft_fail(f"step {k + 1} hides what step {k} showed")
            if not new_messages and not new_rows:
                self.soft_fail(f"step {k + 1} reveals nothing")
            if before["messages"] and new_messages and new_messages[0]["y"] < before["messages"][-1]["y"]:
                self.soft_fail(f"step {k + 1} reveals {new_messages[0]['text']!r} above an arrow shown before")
            order += [(k, "arrow", m["text"]) for m in new_messages] + [(k, "row", r) for r in new_rows]
        # Each line typed: its read(0), its row, its send, the other side's
        # receive and row, in the order of their causes, whatever the
        # tracers' times (the last line, jerry's "bye", is not sent: it ends
        # jerry).
        programs = {"A": ("tom", "queue_host"), "B": ("jerry", "queue_chat")}
        typed = [st for st in BY_NAME["queue"].steps if isinstance(st, Type)]
        found = []
        for n, st in enumerate(typed):
            who, program = programs[st.side]
            other = "B" if st.side == "A" else "A"
            # The line and its line end as a label quotes them: the first 20
            # characters, "…" where there were more (a message's bytes after
            # its zero byte count as more).
            chars = list(st.text) + ["\\n"]
            said = re.escape('"' + "".join(chars[:20])) + ('…"' if len(chars) > 20 else '"…?')
            wanted = [("arrow", rf"read\(0\) {said}\n{program}\.cpp"),
                      ("row", rf"{st.side} {who} : {re.escape(st.text)}$")]
            if n < len(typed) - 1:
                wanted += [("arrow", rf"mq_timedsend {said}\n{program}\.cpp"),
                           ("arrow", rf"mq_timedreceive {said}\n{programs[other][1]}\.cpp"),
                           ("row", rf"{other} {who} : {re.escape(st.text)}$")]
            line = []
            for kind, pattern in wanted:
                hit = next(((k, i) for i, (k, what, text) in enumerate(order)
                            if what == kind and re.match(pattern, text, re.S)), None)
                if hit is None:
                    self.soft_fail(f"no step reveals the {kind} /{pattern}/: {order[:20]}")
                    return
                line.append(hit)
            if [i for _, i in line] != sorted(i for _, i in line):
                self.soft_fail(f"{who}'s line {st.text!r}: its read, row, send, the receive and the row come in the "
                               f"order {line}")
            # A typed line shows with its read, not before nor after.
            if line[0][0] != line[1][0]:
                self.soft_fail(f"{who}'s row {st.text!r} shows at step {line[1][0] + 1}, its read(0) at step "
                               f"{line[0][0] + 1}")
            found.append(line)
        found = found[0]
        # Back hides the last step again.
        back = press("back")
        if (back["messages"], back["rows"]) != (states[-2]["messages"], states[-2]["rows"]):
            self.soft_fail(f"Back from the last step shows {back['step']}: not what the step before showed")
        middle = found[2][0] + 1
        press("first")
        for _ in range(middle - 1):
            press("forward")
        back = press("back")
        if (back["messages"], back["rows"]) != (states[middle - 2]["messages"], states[middle - 2]["rows"]):
            self.soft_fail(f"Back from step {middle} does not hide tom's mq_timedsend again")
        # Play goes on by itself (a step a second), Pause stops it.
        press("first")
        press("play")
        browser.wait_for("document.getElementById('queue').dataset.step === '3'", 30)
        paused = press("play")
        if browser.evaluate("document.querySelector('#queue .player .play').textContent") != "Play":
            self.soft_fail("Pause does not give the Play button back")
        if int(paused["step"]) < 3:
            self.soft_fail(f"Play went back to step {paused['step']}")

    def check_step(self, state, name="queue"):
        """The current step's arrows red, text and line, and no other; each
        bar shown once the arrow after its start shows (its top above the
        lowest text shown), and hidden before."""
        step = f"{name}'s step {state['step']}"
        red, red_lines = sorted(state["red"]), sorted(state["redLines"])
        if red != sorted(state["current"]) or red_lines != sorted(state["current"]):
            self.soft_fail(f"at {step} the red texts are those of the messages {red}, the red lines {red_lines}; "
                           f"the current step's messages are {state['current']}")
        lowest = max((m["y"] for m in state["messages"]), default=float("-inf"))
        wrong = [bar for bar in state["bars"] if bar["hidden"] == (bar["top"] < lowest)]
        if wrong:
            self.soft_fail(f"at {step}, the lowest text shown at y {lowest}: bars wrongly shown or hidden: {wrong}")

    def check_walk(self, browser, name):
        """Every step of a scene's player, from First to the last, each
        checked as check_step does."""
        states = json.loads(browser.evaluate(f"""(function (s, state) {{
            if (!s || !s.querySelector("script.steps")) return "[]";
            const out = [];
            const n = JSON.parse(s.querySelector("script.steps").textContent).steps.length;
            s.querySelector(".player .first").click();
            out.push(state(s));
            while (out.length < n) {{
                s.querySelector(".player .forward").click();
                out.push(state(s));
            }}
            return JSON.stringify(out);
        }})(document.getElementById({json.dumps(name)}), {PLAYER_STATE})"""))
        for state in states:
            self.check_step(state, name)

    def check_back_from_all(self, browser, name):
        """In a section whose player is in its first state, Back goes to
        the last step."""
        found = json.loads(browser.evaluate(f"""(function () {{
            const s = document.getElementById({json.dumps(name)});
            const steps = s && s.querySelector("script.steps");
            if (!steps) return "null";
            const before = s.dataset.step;
            s.querySelector(".player .back").click();
            return JSON.stringify({{before: before, after: s.dataset.step,
                                   steps: JSON.parse(steps.textContent).steps.length}});
        }})()"""))
        if found is not None and (found["before"] != "all" or found["after"] != str(found["steps"])):
            self.soft_fail(f"{name}: Back from the first state ({found['before']}) goes to step {found['after']}, "
                           f"not to the last, {found['steps']}")

    def check_views(self, browser):
        """The queue's diagram at a projector's and a screen's size: fitted
        to the width (by its button, by its key) with every lane's head
        inside the window and visible, its lane heads kept over it as it
        scrolls at its own size, the keys of its size, and a picture of
        each."""
        box = "document.querySelector('#queue .diagram')"
        for (width, height), how in zip(view_checks.SIZES, ("button", "key")):
            what = f"the page at {width}×{height}"
            view_checks.window(browser, width, height)
            browser.evaluate(f"{box}.scrollTop = 0; {box}.scrollIntoView({{block: 'start'}}); "
                             "document.activeElement.blur()")
            if how == "button":
                browser.evaluate("document.querySelector('#queue [data-view=fit]').click()")
            else:
                view_checks.key(browser, *view_checks.KEYS["fit"])
            view_checks.frame(browser)
            found = view_checks.lanes(browser, box)
            view_checks.fitted(self.soft_fail, found, f"{what} (Fit to width by its {how})")
            hidden = browser.evaluate(f"""(function () {{
                const out = [];
                for (const t of {box}.querySelectorAll("svg text.actor")) {{
                    const r = t.getBoundingClientRect();
                    if (r.top > {box}.getBoundingClientRect().top + 200) continue;
                    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
                    if (!hit || !t.contains(hit)) out.push(t.textContent);
                }}
                return out;
            }})()""")
            if hidden:
                self.soft_fail(f"{what}: after Fit to width the heads of {hidden} are covered or outside the window")
            view_checks.picture(browser, f"page-{width}x{height}.png")
            fitted = float(found["scale"])
            # Larger and smaller by their keys, then its own size.
            sizes = []
            for name in ("larger", "smaller", "actual"):
                view_checks.key(browser, *view_checks.KEYS[name])
                sizes.append(view_checks.lanes(browser, box))
            wanted = [("yes", "1", fitted * 1.25), ("yes", "0", fitted), ("no", "0", 1.0)]
            got = [(f["fit"], f["size"], float(f["scale"])) for f in sizes]
            if any(g[:2] != w[:2] or abs(g[2] - w[2]) > 0.002 for g, w in zip(got, wanted)):
                self.soft_fail(f"{what}: the keys +, - and 0 after Fit to width give (fit, size, scale) {got}, "
                               f"not {wanted}")
            # At its own size, scrolled down and sideways: the copy of the
            # lane heads over the lanes in view.
            for left in (0, 300):
                browser.evaluate(f"{box}.scrollTop = 400; {box}.scrollLeft = {left}")
                view_checks.frame(browser)
                view_checks.heads_kept(self.soft_fail, view_checks.lanes(browser, box),
                                       f"{what}, the diagram scrolled to ({left}, 400)")
            browser.evaluate(f"{box}.scrollTop = 0; {box}.scrollLeft = 0")

    def check_source(self, browser):
        found = json.loads(browser.evaluate("""(function () {
            const t = [...document.querySelectorAll('#queue svg .messageText')].find(
                (e) => /queue_host\\.cpp:\\d+/.test(e.textContent) && /mq_timedsend "hello/.test(
                    e.previousElementSibling ? e.previousElementSibling.textContent : ''));
            if (!t) return 'null';
            t.dispatchEvent(new MouseEvent('click', {bubbles: true}));
            const box = document.querySelector('#queue .source');
            return JSON.stringify({hidden: box.hidden, site: t.textContent.match(/queue_host\\.cpp:(\\d+)/)[1],
                                   name: box.querySelector('.source-name').textContent,
                                   lines: [...box.querySelectorAll('.source-lines span')].map((s) => s.textContent),
                                   here: [...box.querySelectorAll('.source-lines .here')].map((s) => s.textContent)});
        })()"""))
        if found is None:
            self.soft_fail("no label of tom's mq_timedsend with its source line")
            return
        n = int(found["site"])
        text = Path(self.src, "mq", "queue_host.cpp").read_text().splitlines()
        wanted = [f"{k:>5}  {text[k - 1]}" for k in range(n - 3, n + 4)]
        if found["hidden"] or found["name"] != f"mq/queue_host.cpp, line {n}":
            self.soft_fail(f"a click on tom's mq_timedsend shows {found['name']!r} (hidden: {found['hidden']})")
        if found["lines"] != wanted or found["here"] != [wanted[3]]:
            self.soft_fail(f"the source lines shown are {found['lines']}, marked {found['here']}; wanted {wanted}")
        if "mq_send" not in text[n - 1]:
            self.soft_fail(f"line {n} of mq/queue_host.cpp is not the call: {text[n - 1]!r}")

    def case_labels(self):
        work = tempfile.mkdtemp(prefix="syslab-page-test.")
        tmp = f"{work}/tmp"
        os.mkdir(tmp)
        self.private_tmpdir(tmp)
        try:
            if not page.LIBRARY_SOURCE.is_file():
                self.soft_fail(f"{page.LIBRARY_SOURCE} is missing: {page.HOW_TO_GET}")
                return
            # Made as SCENE.json holds them, read as the trace's page would.
            scenes = [recording.from_json(s) for s in (made_scene(), pipe_scene(), threads_scene(),
                                                         empty_scene("silent"), empty_scene("skipped", "a name is in use"))]
            with_library, without = Path(work, "with"), Path(work, "without")
            with_library.mkdir()
            without.mkdir()
            index, drawable = page.write(with_library, scenes)
            bare, bare_drawable = page.write(without, scenes, library=Path(work, "nowhere.js"))
            if not drawable or bare_drawable:
                self.soft_fail(f"the library beside the pages: {drawable}, {bare_drawable} (True, False wanted)")
            with Browser() as browser:
                state, sections, body = draw(browser, index)
                self.check_no_errors(state, sections, body)
                by_name = {s["scene"]: s for s in sections}
                texts = by_name["texts"]
                shown = [m["text"] for m in texts["messages"]]
                for command in NASTY:
                    if command not in shown:
                        self.soft_fail(f"the label {command!r} is not drawn whole; the labels: {shown}")
                # Each run's process on a lane of its own, the later ones with
                # their run's number.
                label = f"prog: {ROLE}"
                lanes = [USER, label] + [f"{label} (run {k})" for k in range(2, len(NASTY) + 1)]
                if [lane["label"] for lane in texts["lanes"]] != lanes:
                    self.soft_fail(f"the lanes are {[lane['label'] for lane in texts['lanes']]}, not {lanes}")
                if 'write(1) "a;b#c<d>é"\nwe;ird#name.cpp:12' not in shown:
                    self.soft_fail(f"a call's label is not drawn whole; the labels: {shown}")
                full = 'write(1</dev/pts/0>, "a;b#c<d>é", 9) = 9   we;ird#name.cpp:12 main (fputs)'
                if full not in [title for _, title in texts["titles"]]:
                    self.soft_fail(f"no tooltip holds the whole call {full!r}: {texts['titles'][:4]}")
                piped = [(m["from"], m["text"]) for m in by_name["piped"]["messages"]
                         if m["to"] == "grep" and m["from"] != USER]
                if piped != [("pipe", 'read(0) ×2 "ab"'), ("pipe", "read(0) = 0, end of file: no writer left")]:
                    self.soft_fail(f"piped: the reads are drawn as {piped}")
                # Each run's threads on lanes of their own, each made below the
                # top; the waiting one ended by the process's exit_group.
                threads = by_name["threads"]
                found = {lane["label"]: lane["top"] for lane in threads["lanes"]}
                wanted = [USER, "prog", "prog (tid 11)", "prog (tid 12)", "prog (run 2)", "prog (run 2, tid 21)",
                          "prog (run 2, tid 22)"]
                if sorted(found) != sorted(wanted):
                    self.soft_fail(f"threads: the lanes are {found}")
                if sum(1 for top in found.values() if top > found[USER] + 60) != 5:
                    self.soft_fail(f"threads: not every later run's lane and thread made where it is made: {found}")
                ended = [(m["from"], m["to"]) for m in threads["messages"] if m["text"].startswith("exit_group(0): every")]
                never = [m["from"] for m in threads["messages"] if m["text"] == "futex never returned: the process ended"]
                if len(ended) != 2 or len(never) != 2 or any(a == b for a, b in ended):
                    self.soft_fail(f"threads: the waiting threads' ends are drawn as {ended}, {never}")
                for name, note in (("silent", "No system call was recorded in this scene's runs."),
                                   ("skipped", "Not played: a name is in use.")):
                    s = by_name[name]
                    if s["empty"] != [note] or s["text"] or s["drawn"] is not None:
                        self.soft_fail(f"{name}: {s['empty']}, a diagram: {bool(s['text'])}; wanted only the note {note!r}")
                self.check_requests(browser, with_library)
                # Without the library: the note that says how to get it, and each
                # diagram's text.
                state, sections, body = draw(browser, bare)
                if state != "no-library" or page.HOW_TO_GET not in " ".join(body.split()):
                    self.soft_fail(f"without {page.LIBRARY}: the page's state is {state!r}; it says: {body[:300]!r}")
                if "sequenceDiagram" not in body:
                    self.soft_fail(f"without {page.LIBRARY}: the diagrams' text is not shown")
        finally:
            self.check_leftovers(tmp)
            shutil.rmtree(work, ignore_errors=True)

    def check_leftovers(self, tmp):
        left = processes_with(tmp)
        if left:
            self.soft_fail("processes left behind: " + "; ".join(
                Path(f"/proc/{p}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")[:200]
                for p in left if Path(f"/proc/{p}").exists()))
        if os.path.isdir(tmp) and os.listdir(tmp):
            self.soft_fail(f"files left behind in TMPDIR: {os.listdir(tmp)}")


if __name__ == "__main__":
    main()
