#!/usr/bin/python3
"""Runs and checks the examples of tagcase's documents.

Every fenced block of a document is one of the forms CONTRIBUTING.md lists:

  console          shell transcripts: each "$ " line is run by bash in a fresh
                   temporary folder per block, and what it prints (stdout and
                   stderr) must be the lines after it, up to the next "$ ".
  pycon            doctests, run with the built package importable.
  python           scripts, which must exit 0.
  c, cpp, cmake    exact copies of the examples/ file named on the line just
                   before the fence as <!-- example: examples/PATH -->.
  js               ES modules, run by node with the npm package importable.
  text             not examples.

and every relative link (and its #anchor) between the documents resolves.

  check_docs.py [options] DOCUMENT...     the documents, each checked whole
  check_docs.py --manual-page tagcase.1   the manual page's EXAMPLES

Exit status: 0 when everything holds, 1 when something does not (each fault
named with its document and line), 77 when a tool an example needs is absent.
"""

import argparse
import os
import re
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


def fenced_blocks(document, text):
    """The document's fenced blocks, and faults in its fences."""
    blocks, faults = [], []
    lines = text.split("\n")
    index = 0
    while index < len(lines):
        opening = re.match(r"^( *)(```+)(.*)$", lines[index])
        if not opening:
            index += 1
            continue
        indent, fence, info = opening.groups()
        start = index + 1
        end = start
        while end < len(lines) and not re.match(rf"^ {{0,{len(indent) + 3}}}{fence}\s*$", lines[end]):
            end += 1
        if end == len(lines):
            faults.append(f"{document}:{index + 1}: a fence that is never closed")
            break
        form = info.strip().split(" ")[0]
        body = [line[len(indent):] if line.startswith(indent) else line for line in lines[start:end]]
        mark = lines[index - 1].strip() if index > 0 else ""
        blocks.append(Block(document, start + 1, form, "".join(line + "\n" for line in body), mark))
        index = end + 1
    return blocks, faults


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
    return faults


# Links: [text](target) and ![alt](target), outside code.
LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
# ...and reference definitions: [name]: target
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?")


def slug(heading):
    """GitHub's anchor for a heading."""
    heading = re.sub(r"`", "", heading.strip().lower())
    heading = re.sub(r"[^\w\- ]", "", heading)
    return heading.replace(" ", "-")


def anchors(path):
    text = path.read_text(encoding="utf-8")
    names, seen = set(), {}
    in_fence = False
    for line in text.split("\n"):
        if re.match(r"^ *```", line):
            in_fence = not in_fence
            continue
        heading = re.match(r"^#{1,6} +(.*?)#*\s*$", line)
        if heading and not in_fence:
            base = slug(heading.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            names.add(base if count == 0 else f"{base}-{count}")
    return names


def prose_lines(text):
    """The document's lines outside fences, with inline code blanked."""
    in_fence = False
    for number, line in enumerate(text.split("\n"), 1):
        if re.match(r"^ *```", line):
            in_fence = not in_fence
            continue
        if not in_fence:
            yield number, re.sub(r"`[^`]*`", "``", line)


def check_links(document, text, root):
    faults = []
    base = (root / document).parent
    for number, line in prose_lines(text):
        for target in LINK.findall(line) + REFERENCE.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                continue  # https:, mailto: and the like
            path_part, _, anchor = target.partition("#")
            place = (base / path_part).resolve() if path_part else (root / document).resolve()
            try:
                place.relative_to(root.resolve())
            except ValueError:
                faults.append(f"{document}:{number}: {target} leads out of the repository")
                continue
            if not place.exists():
                faults.append(f"{document}:{number}: {target}: no such file")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("documents", nargs="*")
    parser.add_argument("--root", default=str(Path(__file__).resolve().parents[2]),
                        help="the source tree, which links and examples/ are read from")
    parser.add_argument("--manual-page", help="run the console examples of this manual page")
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
    for document in options.documents:
        text = (root / document).read_text(encoding="utf-8")
        blocks, fence_faults = fenced_blocks(document, text)
        faults += fence_faults + check_forms(blocks, root) + check_links(document, text, root)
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
