#!/usr/bin/python3
"""md2mdoc: makes the suite's manual pages.

Each source man/NAME.1.md is written in the small Markdown subset that
man/README.md describes. It becomes the mdoc(7) page NAME.1, and the
dialogue of its EXAMPLES becomes NAME.steps: what is typed and what is
printed, step by step, which tests/man_example_test.cpp replays against the
program itself.

    md2mdoc.py --pages DIR --steps DIR SOURCE...

A source that breaks the rules of the subset stops the build with a message
naming the file and the line.
"""

import argparse
import datetime
import os
import re
import sys


class SourceError(Exception):
    """A rule of the subset broken at a line of a source."""

    def __init__(self, path, line, text):
        super().__init__(f"{path}:{line}: {text}")


# ---- Reading a source into sections and blocks ----


class Block:
    """One block of a section: kind is 'para', 'sub' (a subsection title),
    'bullets', 'tags', 'code' or 'example'."""

    def __init__(self, kind, line, **fields):
        self.kind = kind
        self.line = line   # where it starts in the source
        self.__dict__.update(fields)


class Page:
    def __init__(self, path):
        self.path = path
        self.name = ""
        self.section = ""
        self.description = ""
        self.meta = {}
        self.sections = []   # [(title, [Block])]


def read_source(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    page = Page(path)
    err = lambda n, text: SourceError(path, n + 1, text)
    at = 0

    # Front matter: "key: value" lines between two "---" lines.
    if at < len(lines) and lines[at] == "---":
        at += 1
        while at < len(lines) and lines[at] != "---":
            key, sep, value = lines[at].partition(":")
            if not sep or not key.strip():
                raise err(at, "front matter lines are 'key: value'")
            page.meta[key.strip()] = value.strip()
            at += 1
        if at == len(lines):
            raise err(at - 1, "front matter without its closing ---")
        at += 1
    for key in page.meta:
        if key not in ("date", "tries", "unless-exists"):
            raise err(0, f"unknown front matter key {key!r}")
    if not re.fullmatch(r"[1-9][0-9]?", page.meta.get("tries", "1")):
        raise err(0, "tries: is a number from 1 to 99")

    # The title: "# name(section) -- description".
    while at < len(lines) and lines[at].strip() == "":
        at += 1
    m = re.fullmatch(r"# ([A-Za-z0-9_.-]+)\(([1-9])\) -- (.+)", lines[at] if at < len(lines) else "")
    if not m:
        raise err(at, "the title line is '# name(section) -- description'")
    page.name, page.section, page.description = m.groups()
    at += 1

    blocks = None
    para = None   # the paragraph being read, or None

    def end_para():
        nonlocal para
        if para is not None:
            blocks.append(para)
            para = None

    while at < len(lines):
        line = lines[at]
        if line.startswith("## "):
            end_para()
            blocks = []
            page.sections.append((line[3:].strip(), blocks))
            at += 1
            continue
        if blocks is None:
            if line.strip():
                raise err(at, "text before the first section (## TITLE)")
            at += 1
            continue
        if line.startswith("### "):
            end_para()
            blocks.append(Block("sub", at + 1, title=line[4:].strip()))
            at += 1
            continue
        if line.startswith("```"):
            end_para()
            info = line[3:].strip()
            start = at
            at += 1
            body = []
            while at < len(lines) and not lines[at].startswith("```"):
                body.append((at + 1, lines[at]))
                at += 1
            if at == len(lines):
                raise err(start, "code block without its closing ```")
            at += 1
            words = info.split()
            if not words:
                blocks.append(Block("code", start + 1, body=body))
            elif words[0] == "example" and len(words) <= 2:
                terminal = words[1] if len(words) == 2 else ""
                blocks.append(Block("example", start + 1, terminal=terminal, body=body))
            else:
                raise err(start, f"unknown code block kind {info!r} (example, example A, or none)")
            continue
        if line.strip() == "":
            end_para()
            at += 1
            continue
        if line.startswith("- "):
            end_para()
            items = []
            while at < len(lines) and lines[at].startswith("- "):
                item = [(at + 1, lines[at][2:].strip())]
                at += 1
                while at < len(lines) and lines[at].startswith("  ") and lines[at].strip():
                    item.append((at + 1, lines[at].strip()))
                    at += 1
                items.append(item)
            blocks.append(Block("bullets", items[0][0][0], items=items))
            continue
        if para is None and at + 1 < len(lines) and lines[at + 1].startswith(": "):
            # A definition list: a term line, then ": definition" and its
            # indented continuation lines; items may be separated by blank
            # lines.
            items = []
            start = at
            while at + 1 < len(lines) and lines[at].strip() and lines[at + 1].startswith(": "):
                term = (at + 1, lines[at].strip())
                at += 1
                body = [(at + 1, lines[at][2:].strip())]
                at += 1
                while at < len(lines) and lines[at].startswith("  ") and lines[at].strip():
                    body.append((at + 1, lines[at].strip()))
                    at += 1
                items.append((term, body))
                if (at + 2 < len(lines) and lines[at].strip() == "" and lines[at + 1].strip()
                        and lines[at + 2].startswith(": ")):
                    at += 1
            blocks.append(Block("tags", start + 1, items=items))
            continue
        if line.startswith((" ", "\t")):
            raise err(at, "an indented line outside a list (code goes between ``` lines)")
        if para is None:
            para = Block("para", at + 1, lines=[])
        para.lines.append((at + 1, line))
        at += 1
    end_para()
    return page


# ---- Text in mdoc ----

# Characters that mdoc takes as punctuation around a macro's arguments.
CLOSING = ".,;:?!)]"
OPENING = "(["


def roff_text(text):
    """Text for a text line: backslashes escaped, anything past ASCII as a
    Unicode escape."""
    out = []
    for ch in text:
        if ch == "\\":
            out.append("\\e")
        elif ord(ch) > 126:
            out.append(f"\\[u{ord(ch):04X}]")
        else:
            out.append(ch)
    return "".join(out)


def roff_line(text):
    """A whole output line of text: a leading . or ' would make it a request,
    and trailing blanks would be lost."""
    text = roff_text(text)
    if text.startswith((".", "'")):
        text = "\\&" + text
    if text.endswith((" ", "\t")):
        text += "\\&"
    return text


def quoted(arg):
    """A macro argument taken as it is: quoted, so that no word of it is
    read as a macro name or punctuation."""
    return '"' + roff_text(arg).replace('"', "\\(dq") + '"'


INLINE = re.compile(
    r"`(?P<code>[^`]+)`"
    r"|\*\*(?P<strong>[^*]+)\*\*"
    r"|\*(?P<arg>[^*\s][^*]*)\*"
    r"|(?<![\w])_(?P<emph>[^_\s][^_]*)_(?![\w])"
    r"|(?<![\w/.-])(?P<xr>[A-Za-z_][\w.+-]*)\((?P<xrsec>[1-9])\)"
)


class Inline:
    """Turns the inline markup of one source line into mdoc lines."""

    def __init__(self, page, err):
        self.page = page
        self.err = err

    def code_macro(self, code):
        """The macro that shows a code span, chosen by what it holds."""
        if code == self.page.name:
            return ["Nm"]
        if re.fullmatch(r"\$[A-Z_][A-Z0-9_]*", code):
            return ["Ev", code[1:]]
        if re.fullmatch(r"[A-Za-z_]\w*\(\)", code):
            return ["Fn", code[:-2]]
        if re.fullmatch(r"[A-Z][A-Z0-9]*_[A-Z0-9_]*|E[A-Z]{3,}|SIG[A-Z]+", code):
            return ["Dv", quoted(code)]
        if " " not in code and (code.count("/") >= 2 or code.startswith(("./", "~/"))
                                or re.fullmatch(r"[\w.-]+\.(text|c|o|h|cpp|txt)", code)):
            return ["Pa", quoted(code)]
        return ["Ql", quoted(code)]

    @staticmethod
    def kind(m):
        for kind in ("code", "strong", "arg", "emph", "xr"):
            if m.group(kind) is not None:
                return kind
        raise AssertionError(m)

    def macro(self, m):
        kind = self.kind(m)
        if kind == "code":
            return self.code_macro(m.group("code"))
        if kind == "strong":
            return ["Sy", quoted(m.group("strong"))]
        if kind == "arg":
            return ["Ar", quoted(m.group("arg"))]
        if kind == "emph":
            return ["Em", quoted(m.group("emph"))]
        return ["Xr", m.group("xr"), m.group("xrsec")]

    def pieces(self, text):
        """The line as text pieces (str) and macros (lists)."""
        out = []
        pos = 0
        for m in INLINE.finditer(text):
            out.append(text[pos:m.start()])
            out.append(self.macro(m))
            pos = m.end()
        out.append(text[pos:])
        return out

    def lines(self, text):
        """mdoc lines for one source line of running text."""
        parts = self.pieces(text)
        result = []
        # Punctuation that touches a macro goes onto the macro's line, as
        # mdoc places it: opening brackets before, closing marks after.
        for k in range(1, len(parts), 2):
            mac = parts[k]
            before, after = parts[k - 1], parts[k + 1]
            lead = ""
            while before and before[-1] in OPENING:
                lead = before[-1] + lead
                before = before[:-1]
            if before and not before[-1].isspace():
                raise self.err(f"markup must follow a blank or an opening bracket: {text!r}")
            trail = ""
            while after and after[0] in CLOSING:
                trail += after[0]
                after = after[1:]
            if after and not after[0].isspace():
                raise self.err(f"markup must be followed by a blank or punctuation: {text!r}")
            parts[k - 1], parts[k + 1] = before, after
            parts[k] = [mac[0]] + list(lead) + mac[1:] + list(trail)
        for k, part in enumerate(parts):
            if k % 2 == 0:
                part = part.strip()
                if part:
                    result.append(roff_line(part))
            else:
                result.append("." + " ".join(part))
        return result

    def macro_args(self, text):
        """The term of a list item as arguments of .It."""
        out = []
        for k, part in enumerate(self.pieces(text)):
            if k % 2 == 0:
                out.extend(quoted(w) if w not in CLOSING else w for w in part.split())
            else:
                out.extend(part)
        return " ".join(out)


# ---- The example dialogue ----

PLACEHOLDER_KINDS = {
    "pid": "a process id",
    "tid": "a thread id",
    "fd": "a file descriptor number",
    "num": "a number that depends on the system or the run",
    "hex": "a hexadecimal number that depends on the system or the run",
    "text": "text that depends on the system or the run",
}

TOKEN = re.compile(r"«(?P<typed>[^»]*)»|\{\{(?P<ph>[^}]*)\}\}")


def example_line(line, err):
    """One line of an example as a list of items: ('out', text),
    ('var', kind, sample), ('skip',), ('type', text), ('key', key),
    ('prompt',) or ('run', command); the line end is an ('out', '\\n')
    unless typed text or the prompt marker ends the line."""
    if line.startswith("$ "):
        command = line[2:].strip()
        if not command or "«" in command or "{{" in command:
            raise err("a command line is '$ command' with no markup")
        return [("run", command)]
    if line.strip() == "{{...}}":
        return [("skip",)]
    items = []
    pos = 0
    for m in TOKEN.finditer(line):
        if m.start() > pos:
            items.append(("out", line[pos:m.start()]))
        pos = m.end()
        rest = line[pos:]
        if m.group("typed") is not None:
            typed = m.group("typed")
            if rest:
                raise err("typed text («...») ends its line")
            if typed in ("^D", "^C"):
                items.append(("key", typed))
            elif "^" in typed and re.fullmatch(r"\^[A-Z]", typed):
                raise err(f"the keys are ^C and ^D, not {typed}")
            else:
                items.append(("type", typed))
            return items
        ph = m.group("ph").strip()
        if ph == "prompt":
            if rest:
                raise err("{{prompt}} ends its line")
            items.append(("prompt",))
            return items
        if ph == "...":
            raise err("{{...}} stands alone on its line")
        kind, _, sample = ph.partition(" ")
        if kind not in PLACEHOLDER_KINDS or not sample:
            raise err(f"a placeholder is {{{{KIND SAMPLE}}}} with KIND one of {', '.join(PLACEHOLDER_KINDS)}")
        items.append(("var", kind, sample))
    if pos < len(line):
        items.append(("out", line[pos:]))
    items.append(("out", "\n"))
    return items


def example_display(body, err_at):
    """The mdoc display of an example block: what is typed in bold."""
    out = [".Bd -literal -offset indent"]
    parsed = [(n, example_line(text, err_at(n))) for n, text in body]
    k = 0
    while k < len(parsed):
        n, items = parsed[k]
        shown = []
        for item in items:
            kind = item[0]
            if kind == "run":
                shown.append("$ \\fB" + roff_text(item[1]) + "\\fP")
            elif kind == "out" and item[1] != "\n":
                shown.append(roff_text(item[1]))
            elif kind == "var":
                shown.append(roff_text(item[2]))
            elif kind == "skip":
                shown.append("...")
            elif kind in ("type", "key"):
                # Enter alone shows as the tour shows it.
                shown.append("\\fB" + roff_text(item[1] or "[Enter]") + "\\fP")
            elif kind == "prompt":
                # The shell's next prompt follows on the same line; so does
                # the next command, if there is one.
                shown.append("$ ")
                if k + 1 < len(parsed) and parsed[k + 1][1][0][0] == "run":
                    k += 1
                    shown.append("\\fB" + roff_text(parsed[k][1][0][1]) + "\\fP")
        # An empty line stays empty: in a literal display both mandoc and
        # groff keep it, while mandoc drops a line that holds only \&.
        text = "".join(shown)
        if text.startswith((".", "'")):
            text = "\\&" + text
        if text.endswith((" ", "\t")):
            text += "\\&"
        out.append(text)
        k += 1
    out.append(".Ed")
    return out, [items for _, items in parsed]


def escape_step(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")


def steps_text(page, examples):
    """The steps file: one step a line, 'KIND VALUE' (see
    tests/man_example_test.cpp for what each does)."""
    out = [f"# The example of {page.name}({page.section}), from {os.path.basename(page.path)}:",
           "# what is typed and what is printed, step by step (tools/md2mdoc.py)."]
    out.append("page " + page.name)
    if "tries" in page.meta:
        out.append("tries " + page.meta["tries"])
    if "unless-exists" in page.meta:
        out.append("unless-exists " + page.meta["unless-exists"])
    for terminal, items_per_line in examples:
        out.append("terminal " + (terminal or "A"))
        for items in items_per_line:
            for item in items:
                kind = item[0]
                if kind in ("out", "type", "key", "run"):
                    out.append(f"{kind} {escape_step(item[1])}")
                elif kind == "var":
                    out.append(f"var {item[1]} {escape_step(item[2])}")
                else:
                    out.append(kind)
        out.append("end")
    return "\n".join(out) + "\n"


# ---- The page ----

DATE = re.compile(r"(\d{4})-(\d{2})-(\d{2})")


def render(page):
    """The mdoc page and the steps of its examples."""
    src = page.path
    if page.name + "." + page.section + ".md" != os.path.basename(src):
        raise SourceError(src, 1, f"the title names {page.name}({page.section}); the file must be "
                                  f"{page.name}.{page.section}.md")
    m = DATE.fullmatch(page.meta.get("date", ""))
    if not m:
        raise SourceError(src, 1, "the front matter needs 'date: YYYY-MM-DD'")
    date = datetime.date(*map(int, m.groups()))
    out = [
        f'.\\" {page.name}({page.section}): made by tools/md2mdoc.py from man/{os.path.basename(src)}',
        f".Dd {date.strftime('%B')} {date.day}, {date.year}",
        f".Dt {page.name.upper()} {page.section}",
        ".Os syslab",
        ".Sh NAME",
        f".Nm {page.name}",
        ".Nd " + roff_text(page.description),
    ]
    titles = [title for title, _ in page.sections]
    if not titles or titles[0] != "SYNOPSIS":
        raise SourceError(src, 1, "the first section is SYNOPSIS (NAME comes from the title)")
    if "EXAMPLES" not in titles:
        raise SourceError(src, 1, "every page has an EXAMPLES section")
    examples = []
    for title, blocks in page.sections:
        out.append(".Sh " + title)
        first = True
        for block in blocks:
            err_at = lambda n: (lambda text: SourceError(src, n, text))
            inline = Inline(page, err_at(block.line))
            if block.kind == "sub":
                out.append(".Ss " + block.title)
                first = True
                continue
            # A display makes its own space before it.
            if not first and block.kind == "para":
                out.append(".Pp")
            first = False
            if block.kind == "para":
                for n, text in block.lines:
                    out.extend(Inline(page, err_at(n)).lines(text))
            elif block.kind == "bullets":
                out.append(".Bl -bullet")
                for item in block.items:
                    out.append(".It")
                    for n, text in item:
                        out.extend(Inline(page, err_at(n)).lines(text))
                out.append(".El")
            elif block.kind == "tags":
                out.append(".Bl -tag -width Ds")
                for (n, term), body in block.items:
                    out.append(".It " + Inline(page, err_at(n)).macro_args(term))
                    for m_, text in body:
                        out.extend(Inline(page, err_at(m_)).lines(text))
                out.append(".El")
            elif block.kind == "code":
                out.append(".Bd -literal -offset indent")
                out.extend(roff_line(text) for _, text in block.body)
                out.append(".Ed")
            elif block.kind == "example":
                if title != "EXAMPLES":
                    raise SourceError(src, block.line, "example blocks belong in EXAMPLES")
                display, items = example_display(block.body, err_at)
                out.extend(display)
                examples.append((block.terminal, items))
    if not examples:
        raise SourceError(src, 1, "EXAMPLES holds no ```example block")
    check_dialogue(page, examples)
    return "\n".join(out) + "\n", steps_text(page, examples)


def check_dialogue(page, examples):
    """An example starts each terminal with a command, and uses terminals A
    and B only when it uses both."""
    terminals = {t for t, _ in examples}
    if terminals - {"", "A", "B"} or ("" in terminals and len(terminals) > 1):
        raise SourceError(page.path, 1, "examples are all ```example, or all ```example A / B")
    started = set()
    for terminal, lines in examples:
        for items in lines:
            if items[0][0] == "run":
                started.add(terminal)
            elif terminal not in started:
                raise SourceError(page.path, 1, f"terminal {terminal or 'A'} shows output before any command")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                os.utime(path)
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    parser = argparse.ArgumentParser(description="Makes mdoc pages and example steps from man/*.md.")
    parser.add_argument("--pages", required=True, help="directory for NAME.1")
    parser.add_argument("--steps", required=True, help="directory for NAME.steps")
    parser.add_argument("sources", nargs="+")
    args = parser.parse_args()
    os.makedirs(args.pages, exist_ok=True)
    os.makedirs(args.steps, exist_ok=True)
    try:
        for src in args.sources:
            page = read_source(src)
            mdoc, steps = render(page)
            write_if_changed(os.path.join(args.pages, f"{page.name}.{page.section}"), mdoc)
            write_if_changed(os.path.join(args.steps, f"{page.name}.steps"), steps)
    except SourceError as e:
        print(f"md2mdoc: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
