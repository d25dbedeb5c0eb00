"""The two programs of a pair as two terminals: a tmux session
"syslab-NAME" with terminal A (the program that starts first) and terminal
B, side by side from 80 columns up and one above the other in a narrower
terminal. Each pane shows the command it runs, then the program's live
dialogue; the program of B starts once A stands where the pair's scene
says (waiting for its user, holding the queue, listening, or ended). The
status line says what to type where. When both programs have ended the
panes stay readable; closing the session (or --stop) ends the programs
and removes what the pair left: the shared-memory object, the semaphore if
the pair made it, the queue.

    tools/pair.sh [--detach] [--bin DIR] NAME    NAME: guarded, plain, turn, queue or chat
    tools/pair.sh --stop NAME
    tools/pair.sh --help
    syslab-pair ...      the same, installed

From a terminal it attaches to the session (or switches to it inside
tmux); with --detach, or without a terminal, it only makes the session and
says how to attach and stop. DIR is the build whose programs run (default
build/i386/bin, the tour's). SYSLAB_TMUX, when set, names the tmux server
to use, for tests and scripts: a socket name (tmux -L) or a socket's path
(tmux -S)."""

import argparse
import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import termios
import textwrap
import time
from pathlib import Path

from show import suite
from show.play import names
from show.play import room as rooms
from show.play import procs
from show.play.runner import SCENE_PATH, Build, Refused
from show.scenes import BY_NAME, PAIRS, Run
from show.play.terminal import NotStarted, reset_signals


def _listed(words, last="or"):
    return ", ".join(words[:-1]) + f" {last} " + words[-1]


# The command as the learner calls it: tools/pair.sh, or syslab-pair installed.
PAIR = suite.command("pair")
USAGE = (f"usage: {PAIR} [--detach] [--shared] [--bin DIR] NAME | --stop NAME | --help\n"
         f"       NAME: {_listed(PAIRS)}")
HELP = USAGE + f"""

Opens the two programs of the pair NAME as two terminals, A and B, in the
tmux session syslab-NAME, and attaches to it when run from a terminal.
The status line says what to type where; Ctrl-b o moves to the other pane.
The pair runs in a room of its own (tools/room.sh) where rooms work: its
"{names.SHM_OBJECT}", "{names.SEMAPHORE}" and port {names.PORT} are nobody else's.

  --detach     only make the session, then say how to attach to it and how
               to stop it (the same without a terminal)
  --shared     run on the machine's shared names instead of a room (as
               chat_server must for a chat_client on another machine)
  --bin DIR    run the programs of the build in DIR
               (default: {suite.shown_bin_dir("i386")}, the tour's)
  --stop NAME  close the session syslab-NAME: end its programs that still
               run, remove what the pair left (the shared-memory object,
               the semaphore if the pair made it, the message queue; in a
               room, they go with the room), and say what it ended and
               what it removed
  --help       show this text

SYSLAB_TMUX, when set, names the tmux server to use: a socket name
(tmux -L) or, with a slash, a socket's path (tmux -S)."""
SIDE_BY_SIDE = 80     # the narrowest terminal that shows the panes side by side
TIMEOUT = 5.0
# The words of a hint that stay together on the status line's last row.
OTHER_PANE = "Ctrl-b o: other pane"
STATUS_ROWS = 5       # the most rows that tmux gives its status line


def say(text):
    suite.say("pair", text)


def tmux_words():
    """tmux, on the server SYSLAB_TMUX names: a socket name (tmux -L) or,
    with a slash, its path (-S)."""
    server = os.environ.get("SYSLAB_TMUX", "")
    if not server:
        return ["tmux"]
    return ["tmux", "-S" if "/" in server else "-L", server]


def tmux(*args, check=False):
    return subprocess.run(tmux_words() + list(args), capture_output=True, text=True, check=check)


def status_rows(hint, columns):
    """The rows of the status line that show the whole hint in a client of
    that many columns: each with a blank in front, broken between words,
    "Ctrl-b o: other pane" whole. tmux cuts a row at the client's edge, and
    a hint is longer than 80 columns, so one row would lose its end."""
    glued = hint.replace(OTHER_PANE, OTHER_PANE.replace(" ", "\0"))
    rows = textwrap.wrap(glued, max(columns - 1, len(OTHER_PANE)), break_long_words=False, break_on_hyphens=False)
    return [" " + row.replace("\0", " ") for row in rows[:STATUS_ROWS]] or [""]


