"""The trace: the tour's scenes once more, each program under a tracer of
system calls. After each scene's dialogue it shows, for each run, the
calls of the facility its program demonstrates, in order, each with the
line of the suite's source that made it and the C library function that
the line called. It writes what it shows to build/trace/SCENE.txt and the
records of every call to build/trace/SCENE.json, and a page with each
scene as a sequence diagram, build/trace/index.html (show/draw/page.py).
(From an installed copy, or a checkout the user cannot write to, build/ is
the user's own place: show/suite.py work_dir.)

    tools/trace.sh [--bin DIR] [--calls-only] [--out DIR] [--shot SCENE] [PROGRAM...]
    syslab-trace ...     the same, installed

DIR is a build's bin/ (default build/x86_64/bin). Without PROGRAM every
scene is traced; a program named brings its scene, and so its partner.
--shot SCENE takes the picture of that scene's diagram, doc/trace-SCENE.png.
How the calls are recorded: show/record/tracer.py.
"""

import argparse
import json
import signal
import sys
import textwrap
from pathlib import Path

from show import programs, suite
from show.draw import layout, page
from show.draw.text import scene_lines
from show.play import room as rooms
from show.play.runner import Build, Refused
from show.play.stage import Stage
from show.record import sites
from show.record.tracer import Stop, Tracer, choose_mode
from show.scenes import BY_NAME, scenes_of

def parse(argv):
    p = argparse.ArgumentParser(
        prog=suite.command("trace"),
        description="The tour's scenes once more, each program under a tracer of system calls: each "
                    "scene's calls beside the source lines that made them, and a page of sequence diagrams.")
    p.add_argument("--bin", metavar="DIR", default=str(suite.bin_dir("x86_64")),
                   help=f"a build's bin/ (default: {suite.shown_bin_dir('x86_64')})")
    p.add_argument("--calls-only", action="store_true", help="the calls without their stacks and source lines")
    out = suite.work_dir() / "trace"
    p.add_argument("--out", metavar="DIR", default=str(out),
                   help=f"where the texts, the records and the page go (default: {suite.shown(out)})")
    p.add_argument("--shot", metavar="SCENE", help="take the picture of that scene's diagram, "
                   f"{suite.shown(suite.pictures_dir() / 'trace-SCENE.png')}")
    p.add_argument("programs", nargs="*", metavar="PROGRAM",
                   help="trace the scenes of these programs only (a pair's partner comes along)")
    o = p.parse_intermixed_args(argv)
    return {"bin": o.bin, "calls_only": o.calls_only, "out": o.out, "shot": o.shot, "programs": o.programs}


def main(argv):
    options = parse(argv)
    for p in options["programs"]:
        if p not in programs.NAMES:
            suite.say("trace", f"{p} is not a program of the suite; they are: {' '.join(programs.NAMES)}")
            return 2
    if options["shot"] is not None and options["shot"] not in BY_NAME:
        suite.say("trace", f"{options['shot']} is not a scene; they are: {' '.join(BY_NAME)}")
        return 2
    try:
        build = Build(options["bin"])
        mode, why = choose_mode(build, options["calls_only"])
        build.check_startable()
        rooms.say_if_shared("trace")
        chosen = scenes_of(options["programs"])
        tracer = Tracer(build, mode)
    except (Refused, Stop, sites.NoSources) as e:
        suite.say("trace", str(e))
        return 1
    out = Path(options["out"])
    try:
        out.mkdir(parents=True, exist_ok=True)
    except OSError as e:
        tracer.close()
        sites.close()
        suite.say("trace", f"cannot write to {out}: {e.strerror} (--out DIR chooses another place)")
        return 1
    for old in list(out.glob("*.txt")) + list(out.glob("*.json")):
        old.unlink()
    if mode == "stacks":
        how = ("Each program runs under strace -f -k; each call is shown with the line of the suite's source "
               "that made it and the C library function that line called.")
    elif mode == "calls":
        how = why
    else:
        how = (f"Each runs with {Path(build.runner[0]).name}'s own log of system calls (-d strace), which has no "
               "stacks: no source lines; the calls of each thread in order, one thread after another.")
    print("\n".join(layout.words("The trace: the tour's scenes and the system calls of each program's facility. "
                                  + build.how + " " + how)[:-1]))
    sys.stdout.flush()
    status, empty, traced = 0, [], []
    try:
        for scene in chosen:
            stage = Stage(scene, build, tracer).play()
            recording = stage.recording
            lines = scene_lines(stage, recording)
            print("\n".join(lines), flush=True)
            (out / f"{scene.name}.txt").write_text("\n".join(lines) + "\n")
            traced.append(recording)
            # Its records as JSON: the one place where they leave their types.
            (out / f"{scene.name}.json").write_text(json.dumps(recording.to_json(), indent=1) + "\n")
            if recording.stuck or any(run.failure for run in recording.runs):
                status = 1
            for run in recording.runs:
                if not run.failure and not run.unlogged and not recording.shown(run.number):
                    empty.append(run.program)
    finally:
        tracer.close()
    named = set(options["programs"]) or set(programs.NAMES)
    missing = sorted(set(empty) & named)
    if missing:
        suite.say("trace", f"no call was recorded for {' '.join(missing)}")
        status = 1
    print("\n".join(textwrap.wrap(f"The trace of each scene: {out}/SCENE.txt, its records SCENE.json.",
                                   layout.COLUMNS, break_long_words=False, break_on_hyphens=False)))
    return page.publish(out, traced, options["shot"]) or status


if __name__ == "__main__":
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv[1:]))
