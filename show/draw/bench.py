"""The page of diagrams as a browser meets it: the time headless Chromium
takes to draw the whole page, counted from the browser's own start, against
the 5 s it may take and against the same browser drawing a page of one
diagram (the queue pair's) and a page of none; and the size of index.html
without the library, against 1 MB.

    tools/bench-page.sh [DIR]    DIR: the trace's output (default build/trace,
                                 which make trace writes)
    RUNS=N                       runs of each page (default 5; the median counts)

The pages are drawn from the records the trace left in DIR (SCENE.json),
written anew into a temporary directory."""

import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

from show import suite
from show.draw import page
from show.draw.browser import Browser, BrowserError
from show.record import recording

SECONDS = 5.0          # the whole page, Chromium's start included
BYTES = 1_000_000      # index.html without the library


def processor_time(group):
    """Seconds of processor time taken so far by the processes of a
    process group (the browser's: it runs in one of its own), and by the
    children they waited for."""
    total, tick = 0, os.sysconf("SC_CLK_TCK")
    for entry in os.listdir("/proc"):
        try:
            fields = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[2]) == group:     # the process group
            total += sum(int(f) for f in fields[11:15])
    return total / tick


def drawn_in(index):
    """Seconds from the browser's start until the page's script has drawn
    every diagram, and of these: until the browser answered, until the
    library had loaded, and drawing; and the processor time the browser's
    processes took, which another load of the machine does not lengthen."""
    start = time.monotonic()
    with Browser() as browser:
        url = Path(index).resolve().as_uri()
        browser.call("Target.getTargets", session=False)
        ready = time.monotonic() - start
        browser.open(url)
        state = browser.wait_for(f"location.href === {json.dumps(url)} && document.body "
                                 "&& document.body.getAttribute('data-drawn')", 120)
        took = time.monotonic() - start
        ms = json.loads(browser.evaluate("document.body.getAttribute('data-ms')") or "{}")
        cpu = processor_time(browser.process.pid)
    if state != "yes":
        raise BrowserError(f"{index}: the page's script ended with {state}")
    loaded = ms.get("loaded", 0) / 1000
    return took, ready, loaded, (ms.get("drawn", 0) - ms.get("loaded", 0)) / 1000, cpu


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else suite.work_dir() / "trace")
    runs = int(os.environ.get("RUNS", "5"))
    # The records the trace left, read back.
    scenes = [recording.from_json(json.loads(p.read_text())) for p in sorted(out.glob("*.json"))]
    if not scenes:
        print(f"no records in {out}: run make trace first")
        return 1
    if not page.LIBRARY_SOURCE.is_file():
        print(f"{page.LIBRARY_SOURCE} is missing: {page.HOW_TO_GET}")
        return 1
    work = tempfile.mkdtemp(prefix="syslab-bench-page.")
    try:
        pages = {}
        for name, chosen in (("whole page", scenes), ("one diagram", [s for s in scenes if s.scene == "queue"]),
                             ("no diagram", [])):
            d = Path(work, name.replace(" ", "-"))
            d.mkdir()
            pages[name] = page.write(d, chosen)[0]
        size = pages["whole page"].stat().st_size
        library = Path(pages["whole page"].parent, page.LIBRARY).stat().st_size
        print(f"{len(scenes)} scenes from {out}; {runs} runs of each page, the median counts")
        times = {}
        print(f"load average before: {os.getloadavg()[0]:.2f} on {os.cpu_count()} processors")
        print(f"{'page':<14}{'seconds':>9}{'browser up':>12}{'library in':>12}{'drawing':>9}{'cpu s':>8}")
        for name, index in pages.items():
            found = [drawn_in(index) for _ in range(runs)]
            times[name] = statistics.median(t for t, *_ in found)
            parts = [statistics.median(f[k] for f in found) for k in (1, 2, 3, 4)]
            print(f"{name:<14}{times[name]:>9.2f}{parts[0]:>12.2f}{parts[1]:>12.2f}{parts[2]:>9.2f}{parts[3]:>8.2f}")
        whole = times["whole page"]
        print(f"whole page / {SECONDS:g} s allowed: {whole / SECONDS:.2f}")
        print(f"whole page / one diagram: {whole / times['one diagram']:.2f}; "
              f"/ no diagram (the browser's start and the library's load): {whole / times['no diagram']:.2f}")
        print(f"index.html without the library: {size} bytes; / {BYTES} allowed: {size / BYTES:.3f} "
              f"(the library, loaded once: {library} bytes)")
        return 0
    except BrowserError as e:
        print(f"bench-page: {e}")
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