def runs_of(name):
    """The steps that start the programs of terminals A and B: the first
    of each side, the one its user talks to."""
    runs = [s for s in BY_NAME[name].steps if isinstance(s, Run)]
    return next(r for r in runs if r.side == "A"), next(r for r in runs if r.side == "B")


def launch(step, build):
    """How a pane starts a step's program: its command line (through the
    build, so behind the i386 runner where there is one), its directory
    and its environment. A pane runs it as a user at a shell would, from
    the build's programs as ./NAME, so the pair's own directory is that
    one ({scene} in the step's environment)."""
    place = str(build.bin)
    env = {k: v.replace("{scene}", place) for k, v in step.env}
    argv = build.argv(step.program, step.args, env, shown=step.shown or f"./{step.program}")
    program_env = dict(os.environ, PATH=SCENE_PATH)
    program_env.pop("CHAT_HOST", None)   # the pair's chat stays on this host
    program_env.pop("SUITE_I386_RUNNER", None)   # the pane's, not the program's
    if not build.runner:
        program_env.update(env)
    return argv, place, program_env


def _programs(pane, tty):
    """The processes that run for a pane: below its process (a program it
    started itself), or on its terminal (one that a room's keeper started
    there)."""
    found = procs.tree(pane)[1:] + [p for p in procs.on_terminal(tty) if p != pane]
    return [p for p in dict.fromkeys(found) if procs.alive(p)]


def _pane_of(name, side):
    """The process of the pair's other pane, and its terminal: a child of
    the same tmux server, running this script for that side."""
    parent = os.getppid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
            args = Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
            tty = os.readlink(f"/proc/{entry}/fd/0")
        except OSError:
            continue
        ppid = int(stat[stat.rfind(")") + 2:].split()[1])
        if ppid == parent and b"--pane" in args:
            at = args.index(b"--pane")
            if args[at + 1:at + 3] == [name.encode(), side.encode()]:
                return int(entry), tty
    return None


