#!/usr/bin/python3
"""Runs and checks the examples of tagcase's documents.

Every fenced block of a document (``` or ~~~) is one of the forms
CONTRIBUTING.md lists:

  console          shell transcripts: each "$ " line is run by bash in a fresh
                   temporary folder per block, and what it prints (stdout and
                   stderr) must be the lines after it, up to the next "$ ".
  pycon            doctests, run with the built package importable.
  python           scripts, which must exit 0.
  c, cpp, cmake    exact copies of the examples/ file named on the line just
                   before the fence as <!-- example: examples/PATH -->, which
                   examples/CMakeLists.txt must build.
  js               ES modules, run by node with the npm package importable.
  text             not examples.

and every relative link (and its #anchor) between the documents resolves:
Markdown's, HTML's and reference links, each reference defined; in a git
checkout, to a file that git tracks.

  check_docs.py [options] DOCUMENT...     the documents, each checked whole
  check_docs.py --manual-page tagcase.1   the manual page's EXAMPLES
      [--changelog CHANGELOG.md]          ...and its date, the newest release's

Exit status: 0 when everything holds, 1 when something does not (each fault
named with its document and line), 77 when a tool an example needs is absent.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

FORMS = {"console", "pycon", "python", "c", "cpp", "cmake", "js", "text"}
QUOTED = {"c", "cpp", "cmake"}
EXAMPLE_MARK = re.compile(r"^<!-- example: (examples/[^ ]+) -->$")
COMMAND_TIMEOUT = 120


class Block:
    def __init__(self, document, line, form, text, mark):
        self.document = document  # path as given, for messages
        self.line = line  # the first line inside the fence, from 1
        self.form = form
        self.text = text
        self.mark = mark  # the line just before the fence

    def where(self):
        return f"{self.document}:{self.line}"


# A fence opens with three or more backticks or tildes and closes with a run
# of the same character at least as long, as CommonMark has it (a backtick
# fence's info string holds no backtick).
OPENING = re.compile(r"^( *)(`{3,}|~{3,})(.*)$")


def fences(lines):
    """(opening, closing, indent, info) for each fenced block of the lines,
    as indexes; closing is len(lines) for a fence that is never closed."""
    found = []
    index = 0
    while index < len(lines):
        opening = OPENING.match(lines[index])
        if not opening or (opening.group(2)[0] == "`" and "`" in opening.group(3)):
            index += 1
            continue
        indent, fence, info = opening.groups()
        closing = re.compile(rf"^ {{0,{len(indent) + 3}}}{re.escape(fence[0])}{{{len(fence)},}}\s*$")
        end = index + 1
        while end < len(lines) and not closing.match(lines[end]):
            end += 1
        found.append((index, end, indent, info))
        index = end + 1
    return found


def fenced_blocks(document, text):
    """The document's fenced blocks, and faults in its fences."""
    blocks, faults = [], []
    lines = text.split("\n")
    for index, end, indent, info in fences(lines):
        start = index + 1
        if end == len(lines):
            faults.append(f"{document}:{index + 1}: a fence that is never closed")
            break
        form = info.strip().split(" ")[0]
        body = [line[len(indent):] if line.startswith(indent) else line for line in lines[start:end]]
        mark = lines[index - 1].strip() if index > 0 else ""
        blocks.append(Block(document, start + 1, form, "".join(line + "\n" for line in body), mark))
    return blocks, faults


# A plain-text document (the release archives' READMEs) shows a transcript as
# an indented paragraph whose first line is a "$ " command; other indented
# paragraphs (commands for the reader to adapt, such as installing) are not run.
TEXT_INDENT = "    "


def text_transcripts(document, text):
    """The indented transcripts of a plain-text document."""
    blocks, paragraph, start = [], [], 0
    for number, line in enumerate(text.split("\n") + [""], 1):
        if line.startswith(TEXT_INDENT) and line.strip():
            if not paragraph:
                start = number
            paragraph.append(line[len(TEXT_INDENT):])
            continue
        if paragraph and paragraph[0].startswith("$ "):
            blocks.append(Block(document, start, "console", "".join(part + "\n" for part in paragraph), ""))
        paragraph = []
    return blocks


def check_forms(blocks, root):
    faults = []
    for block in blocks:
        if block.form not in FORMS:
            shown = block.form or "(no language)"
            faults.append(f"{block.where()}: ```{shown} is not an example form "
                          f"({', '.join(sorted(FORMS))})")
        if block.form in QUOTED:
            match = EXAMPLE_MARK.match(block.mark)
            if not match:
                faults.append(f"{block.where()}: a ```{block.form} block must follow "
                              "<!-- example: examples/PATH --> on the line before its fence")
                continue
            source = root / match.group(1)
            if not source.is_file():
                faults.append(f"{block.where()}: {match.group(1)} does not exist")
            elif source.read_text(encoding="utf-8") != block.text:
                faults.append(f"{block.where()}: the block differs from {match.group(1)}")
            elif not built_by_examples(root, match.group(1)):
                faults.append(f"{block.where()}: examples/CMakeLists.txt does not build {match.group(1)}, "
                              "so the quote is never compiled")
    return faults


