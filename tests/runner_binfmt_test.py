"""show/play/runner.py on hosts whose binfmt_misc runs i386 programs through an
emulator: such a host counts as emulated. Each case is a binfmt_misc
directory as the kernel shows it, made in a temporary directory.

    PYTHONPATH=$PWD:$PWD/tests /usr/bin/python3 tests/runner_binfmt_test.py"""

import tempfile
import unittest
from pathlib import Path

import show_checks
from show.play import runner

# Debian's qemu-user-binfmt entry for i386, as /proc shows it.
QEMU_I386 = ("interpreter /usr/libexec/qemu-binfmt/i386-binfmt-P\nflags: POCF\noffset 0\n"
             "magic 7f454c4601010100000000000000000002000300\n"
             "mask fffffffffffefefcfffffffffffffffffeffffff\n")
QEMU_X86_64 = ("interpreter /usr/libexec/qemu-binfmt/x86_64-binfmt-P\nflags: POCF\noffset 0\n"
               "magic 7f454c4602010100000000000000000002003e00\n"
               "mask fffffffffffefefcfffffffffffffffffeffffff\n")
WINE = "interpreter /usr/bin/wine\nflags: \nextension .exe\n"

# (what, binfmt_misc's status, {entry: text}, the interpreter found)
CASES = [
    ("no entry", "enabled", {}, None),
    ("qemu-i386 registered", "enabled", {"qemu-i386": "enabled\n" + QEMU_I386},
     "/usr/libexec/qemu-binfmt/i386-binfmt-P"),
    ("qemu-i386 registered but disabled", "enabled", {"qemu-i386": "disabled\n" + QEMU_I386}, None),
    ("binfmt_misc disabled", "disabled", {"qemu-i386": "enabled\n" + QEMU_I386}, None),
    ("only other formats", "enabled",
     {"qemu-x86_64": "enabled\n" + QEMU_X86_64, "wine": "enabled\n" + WINE}, None),
    ("an exact magic at an offset", "enabled",
     {"i386": "enabled\ninterpreter /opt/emu\nflags: F\noffset 18\nmagic 0300\n"}, "/opt/emu"),
]

class BinfmtTest(unittest.TestCase):
    def test_cases(self):
        for what, status, entries, want in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory(prefix="binfmt.") as d:
                Path(d, "status").write_text(status + "\n")
                Path(d, "register").write_text("")
                for name, text in entries.items():
                    Path(d, name).write_text(text)
                self.assertEqual(runner.binfmt_emulator(Path(d)), want)


if __name__ == "__main__":
    show_checks.main()
