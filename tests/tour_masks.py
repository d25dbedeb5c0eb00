"""What of the tour's output changes from run to run, or with the host and
the rights of who runs it, and the masks that the tests put over exactly
that before they compare it with what is committed:

- the opening sentence on how the programs run (natively, or under an
  emulator named by its path);
- process and thread ids (duoline's and duolinev's child, rt_chardev's
  pid, and its threads in the stand-in's record);
- pipeps' ps rows: their pids, times and terminal, and whether ps found a
  row at all (ps may read the child's command line while the child is
  between ./pipeps and grep ./pipeps, when it holds neither);
- the rt_chardev scene, whose form depends on the right to real-time
  scheduling: it is compared with the expectation of the form that the
  user running the test has.

Everything else must match byte for byte."""

import os
import re
from pathlib import Path

EXPECTED = Path(__file__).resolve().parent / "expected"
TOUR = EXPECTED / "tour.txt"
RT_FORMS = {True: EXPECTED / "tour-rt_chardev.txt", False: EXPECTED / "tour-rt_chardev-unprivileged.txt"}
RULE = "═" * 20

_PIDS = re.compile(r"(CHILD PID : |pid:)\d+")
# The stand-in's record of rt_chardev's requests: the request and the
# calling thread are thread ids.
_TIDS = re.compile(r"^(    ioctl \d+ )\d+( \d+ )\d+$")


def scenes(out):
    """The tour's output cut at its headings: the opening words, then each
    scene from its rule on."""
    parts, current = [], []
    for line in out.split("\n"):
        if line.startswith(RULE) and current and current[-1] == "":
            parts.append(current[:-1])
            current = [""]
        current.append(line)
    parts.append(current)
    return parts


def _mask_scene(lines):
    title = lines[2] if len(lines) > 2 else ""
    out, in_ps = [], False
    for line in lines:
        if title.startswith("pipeps:"):
            if line.startswith("$ ./pipeps"):
                out += [line, "<ps rows>"]
                in_ps = True
                continue
            if in_ps:
                if not line.startswith("[exit status"):
                    continue
                in_ps = False
        line = _TIDS.sub(lambda m: m.group(1) + "<tid>" + m.group(2) + "<tid>", line)
        out.append(_PIDS.sub(lambda m: m.group(1) + "<pid>", line))
    return out


def mask(out):
    """The tour's output with the masks over it, and its rt_chardev scene
    apart (masked the same way): (tour, rt_chardev)."""
    parts = scenes(out)
    opening = parts[0]
    blank = opening.index("") if "" in opening else len(opening)
    parts[0] = ["<how the programs run>"] + opening[blank:]
    tour, rt = [], []
    for part in parts:
        masked = _mask_scene(part)
        if len(part) > 2 and part[2].startswith("rt_chardev:"):
            rt = masked
            tour += ["", "<rt_chardev>"]
        else:
            tour += masked
    return "\n".join(tour), "\n".join(rt)


def may_schedule_real_time():
    """True when this user may set SCHED_RR at priority 87 (asked of a
    child, which ends at once)."""
    pid = os.fork()
    if pid == 0:
        try:
            os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(87))
            os._exit(0)
        except OSError:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status) == 0
