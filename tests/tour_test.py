#!/usr/bin/python3
"""The tour (tools/tour.sh) as a learner runs it, from a shell that ignores
SIGINT (a script, or a job in the background): every scene as a terminal
shows it, in 80 columns.

    PYTHONPATH=$PWD SUITE_SOURCE_DIR=$PWD SUITE_BIN=build/x86_64/bin \
        /usr/bin/python3 tests/tour_test.py

(from the checkout, in a room: it uses the fixed names "/vaxo",
"/vaxosem" and port 6440.)

Checked on its whole output: it ends with status 0; every line fits 80
columns and holds no tab or control character; "[exit status N]" stands
on a line (or in a column) of its own; what is typed stands right after
its prompt; the turn pair's Ctrl-C interrupts both programs; the ELF
scenes show a 32-bit file as one, in every build; the whole output, masked
where it may change, is the committed expectation (tests/expected/); and
nothing is left behind: no process, no file, no shared-memory object."""

import difflib
import os
import re
import shutil
import subprocess
import tempfile

from show.scenes import SCENES  # the titles the tour shows
from show_checks import ShowTest, main, processes_with, setting, source_dir, user_env
from tour_masks import RT_FORMS, TOUR, mask, may_schedule_real_time


def cells(line):
    """The cells of a line of two terminals side by side (None for a line
    of one)."""
    if " │" not in line or line.startswith(("┌", "└")):
        return None
    left, _, right = line.partition(" │")
    return left.rstrip(), right[1:] if right.startswith(" ") else right


class TourTest(ShowTest):
    def scene_of(self, out, title):
        """The lines of the scene with that title, up to the next heading."""
        lines = out.split("\n")
        first_words = " ".join(title.split()[:6])
        for k, line in enumerate(lines):
            if line.startswith(first_words) and k > 0 and lines[k - 1].startswith("═"):
                end = next((j for j in range(k + 1, len(lines)) if lines[j].startswith("═")), len(lines))
                return lines[k:end]
        self.soft_fail(f"no scene {title!r}")
        return []

    def expect(self, out):
        """The whole output, masked where it may change (tests/tour_masks.py),
        is what tests/expected/ holds; a mismatch shows as a unified diff."""
        tour, rt = mask(out)
        form = RT_FORMS[may_schedule_real_time()]
        for got, path in ((tour, TOUR), (rt, form)):
            want = path.read_text()
            if got != want:
                diff = difflib.unified_diff(want.split("\n"), got.split("\n"), str(path), "the tour, masked",
                                            lineterm="")
                self.soft_fail(f"the tour differs from {path.name}:\n" + "\n".join(diff))

    def test_tour(self):
        src, bin_dir = source_dir(), setting("SUITE_BIN")
        fail, scene_of = self.soft_fail, self.scene_of
        tmp = tempfile.mkdtemp(prefix="syslab-tour-test.")
        had_semaphore = os.path.exists("/dev/shm/sem.vaxosem")
        try:
            r = subprocess.run(["/bin/sh", "-c", 'trap "" INT; exec "$0" "$1"', f"{src}/tools/tour.sh", bin_dir],
                               capture_output=True, text=True, env=dict(user_env(), TMPDIR=tmp))
            out = r.stdout
            if r.returncode != 0 or r.stderr:
                fail(f"status {r.returncode}, standard error {r.stderr!r}")
            left = processes_with(tmp)
            if left:
                fail(f"processes left behind: {left}")
            if os.listdir(tmp):
                fail(f"files left behind in TMPDIR: {os.listdir(tmp)}")
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        if os.path.exists("/dev/shm/vaxo"):
            fail('the object "/vaxo" is left behind')
        if os.path.exists("/dev/shm/sem.vaxosem") and not had_semaphore:
            fail('the semaphore "/vaxosem" is left behind')

        lines = out.split("\n")
        if not lines[0].startswith(("The programs in ", "The i386 programs run ")):
            fail(f"the first line does not say how the programs run: {lines[0]!r}")
        for n, line in enumerate(lines, 1):
            if len(line) > 80:
                fail(f"line {n} is {len(line)} columns wide: {line!r}")
            if re.search(r"[\x00-\x1f\x7f]", line):
                fail(f"line {n} holds a tab or a control character: {line!r}")
        for n, line in enumerate(lines, 1):
            c = cells(line)
            for text in ([line] if c is None else list(c)):
                if "[exit status" in text and not re.fullmatch(r"\[exit status \d+\]", text.strip()):
                    fail(f"line {n}: the exit status does not stand on its own: {line!r}")
        for scene in SCENES:
            scene_of(out, scene.title)   # notes a scene that the tour does not show
        self.expect(out)

        def shows(title, pattern, where=None):
            part = scene_of(out, title)
            texts = [(cells(l) or (l, l))[where] if where is not None else l for l in part]
            if not any(re.search(pattern, t) for t in texts):
                fail(f"{title.split(':')[0]}: no line matches {pattern!r}")

        by = {s.name: s.title for s in SCENES}
        # What is typed stands right after its prompt, as the terminal echoes it.
        shows(by["bit_toggle"], r"^Enter the num: 5$")
        shows(by["bit_toggle"], r"^Enter the num: -2147483648$")
        shows(by["rot_check"], r"^ enter the second string: cab$")
        shows(by["alarm_thread"], r"^alarm\.\.\.2 tea$")
        shows(by["duolinev"], r"^Enter child string: abcdefg$")
        shows(by["queue"], r"^tom : hello jerry$", 0)
        shows(by["queue"], r"^jerry : hi tom, the queue works$", 1)
        shows(by["chat"], r"^me : hi, is anybody there\?$", 1)
        shows(by["chat"], r"^me : yes, the server is listening$", 0)
        # Ctrl-C is the terminal's: it ends both programs of the turn pair,
        # though the shell that started the tour ignores SIGINT.
        turn = self.scene_of(out, by["turn"])
        for side in (0, 1):
            statuses = [(cells(l) or ("", ""))[side] for l in turn]
            if "[exit status 130]" not in statuses:
                fail(f"turn: terminal {'AB'[side]}'s program did not end by Ctrl-C: {statuses}")
        shows(by["turn"], r"^enter arr\[0\] value :\^C$", 0)
        # The ELF scenes read a 32-bit file as one, in every build.
        shows(by["hdrview"], r"^CLASS\s+:\s+ELF32$")
        shows(by["hdrview"], r"^MACHINE\s+:\s+Intel 80386$")
        shows(by["hdrview"], r"^\[ 7\]  \.shstrtab")
        shows(by["identview"], r"^7f +45 +4c +46 +1 +1 +1 ")
        shows(by["identview"], r"^7f +45 +4c +46 +2 +1 +1 ")
        # alarm_thread's words say how much of a message it keeps, as it
        # serves them: "1 wake up" comes back cut to that many characters.
        alarm = self.scene_of(out, by["alarm_thread"])
        kept = re.search(r"\bfirst (\d+) characters\b", " ".join(" ".join(alarm).split()))
        if kept is None:
            fail("alarm_thread: the words do not say how many characters of a message are kept")
        elif f"(1) : {'wake up'[:int(kept.group(1))]}" not in alarm:
            fail(f"alarm_thread: the words say that the first {kept.group(1)} characters are kept, "
                 f"but 1 wake up is served as {[l for l in alarm if l.startswith('(1) : ')]}")
        if self.soft_failed:
            print("\nThe tour printed:\n" + out)


if __name__ == "__main__":
    main()
