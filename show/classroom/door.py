"""The door a class signs in through: Debian's JupyterHub, run as root,
signs in the members of a Unix group with their passwords (PAM) and
starts each one's own server as that student (the installed live server
in hub mode, by default).

    tools/class.sh [--group NAME] [--admin USER]... [--listen ADDR] [--port N]
                   [--cert FILE --key FILE] [--state DIR] [--single-user CMD]
                   [--quit-after MINUTES]

It prints one line with the address to open, after one that says what
holds each student's server to its limits (show/classroom/limits.py). The hub's database, cookie
secret and proxy token stay in the state directory, which only root may
read, with the hub's log. Ctrl-C (or SIGTERM, SIGHUP) ends the hub, which
ends the proxy and every student's server; what any of them left running
is ended after them: this process is the subreaper of all it started, so
that every orphan comes back to it."""

import argparse
import ctypes
import grp
import ipaddress
import json
import os
import pwd
import secrets
import select
import shlex
import shutil
import signal
import socket
import sys
import time
from pathlib import Path

from show import suite
from show.classroom import limits

HERE = Path(__file__).resolve().parent
CONFIG = HERE / "jupyterhub_config.py"
STATE = "/var/lib/syslab-class"
GROUP = "syslab"
PORT = 8000
# What make install puts in place (PREFIX /usr/local).
SINGLE_USER = "/usr/local/bin/syslab-live --hub"
# How long a student's server may have no page open before it ends
# (the live server's --quit-after; the hub starts it again at the next visit).
QUIT_AFTER = 10
# The hub's line once the proxy and the hub answer.
READY = b"JupyterHub is now running at "
# How long the hub may take to end its servers and its proxy (it gives each
# server 10 s after SIGINT, then 5 after SIGTERM, at once), and how long
# what is left may take after SIGTERM.
HUB_END = 60.0
LEFT_END = 5.0

PR_SET_CHILD_SUBREAPER = 36
PR_SET_PDEATHSIG = 1


def say(text):
    suite.say("class", text)


def parse(argv):
    p = argparse.ArgumentParser(
        prog="tools/class.sh",
        description="A class on one server: JupyterHub signs each member of a Unix group in with their "
        "password and starts their own server as them. Run it as root.",
        epilog="Students are the supplementary members of the group (useradd -G GROUP NAME, or "
        "usermod -aG GROUP NAME): the hub reads the group's member list, and checks it before it looks "
        "at the admins, so an admin must be a member too. Ctrl-C ends the hub, the proxy and every "
        "student's server.")
    p.add_argument("--group", default=GROUP, help=f"the students' group (default {GROUP})")
    p.add_argument("--admin", action="append", default=[], metavar="USER",
                   help="an admin of the hub (repeat for more); a member of the group too")
    p.add_argument("--listen", default="127.0.0.1", metavar="ADDR", help="the address to listen on "
                   "(default 127.0.0.1; beyond the loopback, give --cert and --key)")
    p.add_argument("--port", type=int, default=PORT, help=f"the port to listen on (default {PORT})")
    p.add_argument("--cert", metavar="FILE", help="TLS: the certificate (chain), in PEM")
    p.add_argument("--key", metavar="FILE", help="TLS: its private key, in PEM")
    p.add_argument("--state", default=STATE, metavar="DIR",
                   help=f"the hub's database, secrets and log, readable by root alone (default {STATE})")
    p.add_argument("--single-user", default=SINGLE_USER, metavar="CMD",
                   help=f"each student's server, started as the student (default: {SINGLE_USER})")
    p.add_argument("--quit-after", type=minutes, default=QUIT_AFTER, metavar="MINUTES",
                   help="a student's server with no page open for this long ends, and starts again at the "
                        f"student's next visit (default {QUIT_AFTER}; given to it as --quit-after MINUTES)")
    return p.parse_args(argv)


def minutes(text):
    """--quit-after's value: a number of minutes above 0 (a fraction too)."""
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not 0 < value < 1e6:
        raise argparse.ArgumentTypeError(f"not a number of minutes above 0: {text!r}")
    return value


