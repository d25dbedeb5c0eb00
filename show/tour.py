"""The tour: each scene played on sample input, each program on a terminal
of its own, shown as the terminal showed it.

    tools/tour.sh [DIR]     DIR: the programs' directory (default build/i386/bin)

It ends with status 1 when a program could not be started at all or a
scene got stuck; a program that ends with another status as part of its
demonstration is shown with that status."""

import argparse
import os
import signal
import sys

from show import suite
from show.draw import layout
from show.play import room as rooms
from show.play.runner import Build, Refused
from show.scenes import SCENES
from show.play.stage import COLUMNS, Stage


# What the tour's opening words say of a mark that the transcripts use.
UNENDED = ("A % at the end of a row marks a last line that the program left without "
           "a line end, as shells such as zsh mark it.")


def _columns():
    """The width of the terminal the tour writes to; 80 for a file or a
    pipe."""
    try:
        return max(os.get_terminal_size(sys.stdout.fileno()).columns, 40) if sys.stdout.isatty() else COLUMNS
    except OSError:
        return COLUMNS


def main(argv):
    parser = argparse.ArgumentParser(
        prog=suite.command("tour"),
        description="Plays each scene of the suite on sample input, each program on a terminal of its "
                    "own, and shows each terminal as it showed the dialogue.")
    parser.add_argument("dir", nargs="?", metavar="DIR", default=str(suite.bin_dir("i386")),
                        help=f"the programs' directory (default: {suite.shown_bin_dir('i386')})")
    options = parser.parse_args(argv)
    try:
        build = Build(options.dir)
        build.check_startable()
        rooms.say_if_shared("tour")
    except Refused as e:
        suite.say("tour", str(e))
        return 1
    columns = _columns()
    print("\n".join(layout.words(build.how, columns)), flush=True)
    print("\n".join(layout.words(UNENDED, columns)[:-1]), flush=True)
    failed = []
    for scene in SCENES:
        stage = Stage(scene, build, columns=columns).play()
        print("\n".join(layout.scene(stage)), flush=True)
        failed += [p.program for p in stage.runs if p.failure]
        if stage.stuck:
            failed.append(f"{scene.name} (stuck)")
    if failed:
        print(f"tour: these could not be started or got stuck: {' '.join(sorted(set(failed)))}")
        return 1
    return 0


if __name__ == "__main__":
    # A broken pipe (the tour read through head) ends it quietly.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv[1:]))