def _end(child):
    """Ends a program (SIGTERM: queue_host then removes its queue), waiting
    for it a moment before SIGKILL. child: its pid (this process's child),
    or the room's Child."""
    if not isinstance(child, int):
        child.signal(signal.SIGTERM, group=False)
        if not child.wait(TIMEOUT):
            child.signal(signal.SIGKILL, group=False)
            child.wait(TIMEOUT)
        return
    try:
        os.kill(child, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        try:
            if os.waitpid(child, os.WNOHANG)[0] == child:
                return
        except ChildProcessError:
            return
        time.sleep(0.01)
    os.kill(child, signal.SIGKILL)
    try:
        os.waitpid(child, 0)
    except ChildProcessError:
        pass


def _option(name, option):
    """A session option that the other pane sets, once it has."""
    value = ""
    while not value:
        value = subprocess.run(["tmux", "show-options", "-v", "-t", f"syslab-{name}", option],
                               capture_output=True, text=True).stdout.strip()
        if not value:
            time.sleep(0.02)
    return value


def _let_go_of_terminal():
    """A room's keeper starts the pane's program in a session of its own,
    whose controlling terminal the pane's becomes: this process, the
    terminal's session leader, gives it up first. The SIGHUP that a
    session leader's letting go sends its own foreground group is ignored
    meanwhile (not blocked: a blocked signal would wait for its handler);
    once the program has the terminal, the pane's closing shows
    here as the terminal's hang-up (_hung_up), no longer as SIGHUP."""
    previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        fcntl.ioctl(0, termios.TIOCNOTTY)
    except OSError:
        pass
    signal.signal(signal.SIGHUP, previous)


def _until_end_or_hang_up(room=None, child=None):
    """Waits for the room's Child to end (with a room), or else for ever,
    and returns; or calls the closing once the pane's terminal hangs up."""
    poller = select.poll()
    poller.register(0, 0)   # POLLHUP and POLLERR only
    if room is not None:
        poller.register(room.fileno(), select.POLLIN)
    while child is None or child.running():
        for fd, events in poller.poll():
            if fd == 0 and events & (select.POLLHUP | select.POLLERR):
                return True
    return False


def pane(name, side, bin_dir, before, in_room):
    """One pane's process: starts the side's program once its time has
    come, shows its exit status, and on closing ends it and removes what
    the pair left. before: what of the names was there when the pair
    opened. in_room: the pair's programs run in a room of their own, which
    pane A holds open for as long as it lives (its end ends the room and
    every process in it); its keeper starts each pane's program on the
    pane's terminal, pane B's through the address that pane A names in the
    session's option @syslab_keeper."""
    a, b = runs_of(name)
    step = a if side == "A" else b
    uses = BY_NAME[name].uses
    other = "B" if side == "A" else "A"
    child = None     # the program: this process's child, or the room's Child
    room = None
    where = names.HOST

    def closing(*_):
        # The pane or the session closes (SIGHUP, or the terminal's hang-up),
        # at any moment: its program ends, and the last pane to close
        # removes what the pair left (a room's names go with the room). A
        # closing with B waits a moment for B's program to end too.
        if child is not None:
            _end(child)
        partner = _pane_of(name, other)
        if side == "A" and partner is not None and where.shared:
            deadline = time.monotonic() + TIMEOUT
            while _programs(*partner) and time.monotonic() < deadline:
                time.sleep(0.01)
            if not _programs(*partner):
                names.clean(uses, before, where)
        elif partner is None:
            names.clean(uses, before, where)
        os._exit(0)

    signal.signal(signal.SIGHUP, closing)
    signal.signal(signal.SIGTERM, closing)
    closers = {signal.SIGHUP, signal.SIGTERM}
    # Ctrl-C typed in the pane is for the program, not for this process.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if in_room:
        if side == "A":
            room = rooms.Room(apart=True, joinable=True)
            subprocess.run(["tmux", "set-option", "-t", f"syslab-{name}", "@syslab_keeper", room.address, ";",
                            "set-option", "-t", f"syslab-{name}", "@syslab_room", room.pid], capture_output=True)
        elif _option(name, "@syslab_room") != "-":
            room = rooms.Room.join(_option(name, "@syslab_keeper"))
        if room is not None and room.private:
            where = names.room(room.pid)
        else:
            room = None   # the shared names: the pane starts its program itself
    if side == "B":
        _wait_for_a(name, step.when, where)
    argv, cwd, env = launch(step, Build(bin_dir))
    print("$ " + " ".join(argv), flush=True)
    if room is not None:
        _let_go_of_terminal()
    # A pane that closes while the program starts still ends it: the
    # closing waits until the program is known.
    signal.pthread_sigmask(signal.SIG_BLOCK, closers)
    if room is not None:
        try:
            child = room.spawn(argv, env=env, cwd=cwd, terminal=0)
        except NotStarted as e:
            print(f"{argv[0]}: {e}", file=sys.stderr, flush=True)
        pid = child.pid if child is not None else None
    else:
        pid = os.fork()
        if pid == 0:
            # The program finds the signals as under a shell, as in the tour.
            reset_signals()
            try:
                os.chdir(cwd)
                os.execvpe(argv[0], argv, env)
            except OSError as e:
                print(f"{argv[0]}: {e.strerror}", file=sys.stderr, flush=True)
            os._exit(127)
        child = pid
    signal.pthread_sigmask(signal.SIG_UNBLOCK, closers)
    if side == "A":
        subprocess.run(["tmux", "set-option", "-t", f"syslab-{name}", "@syslab_a_pid", str(pid or 0)],
                       capture_output=True)
    if room is None:
        _, status = os.waitpid(pid, 0)
    elif child is None:
        status = 127 << 8   # as a shell gives a command it could not start
    else:
        if _until_end_or_hang_up(room, child):
            closing()
        status = child.status
    code = 128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)
    child = None
    # Ended by a signal (Ctrl-C), it may have been in the middle of a line:
    # a shell starts a new one, and so does this.
    print(("\n" if code > 128 else "") + f"[exit status {code}]", flush=True)
    _until_end_or_hang_up()
    closing()


def _wait_for_a(name, when, where):
    """Terminal B starts once A stands where the scene says, or has ended
    (then B shows what A left, or what it makes of nothing there). A's pane
    names its program in the session's option @syslab_a_pid."""
    session = f"syslab-{name}"
    program = ""
    while not program.isdigit():
        time.sleep(0.02)
        program = subprocess.run(["tmux", "show-options", "-v", "-t", session, "@syslab_a_pid"],
                                 capture_output=True, text=True).stdout.strip()
    program = int(program)
    while procs.alive(program):
        # "ended": only A's end will do.
        if all(state != "ended" and names.stands(state, program, where) for state, *_ in when):
            return
        time.sleep(0.02)


