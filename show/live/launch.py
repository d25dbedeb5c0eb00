"""A live server started by a tool of the show layer (the benchmark, the
picture): tools/live.sh in a session of its own, its address read from the
line it prints, and Ctrl-C at the end, as a learner ends it."""

import os
import re
import select
import signal
import subprocess
import sys
from contextlib import contextmanager

from show import suite


@contextmanager
def served(tool, name, bin_dir, *options, quiet=False):
    """Runs the server of scene `name` on the programs of bin_dir; gives
    (its process, the address to open). tool names the caller in what it
    says when the server fails to start; quiet drops the server's own
    lines (its standard error)."""
    argv = [str(suite.TOP / "tools" / "live.sh"), name, "--bin", bin_dir, *options]
    if os.geteuid() == 0:
        argv.append("--allow-root")
    # Ended by a signal (timeout, kill), the tool still ends the server it
    # started in a session of its own, as on Ctrl-C.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    server = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL if quiet else None,
                              start_new_session=True)
    try:
        out = b""
        while b"\n" not in out:
            if not select.select([server.stdout], [], [], 60)[0]:
                raise SystemExit(f"{tool}: the server said nothing")
            chunk = os.read(server.stdout.fileno(), 4096)
            if not chunk:
                raise SystemExit(f"{tool}: the server ended")
            out += chunk
        yield server, re.search(rb"open (\S+)", out).group(1).decode()
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(30)
        server.stdout.close()