def built_by_examples(root, example):
    """Whether examples/CMakeLists.txt is the example or names it, so that the
    examples' build (examples.sh) compiles it."""
    listing = root / "examples" / "CMakeLists.txt"
    name = example.removeprefix("examples/")
    if name == "CMakeLists.txt":
        return True
    if not listing.is_file():
        return False
    code = "\n".join(line.split("#")[0] for line in listing.read_text(encoding="utf-8").split("\n"))
    return name in re.split(r"[\s()\"]+", code)


# Links, outside code: [text](target) and ![alt](target), whose text may
# wrap onto the next line; HTML's <a href> and <img src>; and reference
# definitions, [name]: target.
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*([^)\s]+)(?:\s+\"[^\"]*\")?\s*\)")
HTML_LINK = re.compile(r"<(?:a|img)\s[^>]*?\b(?:href|src)\s*=\s*(?:\"([^\"]*)\"|'([^']*)')", re.IGNORECASE)
REFERENCE = re.compile(r"^ {0,3}\[([^\]]+)\]:\s*<?([^\s>]+)>?", re.MULTILINE)
# ...and uses of references: [text][name], or [name][] for short; not one
# followed by ( or :, which is a link or a definition of its own.
REFERENCE_USE = re.compile(r"(?<!\\)\[((?:[^\[\]]|\[[^\]]*\])*)\]\[([^\[\]]*)\](?![(:])")


def label(name):
    """A reference's name as Markdown matches it: case and spacing aside."""
    return " ".join(name.split()).casefold()


def slug(heading):
    """GitHub's anchor for a heading."""
    heading = re.sub(r"`", "", heading.strip().lower())
    heading = re.sub(r"[^\w\- ]", "", heading)
    return heading.replace(" ", "-")


def fenced_line_numbers(lines):
    """The indexes of the lines that belong to fenced blocks, fences included."""
    inside = set()
    for opening, closing, _, _ in fences(lines):
        inside.update(range(opening, min(closing, len(lines) - 1) + 1))
    return inside


def anchors(path):
    lines = path.read_text(encoding="utf-8").split("\n")
    fenced = fenced_line_numbers(lines)
    names, seen = set(), {}
    for index, line in enumerate(lines):
        heading = re.match(r"^#{1,6} +(.*?)#*\s*$", line)
        if heading and index not in fenced:
            base = slug(heading.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            names.add(base if count == 0 else f"{base}-{count}")
    return names


def prose(text):
    """The document with its fenced lines and inline code blanked, so that
    what is left keeps its line numbers and links may span lines."""
    lines = text.split("\n")
    fenced = fenced_line_numbers(lines)
    return "\n".join("" if index in fenced else re.sub(r"`[^`]*`", "``", line)
                     for index, line in enumerate(lines))


def tracked_files(root):
    """The files git tracks in root, relative to it; None where root is not
    the top of a git checkout (a source archive), or git is absent."""
    try:
        top = subprocess.run(["git", "-C", str(root), "rev-parse", "--show-toplevel"],
                             capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
        if top.returncode != 0 or Path(top.stdout.strip()).resolve() != root.resolve():
            return None
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z"], capture_output=True, timeout=COMMAND_TIMEOUT,
                                check=True)
    except (OSError, subprocess.SubprocessError):
        return None
    return {name.decode("utf-8", "surrogateescape") for name in listed.stdout.split(b"\0") if name}


def is_tracked(relative, tracked):
    """Whether a file, or a folder holding files, is tracked."""
    if relative == ".":
        return bool(tracked)
    return relative in tracked or any(name.startswith(relative + "/") for name in tracked)


def check_links(document, text, root, tracked=None):
    """Faults in the document's relative links. tracked: the files a link may
    name, where the source is a git checkout (a file only in the working
    tree, such as one under build/, is in no one else's copy)."""
    faults = []
    base = (root / document).parent
    plain = prose(text)
    defined = {label(name) for name, _ in REFERENCE.findall(plain)}
    targets = [(match.start(), match.group(1)) for match in LINK.finditer(plain)]
    targets += [(match.start(), match.group(1) or match.group(2) or "") for match in HTML_LINK.finditer(plain)]
    targets += [(match.start(), match.group(2)) for match in REFERENCE.finditer(plain)]
    for match in REFERENCE_USE.finditer(plain):
        name = match.group(2) or match.group(1)
        if label(name) not in defined:
            number = plain.count("\n", 0, match.start()) + 1
            faults.append(f"{document}:{number}: [{name}] is a reference that nothing defines")
    for offset, target in sorted(targets):
        number = plain.count("\n", 0, offset) + 1
        if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.IGNORECASE):
            continue  # https:, mailto: and the like
        path_part, _, anchor = target.partition("#")
        place = Path(os.path.normpath(base / path_part)) if path_part else root / document
        try:
            place.resolve().relative_to(root.resolve())
        except ValueError:
            faults.append(f"{document}:{number}: {target} leads out of the repository")
            continue
        relative = Path(os.path.relpath(os.path.abspath(place), os.path.abspath(root))).as_posix()
        if not place.exists():
            faults.append(f"{document}:{number}: {target}: no such file")
        elif tracked is not None and not is_tracked(relative, tracked):
            faults.append(f"{document}:{number}: {target}: a file that git does not track")
        elif anchor and place.suffix == ".md" and anchor not in anchors(place):
            faults.append(f"{document}:{number}: {target}: no heading with that anchor")
        elif anchor and place.suffix != ".md":
            faults.append(f"{document}:{number}: {target}: an anchor into a file that is not Markdown")
    return faults