# ---- the session

def stop(name):
    """Closes the pair's session and says what that ended and removed."""
    session = f"syslab-{name}"
    a, b = runs_of(name)
    panes = {}
    for line in tmux("list-panes", "-s", "-t", f"={session}", "-F",
                     "#{pane_index} #{pane_pid} #{pane_tty}").stdout.splitlines():
        index, pid, tty = line.split()
        panes["A" if index == "0" else "B"] = (int(pid), tty)
    # What runs and what is there, taken before the panes close.
    programs = {side: _programs(*pane) for side, pane in panes.items()}
    running = [f"{step.program} (terminal {side})" for side, step in (("A", a), ("B", b))
               if programs.get(side)]
    room = tmux("show-options", "-v", "-t", session, "@syslab_room").stdout.strip()
    where = names.room(room) if room not in ("", "-") else names.HOST
    there = names.taken(where).words()
    opened = names.Taken.decode(tmux("show-options", "-v", "-t", session, "@syslab_before").stdout.strip())
    processes = [p for side, (pid, _) in panes.items() for p in [pid] + programs[side]]
    if tmux("kill-session", "-t", f"={session}").returncode != 0:
        say(f"no session {session}")
        return 1
    # The panes end their programs and clean up as they close; this waits
    # for them, and makes sure of it, before returning.
    deadline = time.monotonic() + 2 * TIMEOUT + 1
    while any(procs.alive(p) for p in processes) and time.monotonic() < deadline:
        time.sleep(0.01)
    names.clean(BY_NAME[name].uses, opened, where)
    # A room's names went with it.
    left = names.taken().words() if where.shared else []
    removed = [w for w in there if w not in left]
    print(f"pair: session {session} is closed")
    print(f"  ended:   {', '.join(running) or 'nothing, its programs had ended'}")
    print(f"  removed: {', '.join(removed) or 'nothing, the pair left nothing'}")
    return 0


def _terminal_width(inside):
    if inside:
        out = subprocess.run(["tmux", "display-message", "-p", "#{client_width}"], capture_output=True, text=True)
        return int(out.stdout.strip() or 0)
    try:
        with open("/dev/tty") as tty:
            return os.get_terminal_size(tty.fileno()).columns
    except OSError:
        return 0