def refusal(options):
    """Why the hub cannot start as asked (one line), or None."""
    if os.geteuid() != 0:
        return (f"refusing to run as {pwd.getpwuid(os.geteuid()).pw_name}: the hub starts each student's "
                "server as that student, which only root may do (run it as root: sudo make class)")
    if shutil.which("jupyterhub") is None or shutil.which("configurable-http-proxy") is None:
        return "JupyterHub is not installed: run tools/setup.sh class as root"
    try:
        members = grp.getgrnam(options.group).gr_mem
    except KeyError:
        return (f"there is no group {options.group}: make it (groupadd {options.group}) and add each student "
                f"(usermod -aG {options.group} NAME), or name another with --group")
    for admin in options.admin:
        try:
            pwd.getpwnam(admin)
        except KeyError:
            return f"there is no user {admin} to make an admin"
        if admin not in members:
            return (f"the admin {admin} is not a member of the group {options.group}: the hub lets in no one "
                    f"else, admins neither (usermod -aG {options.group} {admin})")
    if bool(options.cert) != bool(options.key):
        return "TLS needs both --cert FILE and --key FILE"
    for path in filter(None, (options.cert, options.key)):
        if not os.access(path, os.R_OK) or not os.path.isfile(path):
            return f"cannot read {path}"
    if not 0 < options.port < 65536:
        return f"not a port: {options.port}"
    # The proxy goes on without its public port when another process holds
    # it, and the hub, reaching that process there, would take the proxy
    # for ready.
    taken = cannot_listen(options.listen, options.port)
    if taken:
        return f"cannot listen on {options.listen}:{options.port}: {taken}"
    try:
        argv = shlex.split(options.single_user)
    except ValueError as e:
        return f"--single-user: {e}"
    program = shutil.which(argv[0]) if argv else None
    if program is None or not os.path.isabs(program):
        return (f"the students' server {argv[0] if argv else '(none)'} is not installed "
                "(make install puts syslab-live in PREFIX/bin): install it, or name another with --single-user")
    return None


def loopback(address):
    """True for an address of the loopback (127.0.0.0/8, ::1, localhost)."""
    if address == "localhost":
        return True
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


def cannot_listen(address, port):
    """Why nothing can listen on address:port now (the system's words),
    or None."""
    try:
        family = socket.getaddrinfo(address, port, type=socket.SOCK_STREAM)[0][0]
        with socket.socket(family) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, port))
    except OSError as e:
        return e.strerror or str(e)
    return None