def transcript(block):
    """A console block's commands, each with the output it shows."""
    commands = []
    for line in block.text.split("\n")[:-1]:
        if line.startswith("$ "):
            commands.append([line[2:], []])
        elif not commands:
            raise ValueError(f"{block.where()}: a console block must start with a \"$ \" command")
        else:
            commands[-1][1].append(line)
    return commands


def run_console(block, environment):
    try:
        commands = transcript(block)
    except ValueError as fault:
        return [str(fault)]
    folder = tempfile.mkdtemp(prefix="tagcase-doc-")
    try:
        for command, shown in commands:
            wanted = "".join(line + "\n" for line in shown)
            try:
                ran = subprocess.run(["bash", "-c", command], cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT)
            except subprocess.TimeoutExpired:
                return [f"{block.where()}: `{command}` took more than {COMMAND_TIMEOUT} s"]
            printed = ran.stdout.decode("utf-8", "backslashreplace")
            if printed != wanted:
                return [f"{block.where()}: `{command}` printed\n{indent(printed)}where the document shows\n"
                        f"{indent(wanted)}"]
            if ran.returncode != 0 and not shown:
                return [f"{block.where()}: `{command}` exited with status {ran.returncode} and the document "
                        "shows no message"]
        return []
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def indent(text):
    return "".join(f"    | {line}\n" for line in text.split("\n")[:-1]) if text else "    (nothing)\n"


def run_script(block, command, suffix, environment, setup=None):
    """Runs the block as a file, from a fresh folder; its lines keep their numbers."""
    holder = tempfile.mkdtemp(prefix="tagcase-doc-script-")
    folder = tempfile.mkdtemp(prefix="tagcase-doc-")
    try:
        if setup:
            setup(holder)
        script = Path(holder) / f"example{suffix}"
        script.write_text("\n" * (block.line - 1) + block.text, encoding="utf-8")
        try:
            ran = subprocess.run(command + [str(script)], cwd=folder, env=environment, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT)
        except subprocess.TimeoutExpired:
            return [f"{block.where()}: the {block.form} block took more than {COMMAND_TIMEOUT} s"]
        if ran.returncode != 0:
            output = ran.stdout.decode("utf-8", "backslashreplace").replace(str(script), block.document)
            return [f"{block.where()}: the {block.form} block failed (status {ran.returncode}):\n{indent(output)}"]
        return []
    finally:
        shutil.rmtree(holder, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)


def run_blocks(blocks, options, environment):
    faults, skipped = [], []
    for block in blocks:
        if block.form not in options.forms:
            continue
        if block.form == "console":
            if not options.program_dir:
                skipped.append(f"{block.where()}: no program given (--program-dir)")
                continue
            faults += run_console(block, environment)
        elif block.form in ("python", "pycon"):
            if not options.python_path:
                skipped.append(f"{block.where()}: the Python package was not built (Debian: python3-dev)")
                continue
            command = [options.python, "-m", "doctest"] if block.form == "pycon" else [options.python]
            faults += run_script(block, command, ".txt" if block.form == "pycon" else ".py", environment)
        elif block.form == "js":
            if not options.package:
                skipped.append(f"{block.where()}: js blocks run where the npm package is built (preset wasm)")
                continue

            def link_package(holder):
                modules = Path(holder) / "node_modules"
                modules.mkdir()
                (modules / "tagcase").symlink_to(options.package)

            faults += run_script(block, [options.node], ".mjs", environment, link_package)
    return faults, skipped


# \e last: what it gives is a backslash that no other escape may read.
ROFF_ESCAPES = [("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\&", ""), ("\\(ti", "~"), ("\\e", "\\")]