def start(name, detach, bin_dir, shared=False):
    session = f"syslab-{name}"
    if shutil.which("tmux") is None:
        say("tmux is not installed: run tools/setup.sh as root (Debian package tmux)")
        return 1
    try:
        build = Build(bin_dir)
        build.check_startable()
    except Refused as e:
        say(str(e))
        return 1
    if tmux("has-session", "-t", f"={session}").returncode == 0:
        say(f"{session} is open already: attach with {' '.join(tmux_words())} attach -t {session}, "
            f"or end it with {PAIR} --stop {name}")
        return 1
    scene = BY_NAME[name]
    # In a room of its own, the pair meets nobody else's names.
    in_room = not shared and rooms.here().ok
    if not shared:
        rooms.say_if_shared("pair")
    for other in PAIRS if not in_room else ():
        # Another open pair on the shared names that uses one of this one's
        # would meet it.
        common = [use for use in BY_NAME[other].uses if use in scene.uses]
        if other != name and common and tmux("has-session", "-t", f"=syslab-{other}").returncode == 0 and \
                tmux("show-options", "-v", "-t", f"syslab-{other}", "@syslab_room").stdout.strip() in ("", "-"):
            say(f"syslab-{other} is open and uses {names.spelled(common[0])} too: "
                f"end it first with {PAIR} --stop {other}")
            return 1
    busy = names.busy(scene.uses) if not in_room else ""
    if busy:
        say(f"{busy}: end it first")
        return 1
    attach = not detach and sys.stdout.isatty()
    inside = bool(os.environ.get("TMUX")) and not os.environ.get("SYSLAB_TMUX")
    width = _terminal_width(inside) if attach else 2 * SIDE_BY_SIDE
    before = names.taken() if not in_room else names.Taken()
    a, b = (step.program for step in runs_of(name))

    def pane_command(side):
        # The words of the command, which tmux runs without a shell: the
        # pane's process is this script's, not a shell's that would die at
        # the first SIGHUP while the script still cleans up, and an
        # account whose login shell is nologin opens a pair all the same.
        # The pane's build runs its programs behind the same runner as
        # this one's, whatever the tmux server's environment says.
        runner = ["env", f"SUITE_I386_RUNNER={' '.join(build.runner)}"] if build.i386 else []
        return runner + [str(suite.TOP / "tools" / "show.sh"), "pair", "--pane", name, side,
                         str(build.bin), before.encode(), "room" if in_room else "shared"]

    size = ["-x", str(max(width, 20)), "-y", "40"] if width else []
    # The hint fits a client of 80 columns, or the narrower terminal that
    # attaches now. tmux reads #[...] and #{...} in a status row: # is
    # written ##.
    status = status_rows(scene.hint, min(width, SIDE_BY_SIDE) if width else SIDE_BY_SIDE)
    status_options = ["set-option", "-t", session, "status", "on" if len(status) == 1 else str(len(status)), ";"]
    for k, row in enumerate(status):
        status_options += ["set-option", "-t", session, f"status-format[{k}]", row.replace("#", "##"), ";"]
    created = tmux("new-session", "-d", "-P", "-F", "#{pane_id}", "-s", session, *size, *pane_command("A"))
    if created.returncode != 0:
        say(created.stderr.strip() or "tmux could not make the session")
        return 1
    pane_a = created.stdout.strip()
    split = "-h" if width >= SIDE_BY_SIDE else "-v"
    tmux("split-window", split, "-t", pane_a, *pane_command("B"))
    layout = f"if -F '#{{e|<:#{{client_width}},{SIDE_BY_SIDE}}}' 'select-layout even-vertical' 'select-layout even-horizontal'"
    tmux("set-option", "-t", session, "@syslab_before", before.encode(), ";",
         *status_options,
         "set-option", "-w", "-t", session, "pane-border-status", "top", ";",
         "set-option", "-w", "-t", session, "pane-border-format",
         f" #{{?#{{==:#{{pane_id}},{pane_a}}},terminal A: {a},terminal B: {b}}} ", ";",
         "set-hook", "-t", session, "client-attached", layout, ";",
         "set-hook", "-t", session, "client-resized", layout, ";",
         "select-pane", "-t", pane_a)
    if not attach:
        words = " ".join(tmux_words())
        print(f"pair: session {session} is open")
        print(f"  attach: {words} attach -t {session}")
        print(f"  stop:   {PAIR} --stop {name}")
        return 0
    if inside:
        return subprocess.run(["tmux", "switch-client", "-t", session]).returncode
    env = dict(os.environ, TMUX="")
    return subprocess.run(tmux_words() + ["attach-session", "-t", session], env=env).returncode


class _Parser(argparse.ArgumentParser):
    """Options in any order; a call it cannot read gets the usage lines."""

    def error(self, message):
        print(USAGE, file=sys.stderr)
        sys.exit(2)


def _parser():
    parser = _Parser(prog=PAIR, add_help=False, allow_abbrev=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("--detach", action="store_true")
    parser.add_argument("--stop", action="store_true")
    parser.add_argument("--shared", action="store_true")
    parser.add_argument("--bin", metavar="DIR")
    parser.add_argument("names", nargs="*")
    return parser


def main(argv):
    if argv[:1] == ["--pane"] and len(argv) == 6:
        pane(argv[1], argv[2], argv[3], names.Taken.decode(argv[4]), argv[5] == "room")
        return 0
    options = _parser().parse_intermixed_args(argv)
    if options.help:
        print(HELP)
        return 0
    given = options.names
    if len(given) != 1 or (options.stop and (options.detach or options.bin is not None or options.shared)):
        print(USAGE, file=sys.stderr)
        return 2
    if given[0] not in PAIRS:
        say(f'no pair "{given[0]}": the pairs are {_listed(PAIRS, "and")}')
        print(USAGE, file=sys.stderr)
        return 2
    if options.stop:
        return stop(given[0])
    return start(given[0], options.detach, options.bin or str(suite.bin_dir("i386")), options.shared)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
