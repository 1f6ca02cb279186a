#!/usr/bin/python3
"""check_docs.py on small documents: each fault it must find, and a document
it must pass. Usage: check_docs_test.py PROGRAM_DIR"""

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
FENCE = "```"
EXAMPLES_BUILD = "project(x C)\nadd_executable(a a.c) # not b.c\n"

# (name, document, a line the check must print; None: it must pass)
CASES = [
    ("transcript that holds",
     f"# T\n\n{FENCE}console\n$ printf '<b>x</b>\\n' > a.html\n$ tagcase < a.html\n<B>x</B>\n{FENCE}\n"
     "[up](#t) [file](examples/a.c)\n", None),
    ("wrong output",
     f"{FENCE}console\n$ printf '<b>x</b>\\n' | tagcase\n<b>x</b>\n{FENCE}\n", "printed"),
    ("missing output line",
     f"{FENCE}console\n$ printf 'a\\nb\\n'\na\n{FENCE}\n", "printed"),
    ("a failure shown as silence",
     f"{FENCE}console\n$ false\n{FENCE}\n", "exited with status 1"),
    ("each block in a fresh folder",
     f"{FENCE}console\n$ echo x > left\n{FENCE}\n\n{FENCE}console\n$ cat left\nx\n{FENCE}\n", "printed"),
    ("text before the first command",
     f"{FENCE}console\nhello\n{FENCE}\n", "must start with"),
    ("a form that is not one",
     f"{FENCE}sh\necho hi\n{FENCE}\n", "not an example form"),
    ("a fence without a language",
     f"{FENCE}\necho hi\n{FENCE}\n", "not an example form"),
    ("a doctest that fails",
     f"{FENCE}pycon\n>>> 1 + 1\n3\n{FENCE}\n", "pycon block failed"),
    ("a doctest that holds",
     f"{FENCE}pycon\n>>> 1 + 1\n2\n{FENCE}\n", None),
    ("a script that fails",
     f"{FENCE}python\nraise SystemExit(3)\n{FENCE}\n", "status 3"),
    ("a quote that differs from its file",
     f"<!-- example: examples/a.c -->\n{FENCE}c\nint main(void) {{ return 1; }}\n{FENCE}\n", "differs from"),
    ("a quote that holds",
     f"<!-- example: examples/a.c -->\n{FENCE}c\nint main(void) {{ return 0; }}\n{FENCE}\n", None),
    ("a quote that names no file",
     f"{FENCE}cpp\nint main() {{}}\n{FENCE}\n", "must follow"),
    ("a link to nothing",
     "[gone](nowhere.md)\n", "no such file"),
    ("a reference to nothing",
     "[x][ref]\n\n[ref]: gone.md\n", "no such file"),
    ("an anchor to no heading",
     "# Here\n\n[x](#there)\n", "no heading with that anchor"),
    ("a fence never closed",
     f"{FENCE}console\n$ true\n", "never closed"),
    ("a tilde fence is run",
     "~~~console\n$ printf '<b>x</b>\\n' | tagcase\n<b>x</b>\n~~~\n", "printed"),
    ("a tilde fence's form is checked",
     "~~~sh\necho hi\n~~~\n", "not an example form"),
    ("backticks do not close a tilde fence",
     f"~~~text\n{FENCE}\n[gone](nowhere.md)\n~~~\n[gone](nowhere.md)\n", "doc.md:5: nowhere.md: no such file"),
    ("a quote of a file the examples' build leaves out",
     f"<!-- example: examples/b.c -->\n{FENCE}c\nint main(void) {{ return 0; }}\n{FENCE}\n",
     "does not build examples/b.c"),
    ("a quote of the examples' build itself",
     f"<!-- example: examples/CMakeLists.txt -->\n{FENCE}cmake\n{EXAMPLES_BUILD}{FENCE}\n", None),
    ("a link wrapped onto the next line",
     "Read\n[the\nguide](nowhere.md).\n", "doc.md:2: nowhere.md: no such file"),
    ("an HTML link to nothing",
     '<p><a href="nowhere.md">the guide</a></p>\n', "nowhere.md: no such file"),
    ("an HTML image from nothing",
     "<img alt='x' src='nowhere.png'>\n", "nowhere.png: no such file"),
    ("a reference that nothing defines",
     "[the guide][guide]\n", "[guide] is a reference that nothing defines"),
    ("a short reference that nothing defines",
     "[guide][]\n", "[guide] is a reference that nothing defines"),
    ("references that hold",
     "[the guide][Guide] and [a.c][]\n\n[guide]: examples/a.c\n[A.C]: examples/a.c\n", None),
]