def free_port():
    """A port of the loopback that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def prepare_state(options, plan):
    """The state directory, root's alone, with the proxy's token and the
    settings that the hub's configuration reads (plan: what holds each
    student's server); the settings' path."""
    state = Path(options.state).resolve()
    state.mkdir(mode=0o700, parents=True, exist_ok=True)
    info = state.stat()
    if info.st_uid != 0:
        raise SystemExit(f"class: {state} belongs to uid {info.st_uid}, not root: name another with --state")
    os.chmod(state, 0o700)
    token = state / "proxy_token"
    if not token.exists():
        fd = os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(secrets.token_hex(32) + "\n")
    argv = shlex.split(options.single_user)
    scheme = "https" if options.cert else "http"
    host = f"[{options.listen}]" if ":" in options.listen else options.listen
    settings = {
        "state": str(state), "group": options.group, "admins": sorted(set(options.admin)),
        "public_url": f"{scheme}://{host}:{options.port}/",
        "cert": os.path.abspath(options.cert) if options.cert else "",
        "key": os.path.abspath(options.key) if options.key else "",
        "hub_port": free_port(), "proxy_api_port": free_port(),
        # The command's program by its full path: the hub looks for it in
        # the student's PATH, not root's.
        "single_user": [shutil.which(argv[0]), *argv[1:]],
        "quit_after": options.quit_after,
        "limits": plan.to_json(),
    }
    path = state / "settings.json"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(settings, f, indent=1)
    return path, settings


def _libc():
    return ctypes.CDLL(None, use_errno=True)


class Supervisor:
    """Runs the hub, copies what its tree says to the log, and on a signal
    ends the hub and then whatever of its tree is left."""

    def __init__(self, state, settings_path, log):
        self.state = state
        self.log = log
        self.stopping = False
        self.hub_status = None
        # Every orphan of the hub's tree comes back to this process.
        _libc().prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.wake_r, self.wake_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        signal.set_wakeup_fd(self.wake_w)
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self._stop_signal)
        signal.signal(signal.SIGCHLD, lambda *_: None)
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": os.environ.get("LANG", "C.UTF-8"),
               # A Node that is not Debian's finds the proxy's modules there.
               "NODE_PATH": "/usr/share/nodejs", "SYSLAB_CLASS_SETTINGS": str(settings_path)}
        self.out, out_w = os.pipe2(os.O_CLOEXEC)
        self.hub = self._spawn([shutil.which("jupyterhub"), "-f", str(CONFIG)], env, out_w)
        os.close(out_w)

    def _spawn(self, argv, env, out_w):
        """The hub, in a session of its own (the terminal's Ctrl-C is this
        process's to act on), its output to out_w, ended by SIGTERM if this
        process dies."""
        pid = os.fork()
        if pid:
            return pid
        try:
            os.setsid()
            _libc().prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGCHLD):
                signal.signal(sig, signal.SIG_DFL)
            null = os.open("/dev/null", os.O_RDONLY)
            os.dup2(null, 0)
            os.dup2(out_w, 1)
            os.dup2(out_w, 2)
            os.chdir(self.state)
            os.execve(argv[0], argv, env)
        finally:
            os._exit(127)

    def _stop_signal(self, *_):
        self.stopping = True

    def _reap(self):
        """Reaps every child that ended; notes the hub's status."""
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid == self.hub:
                self.hub_status = os.waitstatus_to_exitcode(status)

    def _pump(self, timeout):
        """Waits up to timeout (None: no limit) for the tree's output or a
        signal; copies the output to the log, reaps; gives what was read."""
        ready = select.select([self.wake_r] + ([self.out] if self.out is not None else []), [], [], timeout)[0]
        if self.wake_r in ready:
            try:
                while os.read(self.wake_r, 256):
                    pass
            except BlockingIOError:
                pass
        data = b""
        if self.out is not None and self.out in ready:
            data = os.read(self.out, 65536)
            if data:
                self.log.write(data)
                self.log.flush()
            else:
                # No process holds the output's pipe any more.
                os.close(self.out)
                self.out = None
        self._reap()
        return data

    def run(self, announce):
        """Runs until a signal or the hub's end, and ends everything;
        announce() once the hub answers. 0 when a signal ended it, else
        the hub's status."""
        seen = b""
        while not self.stopping and self.hub_status is None:
            data = self._pump(None)
            if seen is not None:
                seen = (seen + data)[-4096:]
                if READY in seen:
                    seen = None
                    announce()
        by_signal = self.stopping
        self.end()
        return 0 if by_signal else (self.hub_status or 1)

    def _children(self):
        """The processes (not zombies) whose parent is this one."""
        me = str(os.getpid())
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            # The fields after the command's name (in parentheses): state, ppid, ...
            fields = stat[stat.rindex(")") + 2:].split()
            if fields[1] == me and fields[0] != "Z":
                found.append(int(entry))
        return found

    def _wait_gone(self, pids, seconds):
        """Waits up to seconds for the processes to end (reaping them);
        True once none is left."""
        deadline = time.monotonic() + seconds
        while True:
            self._reap()
            left = set(pids) & set(self._children())
            if not left:
                return True
            if time.monotonic() >= deadline:
                return False
            # A child's end wakes this (SIGCHLD).
            self._pump(max(0.0, deadline - time.monotonic()))

    def _signal(self, pids, sig):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass

    def end(self):
        """Ends the hub (it ends the proxy and the servers), then whatever
        of its tree is left, until no process of it is."""
        if self.hub_status is None:
            self._signal([self.hub], signal.SIGTERM)
            if not self._wait_gone([self.hub], HUB_END):
                say(f"the hub did not end within {HUB_END:g} s: killed")
                self._signal([self.hub], signal.SIGKILL)
                self._wait_gone([self.hub], LEFT_END)
        # Whatever is left of the tree has come back to this process.
        while True:
            left = self._children()
            if not left:
                break
            self._signal(left, signal.SIGTERM)
            if not self._wait_gone(left, LEFT_END):
                self._signal(left, signal.SIGKILL)
                self._wait_gone(left, LEFT_END)
        # The proxy is gone: its pid file would name some other process at
        # the next start, which the hub would then kill.
        try:
            os.remove(os.path.join(self.state, "jupyterhub-proxy.pid"))
        except FileNotFoundError:
            pass
        while self.out is not None:
            self._pump(0)
            if self.out is not None and not select.select([self.out], [], [], 0)[0]:
                break


def main(argv):
    options = parse(argv)
    why = refusal(options)
    if why:
        say(why)
        return 2
    if not loopback(options.listen) and not options.cert:
        say(f"warning: listening on {options.listen} without TLS: the students' passwords cross the "
            "network as they are typed (give --cert FILE --key FILE)")
    plan = limits.plan()
    say(plan.said())
    settings_path, settings = prepare_state(options, plan)
    state = settings["state"]
    # The log of this start, and the one before it.
    log_path = Path(state) / "hub.log"
    if log_path.exists():
        log_path.replace(log_path.with_suffix(".log.1"))
    with open(log_path, "wb") as log:
        os.chmod(log_path, 0o600)
        supervisor = Supervisor(state, settings_path, log)

        def announce():
            url = settings["public_url"]
            if options.listen in ("0.0.0.0", "::"):
                url = url.replace(f"//{'[::]' if options.listen == '::' else options.listen}:",
                                  f"//{socket.getfqdn()}:")
            print(f"class: open {url} (members of the group {options.group} sign in; the hub's log: {log_path})",
                  flush=True)

        status = supervisor.run(announce)
    plan.remove_all()
    if status != 0:
        say(f"the hub ended with status {status}; the end of its log:")
        lines = log_path.read_text(errors="replace").splitlines()[-15:]
        print("\n".join("  " + l for l in lines), file=sys.stderr, flush=True)
        return 1
    print("class: ended", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
