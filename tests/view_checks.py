"""What the tests of the two pages (the page of make trace, the live page)
check alike of how a diagram is viewed, in a browser that has the page
open: the lanes' heads inside the window once the diagram fits its
width, the copy of the lane heads kept over the diagram as it scrolls,
the keys and buttons that set its size, and the pictures of a page at the
sizes of a projector and a screen, kept in the build's test directory
(SUITE_SHOTS) for a person to look at. The pixels of a picture are read
here from its PNG (zlib and the standard library)."""

import base64
import json
import struct
import zlib
from pathlib import Path

from show_checks import setting

# The windows a page must serve: a projector's or a laptop's, and a
# screen's.
SIZES = ((1280, 800), (1920, 1080))

# Each lane of the diagram in the box: its name, where its head is drawn
# in the window (left, right, top, bottom: the box of its name at the top
# of its lifeline), and its lifeline's x; the box's visible part; the copy
# of the heads (each name's box, and whether it shows).
LANES = r"""
(function (box) {
  const svg = box.querySelector("svg");
  if (!svg) return null;
  const own = (t) => [...t.childNodes].filter((n) => n.nodeName !== "title").map((n) => n.textContent).join("");
  const rect = (e) => { const r = e.getBoundingClientRect();
                        return {left: r.left, right: r.right, top: r.top, bottom: r.bottom}; };
  const lanes = [];
  for (const line of svg.querySelectorAll("line.actor-line")) {
    const x = +line.getAttribute("x1");
    let head = null;
    for (const t of svg.querySelectorAll("text.actor")) {
      if (Math.abs(+t.getAttribute("x") - x) < 1 && (!head || +t.getAttribute("y") < +head.getAttribute("y"))) head = t;
    }
    const l = line.getBoundingClientRect();
    lanes.push({name: head ? own(head) : "", head: head ? rect(head) : null, x: l.left + l.width / 2});
  }
  const copies = [...box.querySelectorAll(".lane-heads span")].map((s) => Object.assign(rect(s), {
      name: s.textContent, shown: getComputedStyle(s).visibility === "visible"}));
  const b = box.getBoundingClientRect();
  return JSON.stringify({lanes: lanes, copies: copies, scale: box.dataset.scale, fit: document.body.dataset.fit,
                         size: document.body.dataset.size, width: innerWidth, height: innerHeight,
                         box: {left: b.left + box.clientLeft, right: b.left + box.clientLeft + box.clientWidth,
                               top: b.top + box.clientTop, bottom: b.top + box.clientTop + box.clientHeight},
                         svgWidth: svg.getBoundingClientRect().width});
})
"""


def shots_dir():
    """Where the pictures go: SUITE_SHOTS (the build's tests/shots, as
    ctest gives it)."""
    d = Path(setting("SUITE_SHOTS"))
    d.mkdir(parents=True, exist_ok=True)
    return d


def lanes(browser, box):
    """The lanes of the diagram in the box (a JavaScript expression), as
    LANES reads them."""
    return json.loads(browser.evaluate(f"({LANES})({box})"))


def window(browser, width, height):
    """Makes the page's window that large (its device pixels as many) and
    waits until the page has laid itself out again."""
    browser.call("Emulation.setDeviceMetricsOverride", {"width": width, "height": height, "deviceScaleFactor": 1,
                                                        "mobile": False})
    browser.wait_for(f"innerWidth === {width} && innerHeight === {height}")
    frame(browser)


def frame(browser):
    """Waits for the page's next two frames: what a script changed has
    been laid out and drawn, its scroll events handled."""
    browser.evaluate("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))")


def key(browser, key, code, vk, modifiers=0):
    """A key pressed and released where the focus is."""
    browser.calls("Input.dispatchKeyEvent", [
        {"type": "keyDown", "key": key, "code": code, "windowsVirtualKeyCode": vk, "nativeVirtualKeyCode": vk,
         "modifiers": modifiers, "text": key if not modifiers & 1 else ""},
        {"type": "keyUp", "key": key, "code": code, "windowsVirtualKeyCode": vk, "nativeVirtualKeyCode": vk,
         "modifiers": modifiers}])
    frame(browser)