# In a git checkout, a link must name a file git tracks: one only in the
# working tree (an ignored build/) is in no one else's copy.
GIT_CASES = [
    ("a link to a tracked file", "[a](examples/a.c)\n", None),
    ("a link to a file only in the working tree", "[made](build/made.md)\n",
     "build/made.md: a file that git does not track"),
]


# A plain-text document: its indented paragraphs that start with "$ " are
# transcripts; other indented lines are not run.
TEXT_CASES = [
    ("a text transcript that holds",
     "Try it:\n\n    $ printf '<b>x</b>\\n' | tagcase\n    <B>x</B>\n\nInstall:\n\n    false\n", None),
    ("a text transcript that differs",
     "Try it:\n\n    $ printf '<b>x</b>\\n' | tagcase\n    <b>x</b>\n", "doc.txt:3: `printf"),
    ("a text document with no transcript", "Install:\n\n    false\n", "no indented"),
]


def run_cases(root, cases, program_dir, document="doc.md"):
    """The number of cases whose outcome is not the one expected."""
    failures = 0
    for name, text, wanted in cases:
        (Path(root) / document).write_text(text)
        ran = subprocess.run([sys.executable, str(HERE / "check_docs.py"), "--root", root,
                              "--program-dir", program_dir, "--python-path", root,
                              "--forms", "console,pycon,python", document],
                             cwd=root, capture_output=True, text=True, timeout=120)
        if wanted is None and ran.returncode != 0:
            print(f"FAIL {name}: the check failed a sound document:\n{ran.stdout}{ran.stderr}")
            failures += 1
        elif wanted is not None and (ran.returncode != 1 or wanted not in ran.stdout):
            print(f"FAIL {name}: status {ran.returncode}, no \"{wanted}\" in:\n{ran.stdout}{ran.stderr}")
            failures += 1
    return failures


def make_tree(root):
    (Path(root) / "examples").mkdir()
    (Path(root) / "examples" / "a.c").write_text("int main(void) { return 0; }\n")
    (Path(root) / "examples" / "b.c").write_text("int main(void) { return 0; }\n")
    (Path(root) / "examples" / "CMakeLists.txt").write_text(EXAMPLES_BUILD)
    (Path(root) / "build").mkdir()
    (Path(root) / "build" / "made.md").write_text("# Made\n")


def manual_date_failures(root):
    """The manual page's date against the changelog's newest release (not the
    Unreleased heading above it, nor an older release below)."""
    changelog = Path(root) / "CHANGELOG.md"
    changelog.write_text("# Changes\n\n## Unreleased\n\n## 2.1.0 (2026-03-04 10:00 UTC)\n\n"
                         "## 2.0.0 (2026-01-02 09:00 UTC)\n")
    failures = 0
    for date, wanted in (("2026-03-04", None), ("2026-01-02", "dated 2026-01-02, the newest release")):
        page = Path(root) / "tagcase.1"
        page.write_text(f'.TH TAGCASE 1 {date} "tagcase 2.1.0" "User Commands"\n.SH EXAMPLES\n.EX\n$ true\n.EE\n')
        ran = subprocess.run([sys.executable, str(HERE / "check_docs.py"), "--manual-page", str(page),
                              "--changelog", str(changelog), "--forms", "none"],
                             capture_output=True, text=True, timeout=120)
        if (ran.returncode, wanted is None or wanted in ran.stdout) != (0 if wanted is None else 1, True):
            print(f"FAIL a manual page dated {date}: status {ran.returncode}:\n{ran.stdout}{ran.stderr}")
            failures += 1
    return failures


def main():
    program_dir = str(Path(sys.argv[1]).resolve())
    cases = CASES + [(f"outside git, {name}", text, None) for name, text, _ in GIT_CASES]
    with tempfile.TemporaryDirectory() as root:
        make_tree(root)
        failures = run_cases(root, cases, program_dir) + manual_date_failures(root)
        failures += run_cases(root, TEXT_CASES, program_dir, "doc.txt")
        cases += [("manual page date", "", None)] * 2 + TEXT_CASES
    if shutil.which("git"):
        with tempfile.TemporaryDirectory() as root:
            make_tree(root)
            (Path(root) / ".gitignore").write_text("/build/\n")
            for command in (["init", "-q"], ["add", ".gitignore", "examples"]):
                subprocess.run(["git", "-C", root] + command, check=True, capture_output=True)
            failures += run_cases(root, GIT_CASES, program_dir)
            cases += GIT_CASES
    else:
        print("SKIP the cases in a git checkout: git is not installed")
    print(f"{len(cases) - failures} of {len(cases)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
