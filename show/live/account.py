"""The account a live server run as root (--allow-root) runs its pages'
programs as: a system account without a home, a shell or any right, so
that no fault a learner's input reaches in a program is root's on the
host. Each page's room is made as that account (as a normal user's is, in
user namespaces of its own), and its programs run there at the account's
uid, without capabilities (show/play/room.py).

The server makes the account at its start where it is missing, and says
so: --allow-root is root's own request to serve pages, and the account is
what serving them safely needs."""

import os
import pwd
import subprocess
import tempfile

from show.play.room import Account, ROOM_SH, as_account
from show.play import keeper

NAME = "syslab-live"


def useradd(name):
    """The command that makes the account."""
    return ["useradd", "--system", "--user-group", "--no-create-home", "--home-dir", "/nonexistent",
            "--shell", "/usr/sbin/nologin", name]


def find_or_make(name):
    """(the account, the command that made it, or None where it was
    there). OSError: it could not be made (its words)."""
    try:
        entry = pwd.getpwnam(name)
        return Account(name, entry.pw_uid, entry.pw_gid), None
    except KeyError:
        pass
    made = subprocess.run(useradd(name), capture_output=True, text=True, check=False)
    if made.returncode != 0:
        raise OSError(made.stderr.strip() or f"useradd ended with status {made.returncode}")
    entry = pwd.getpwnam(name)
    return Account(name, entry.pw_uid, entry.pw_gid), useradd(name)


def cannot_use(account, programs):
    """Why the account cannot play the pages ("" where it can): it must run
    the programs and tools/room.sh, read the keeper, and reach the
    directory of temporary files, where each page's own directories are
    made for it."""
    needs = [("-x", str(p)) for p in programs] + [("-x", str(ROOM_SH)), ("-r", keeper.__file__),
                                                  ("-x", tempfile.gettempdir())]
    script = 'while [ $# -gt 0 ]; do test "$1" "$2" || { echo "$2"; exit 1; }; shift 2; done'
    r = subprocess.run(as_account(account) + ["sh", "-c", script, "check"] + [w for pair in needs for w in pair],
                       capture_output=True, text=True, check=False)
    if r.returncode == 0:
        return ""
    return f"the account {account.name} cannot reach {r.stdout.strip() or 'what it needs'}"


def for_server(name, programs, say):
    """The account a server's programs run as (None: the server's own
    user, who is not root), made where it is missing; say() gives the
    server's first lines about it. OSError: the server cannot serve (the
    reason)."""
    if os.geteuid() != 0:
        say(f"the programs run as you (uid {os.getuid()})")
        return None
    account, made = find_or_make(name)
    if made:
        say(f"made the system account {account.name} for the programs: {' '.join(made)}")
    why = cannot_use(account, programs)
    if why:
        raise OSError(why)
    say(f"the programs run as {account.name} (uid {account.uid}), not as root")
    return account