def manual_page_blocks(path):
    """The console examples of a manual page: its .EX blocks under EXAMPLES."""
    blocks, section, inside, start, body = [], "", False, 0, []
    for number, line in enumerate(path.read_text(encoding="utf-8").split("\n"), 1):
        if line.startswith(".SH "):
            section = line[4:].strip().strip('"')
        elif line.startswith(".EX") and section == "EXAMPLES":
            inside, start, body = True, number + 1, []
        elif line.startswith(".EE") and inside:
            inside = False
            blocks.append(Block(str(path), start, "console", "".join(line + "\n" for line in body), ""))
        elif inside:
            unknown = line
            for escape, _ in ROFF_ESCAPES:
                unknown = unknown.replace(escape, "")
            if "\\" in unknown:
                raise SystemExit(f"{path}:{number}: a roff escape this check does not know: {line}")
            for escape, plain in ROFF_ESCAPES:
                line = line.replace(escape, plain)
            body.append(line)
    return blocks


def check_manual_date(page, changelog):
    """The manual page's date (its .TH line's third field) must be the newest
    release's in the changelog: "## X.Y.Z (YYYY-MM-DD HH:MM UTC)"."""
    release = re.search(r"^## \d+\.\d+\.\d+ \((\d{4}-\d{2}-\d{2})[ )]",
                        changelog.read_text(encoding="utf-8"), re.MULTILINE)
    if not release:
        return [f"{changelog}: no release heading \"## X.Y.Z (YYYY-MM-DD ...)\""]
    for number, line in enumerate(page.read_text(encoding="utf-8").split("\n"), 1):
        if line.startswith(".TH "):
            fields = shlex.split(line)
            date = fields[3] if len(fields) > 3 else "(none)"
            if date != release.group(1):
                return [f"{page}:{number}: the manual page is dated {date}, the newest release "
                        f"in {changelog} {release.group(1)}"]
            return []
    return [f"{page}: no .TH line"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("documents", nargs="*")
    parser.add_argument("--root", default=str(Path(__file__).resolve().parents[2]),
                        help="the source tree, which links and examples/ are read from")
    parser.add_argument("--manual-page", help="run the console examples of this manual page")
    parser.add_argument("--changelog", help="with --manual-page: the page's date must be this changelog's newest "
                        "release's")
    parser.add_argument("--program-dir", help="the folder of the built tagcase program, put first on PATH")
    parser.add_argument("--python", default=sys.executable, help="the Python that runs python and pycon blocks")
    parser.add_argument("--python-path", help="the folder holding the built tagcase package")
    parser.add_argument("--node", default="node")
    parser.add_argument("--package", help="the built npm package's folder, importable as \"tagcase\"")
    parser.add_argument("--forms", default="console,pycon,python,js",
                        help="which forms of block to run (all are still checked for form and links)")
    options = parser.parse_args()
    options.forms = set(options.forms.split(","))
    for name in ("program_dir", "python_path", "package"):
        if getattr(options, name):
            setattr(options, name, os.path.abspath(getattr(options, name)))
    root = Path(options.root)

    environment = dict(os.environ)
    path = [options.program_dir] if options.program_dir else []
    path.append(str(Path(options.python).parent))
    environment["PATH"] = os.pathsep.join(path + [environment.get("PATH", "")])
    if options.python_path:
        environment["PYTHONPATH"] = options.python_path
    environment.pop("PYTHONSTARTUP", None)
    environment["LC_ALL"] = "C.UTF-8"

    faults, skipped = [], []
    if options.manual_page:
        more, skip = run_blocks(manual_page_blocks(Path(options.manual_page)), options, environment)
        faults += more
        skipped += skip
        if not manual_page_blocks(Path(options.manual_page)):
            faults.append(f"{options.manual_page}: no examples found under EXAMPLES")
        if options.changelog:
            faults += check_manual_date(Path(options.manual_page), Path(options.changelog))
    tracked = tracked_files(root) if options.documents else None
    for document in options.documents:
        text = (root / document).read_text(encoding="utf-8")
        if document.endswith(".txt"):
            blocks = text_transcripts(document, text)
            if not blocks:
                faults.append(f"{document}: no indented \"$ \" transcript found")
        else:
            blocks, fence_faults = fenced_blocks(document, text)
            faults += fence_faults + check_forms(blocks, root) + check_links(document, text, root, tracked)
        more, skip = run_blocks(blocks, options, environment)
        faults += more
        skipped += skip
        ran = sum(block.form in options.forms for block in blocks)
        print(f"{document}: {len(blocks)} blocks, {ran} of them run or skipped here")
    for fault in faults:
        print(f"FAIL {fault}")
    for skip in skipped:
        print(f"SKIP {skip}")
    if faults:
        return 1
    return 77 if skipped else 0


if __name__ == "__main__":
    sys.exit(main())