# The keys of the view: (key, code, virtual key code).
KEYS = {"fit": ("f", "KeyF", 70), "larger": ("+", "Equal", 187), "smaller": ("-", "Minus", 189),
        "actual": ("0", "Digit0", 48)}
ALT = 1


def fitted(fail, found, what):
    """Every lane's head inside the window and inside the box, once the
    diagram fits the width of its box."""
    if found["fit"] != "yes":
        fail(f"{what}: Fit to width does not set the page's state: data-fit={found['fit']}")
    if not found["lanes"]:
        fail(f"{what}: no lane drawn")
    for lane in found["lanes"]:
        head = lane["head"]
        if head is None:
            fail(f"{what}: the lane at x {lane['x']:.0f} has no head")
            continue
        if head["left"] < 0 or head["right"] > found["width"] or \
                head["left"] < found["box"]["left"] - 1 or head["right"] > found["box"]["right"] + 1:
            fail(f"{what}: after Fit to width the head of {lane['name']!r} stands at {head['left']:.0f} to "
                 f"{head['right']:.0f}, outside the window (0 to {found['width']}) or the box "
                 f"({found['box']['left']:.0f} to {found['box']['right']:.0f})")
    if found["svgWidth"] > found["box"]["right"] - found["box"]["left"] + 1:
        fail(f"{what}: after Fit to width the diagram is {found['svgWidth']:.0f} px wide, its box "
             f"{found['box']['right'] - found['box']['left']:.0f} px")


def heads_kept(fail, found, what):
    """The copy of the lane heads shows at the top of the box, each name
    over its lane's lifeline, for every lane whose lifeline is in view."""
    box = found["box"]
    copies = {c["name"]: c for c in found["copies"]}
    seen = 0
    for lane in found["lanes"]:
        if not box["left"] <= lane["x"] <= box["right"]:
            continue
        seen += 1
        c = copies.get(lane["name"])
        if c is None or not c["shown"]:
            fail(f"{what}: no copy of the head of {lane['name']!r} shows while the diagram is scrolled: {copies}")
            continue
        middle = (c["left"] + c["right"]) / 2
        if abs(middle - lane["x"]) > 2 or not box["top"] - 1 <= c["top"] <= box["top"] + 12:
            fail(f"{what}: the copy of {lane['name']!r} stands at x {middle:.0f}, y {c['top']:.0f}; its lane at "
                 f"x {lane['x']:.0f}, the box's top at {box['top']:.0f}")
    if not seen:
        fail(f"{what}: no lifeline in view to check the lane heads against")


def picture(browser, name):
    """A PNG of the window as it shows now, kept as SUITE_SHOTS/name; its
    path, also printed."""
    path = shots_dir() / name
    data = browser.call("Page.captureScreenshot", {"format": "png"})["data"]
    path.write_bytes(base64.b64decode(data))
    print(f"PICTURE: {path}", flush=True)
    return path


def pixels(browser, clip):
    """The pixels of a part of the window, {x, y, width, height} in CSS
    pixels at a device pixel ratio of 1: (width, height, rows of (r, g, b))."""
    data = browser.call("Page.captureScreenshot", {"format": "png", "clip": dict(clip, scale=1)})["data"]
    return decode_png(base64.b64decode(data))


def decode_png(data):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit, not
    interlaced PNG of truecolour, with or without alpha (as Chromium
    writes them)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    at, chunks, head = 8, [], None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        at += 12 + length
    width, height, depth, colour, _, _, interlace = head
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"a PNG of depth {depth}, colour type {colour}, interlace {interlace}")
    step = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * step
    rows, previous, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[k:k + 3]) for k in range(0, stride, step)])
        previous = line
    return width, height, rows
