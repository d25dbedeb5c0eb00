"""Where in the suite's source a call was made: the return address of the
innermost frame in the program's own file, looked up in the program's
table of call sites (show/record/sitetable.py), made from its debug
information and machine code: FILE:LINE FUNCTION of the innermost inlined
function whose source is the suite's, and the C library function that the
call instruction there calls."""

import re
from dataclasses import dataclass
from pathlib import Path

from show import programs, suite
from show.record import sitetable

# What makes a table that is missing (a build made by hand).
symbolizer = sitetable.symbolizer


class NoSources(Exception):
    """The program's debug information names no source of the suite that
    can be found (the message says what is missing)."""


def missing(paths):
    """The programs among these whose table of call sites is missing or
    was made from another file: tables to make before the calls can be
    placed."""
    return [p for p in paths if Path(p).is_file() and not sitetable.fresh(p)]


@dataclass(frozen=True)
class Sources:
    """The sources a build was built from: the directory that its debug
    information names (built), and the one they are read from (read). They
    are the same but for a build of an installed copy, whose checkout may
    be gone or not the user's to read: its sources were installed with it."""
    built: Path
    read: Path

    def local(self, file):
        """A file under built, as it is read."""
        return self.read / Path(file).relative_to(self.built)


def source_root(program):
    """Where the sources the program was built from are (Sources), as its
    debug information says (they may lie in another clone), or, for a
    program of an installed copy, in that copy."""
    name = sitetable.table(program).main
    if name is None:
        raise NoSources(f"{program} has no symbol main (stripped?): its sources cannot be found")
    if not name:
        raise NoSources(f"{program} carries no debug information: build it with the presets (RelWithDebInfo)")
    path = Path(name)
    if path.parent.name not in programs.FOLDERS:
        raise NoSources(f"{program} was built from {name}, which is not a source of the suite")
    built = path.parent.parent
    installed = suite.installed_sources()
    if installed is not None and Path(program).resolve().is_relative_to(suite.TOP) \
            and (installed / path.parent.name / path.name).is_file():
        return Sources(built, installed)
    if not path.is_file():
        raise NoSources(f"{program} was built from {name}, which is not there any more: "
                        "trace a build of this checkout")
    return Sources(built, built)


# The C library's names for what the source calls: the large-file forms
# that _FILE_OFFSET_BITS=64 selects, the ISO C99 scanf, the checked forms
# that _FORTIFY_SOURCE selects, and getc's old name.
_SOURCE_NAMES = {"fopen64": "fopen", "fseeko64": "fseeko", "ftello64": "ftello", "lseek64": "lseek",
                 "mmap64": "mmap", "ftruncate64": "ftruncate", "open64": "open", "_IO_getc": "getc",
                 "_IO_putc": "putc"}


def source_name(function):
    """The name under which the source calls a C library function."""
    for prefix in ("__isoc99_", "__isoc23_"):
        if function.startswith(prefix):
            function = function[len(prefix):]
    if function.startswith("__") and function.endswith("_chk"):
        function = function[2:-4]
    return _SOURCE_NAMES.get(function, function)


# The calls that the compiler (or an inline function of a C library
# header) makes in place of another: printf("...\n") becomes puts,
# printf("x") putchar, putchar(c) putc, fprintf of a plain string fputs or
# fwrite.
_IN_PLACE_OF = {"puts": ("printf",), "putchar": ("printf",), "putc": ("putchar", "fputc", "printf"),
                "fputs": ("fprintf", "printf"), "fwrite": ("fprintf", "fputs", "printf"),
                "fputc": ("fprintf", "fputs", "putc"), "getc": ("getchar", "fgetc")}

_source_text = {}


def _named(file, line, via):
    """The function that the source line names where the code calls via in
    its place, or "" (the line names via itself, or nothing known)."""
    if not via:
        return ""
    if file not in _source_text:
        try:
            _source_text[file] = Path(file).read_text(errors="replace").split("\n")
        except OSError:
            _source_text[file] = []
    text = _source_text[file]
    code = text[line - 1] if 0 < line <= len(text) else ""

    def calls(name):
        return re.search(rf"(^|[^A-Za-z0-9_]){re.escape(name)}\s*\(", code) is not None
    if calls(via):
        return ""
    return next((f for f in _IN_PLACE_OF.get(via, ()) if calls(f)), "")


_SYSTEM_LIBS = re.compile(r"/(libc\.so|ld-linux|libgcc_s\.so|libstdc\+\+\.so|libm\.so)[^/]*$")


def _entered_name(frame):
    if frame is None or not _SYSTEM_LIBS.search(frame[0]):
        return ""
    name = re.sub(r"\+0x[0-9a-f]+$", "", frame[1])
    name = re.sub(r"^(__libc_|__GI_|_IO_new_|_IO_|__)", "", name)
    return source_name(name) if re.fullmatch(r"[A-Za-z_]\w*", name) else ""


def place(records, program, root):
    """Fills in site, via, lib and at_exit of the records of one run of the
    program, from the stacks strace recorded; root: its Sources."""
    program = str(Path(program).resolve())
    innermost = {}
    entered = {}   # record: the frame just inside the program's (the function it called)
    for r in records:
        lib = []
        inner = None
        for module, symbol, address in r.frames:
            if module.endswith("/libc.so.6") and symbol.startswith("exit+"):
                r.at_exit = True
            if r in innermost:
                continue
            if module == program:
                innermost[r] = address
                if inner is not None:
                    entered[r] = inner
                continue
            inner = (module, symbol)
            if module.startswith("/") and not _SYSTEM_LIBS.search(module):
                name = module.rsplit("/", 1)[-1]
                if name not in lib:
                    lib.append(name)
        if r in innermost:
            r.lib = ",".join(lib)
    calls = sitetable.table(program).calls
    prefix = str(root.built) + "/"
    for r, address in innermost.items():
        call = calls.get(address)
        for file, line, function in call.frames if call else ():
            if file.startswith(prefix) and Path(file).parent.name in programs.FOLDERS:
                r.site = f"{Path(file).name}:{line} {function}"
                break
        if r.site:
            # The function the program's code calls there, from its machine
            # code; else the one the stack entered from the program, by its
            # exported name (the C library's own symbols are not in its
            # table, so a frame inside an internal function bears the name
            # of the exported one before it: the machine code comes first).
            r.via = source_name(call.callee) or _entered_name(entered.get(r))
            r.called = _named(root.local(file), line, r.via)
