"""The lines of the suite's source around each call's site, which the
page of make trace and the live page show when an arrow is clicked: the
line of the call and CONTEXT lines on each side, as in the file."""

from pathlib import Path

from show import programs

# The lines shown on each side of a call's line.
CONTEXT = 3


def around(records, root, out=None):
    """{FILE:LINE: {file, line, first, lines}} for each call's site among
    the records: the lines of the suite's source around it, from the folder
    of the program that made it (or the common one), where root
    (show/record/sites.py Sources) reads them, added to out where given
    (the sites it has are not read again). Nothing else is read; nothing
    where the source root is unknown."""
    out = {} if out is None else out
    if root is None:
        return out
    for r in records:
        site = (r.site or "").split(" ")[0]
        if not site or site.startswith("(") or site in out:
            continue
        file, _, line = site.rpartition(":")
        if not line.isdigit() or "/" in file or not file:
            continue
        known = programs.BY_NAME.get(r.program)
        for folder in ((known.folder,) if known else ()) + ("common",):
            path = Path(root.read, folder, file)
            if path.is_file():
                text = path.read_text(errors="replace").splitlines()
                n = int(line)
                first = max(1, n - CONTEXT)
                out[site] = {"file": f"{folder}/{file}", "line": n, "first": first,
                             "lines": text[first - 1:n + CONTEXT]}
                break
    return out
