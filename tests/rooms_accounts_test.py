"""A class on one server: two normal users play the guarded, queue and chat
pairs at the same moment, each in a room of their own (tools/room.sh). Each
must get the exact dialogue on each terminal (the one played alone, in a
room, before them),
and afterwards the host's /dev/shm, /dev/mqueue and port 6440 hold nothing
of theirs. Run as root, the test makes the two accounts and removes them;
otherwise it is skipped (status 77) with its reason.

    SUITE_SOURCE_DIR=$PWD SUITE_BIN=build/x86_64/bin PYTHONPATH=$PWD:$PWD/tests \
        /usr/bin/python3 tests/rooms_accounts_test.py"""

import os
import pwd
import shutil
import subprocess
import tempfile
from pathlib import Path

import show_checks
from show.play import room

PAIRS = ["guarded", "queue", "chat"]
DEADLINE = 300
# Plays the scenes named in its arguments and prints what each terminal
# showed.
PLAY = """
import sys
sys.path.insert(0, sys.argv[1])
from show.play.runner import Build
from show.scenes import SCENES
from show.play.stage import Stage
build = Build(sys.argv[2])
# Each terminal's dialogue on its own: how the rows of two terminals
# interleave depends on timing, what each terminal shows does not.
for scene in SCENES:
    if scene.name in sys.argv[3:]:
        stage = Stage(scene, build).play()
        for run in stage.runs:
            print(f"== {scene.name}: {run.side}: {run.command} (status {run.status})")
            print("\\n".join(text for _, text in run.screen.rows), flush=True)
"""


def theirs_on_host(uids):
    """What the accounts own in the host's /dev/shm and /dev/mqueue, and
    their sockets on port 6440 in the host's network namespace."""
    found = []
    for folder in ("/dev/shm", "/dev/mqueue"):
        if os.path.isdir(folder):
            found += [f"{folder}/{n}" for n in os.listdir(folder)
                      if os.lstat(f"{folder}/{n}").st_uid in uids]
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            words = line.split()
            if words[1].endswith(":1928") and int(words[7]) in uids:
                found.append(f"{table}: {line.strip()}")
    return found


SOURCE = Path(show_checks.source_dir()).resolve()
BIN = Path(show_checks.setting("SUITE_BIN")).resolve()


class AccountsTest(show_checks.ShowTest):
    def test_two_accounts_at_once(self):
        if os.getuid() != 0:
            self.skipTest("it makes two accounts, which needs root")
        state = room.availability()
        if not state.ok:
            self.skipTest(f"rooms do not work here: {state.reason}")
        names = [f"syslab{k}{os.getpid()}"[:32] for k in "ab"]
        work = tempfile.mkdtemp(prefix="rooms-accounts.")
        made = []
        try:
            # A copy every account can read: the show layer, room.sh, the programs.
            os.chmod(work, 0o755)
            shutil.copytree(SOURCE / "show", f"{work}/show", ignore=shutil.ignore_patterns("__pycache__"))
            for data in ("programs.ini", "names.ini"):
                shutil.copy2(SOURCE / data, f"{work}/{data}")
            os.makedirs(f"{work}/tools")
            for script in ("room.sh", "show.sh"):
                shutil.copy2(SOURCE / "tools" / script, f"{work}/tools/{script}")
            shutil.copytree(BIN, f"{work}/bin")
            Path(work, "play.py").write_text(PLAY)
            play = ["/usr/bin/python3", f"{work}/play.py", work, f"{work}/bin", *PAIRS]
            env = {"PATH": "/usr/sbin:/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": "/nonexistent"}

            alone = subprocess.run([f"{work}/tools/room.sh", *play], capture_output=True, text=True,
                                   stdin=subprocess.DEVNULL, env=env, timeout=DEADLINE, check=False)
            if alone.returncode != 0 or alone.stderr:
                self.soft_fail(f"the pairs alone, in a room: status {alone.returncode}: {alone.stderr}")

            for name in names:
                subprocess.run(["useradd", "--system", "--no-create-home", "--user-group",
                                "--shell", "/usr/sbin/nologin", name], check=True)
                made.append(name)
            uids = {pwd.getpwnam(n).pw_uid for n in names}
            users = [subprocess.Popen(["setpriv", f"--reuid={n}", f"--regid={n}", "--clear-groups",
                                       "env", "-i", *(f"{k}={v}" for k, v in env.items()),
                                       f"{work}/tools/room.sh", *play],
                                      cwd="/", stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True) for n in names]
            for name, p in zip(names, users):
                out, err = p.communicate(timeout=DEADLINE)
                if p.returncode != 0 or err:
                    self.soft_fail(f"{name}: status {p.returncode}: {err}")
                if out != alone.stdout:
                    self.soft_fail(f"{name}: the pairs' dialogue differs from the one played alone:\n{out}")
            left = theirs_on_host(uids)
            if left:
                self.soft_fail("the accounts left on the host: " + "; ".join(left))
        finally:
            for name in made:
                subprocess.run(["userdel", name], check=False)
            shutil.rmtree(work)


if __name__ == "__main__":
    show_checks.main()
