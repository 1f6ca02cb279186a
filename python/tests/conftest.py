"""What the tests share: the rule's cases (tests/cases.txt, which the C++
and JavaScript tests read too), the rule stated a code point at a time, and
the native program, the reference for random documents."""

import os
import pathlib
import subprocess

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("TAGCASE_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
# Random examples per property test. The suite's runs of these tests against
# a wheel under an emulated CPU take fewer: there they check the wheel's
# build, whose code the native run has searched with the full count.
RANDOM_EXAMPLES = int(os.environ.get("TAGCASE_RANDOM_EXAMPLES", "200"))


def _unescape(text):
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] != "\\" or i + 1 == len(text):
            out.append(ord(text[i]))
            i += 1
            continue
        code = text[i + 1]
        if code == "x":
            out.append(int(text[i + 2 : i + 4], 16))
            i += 4
        else:
            out.append({"n": 10, "r": 13, "t": 9, "0": 0}.get(code, ord(code)))
            i += 2
    return bytes(out)


def read_cases():
    cases = []
    for line in (SOURCE_DIR / "tests" / "cases.txt").read_text("latin-1").split("\n"):
        if line.startswith("in:"):
            cases.append([_unescape(line[3:]), None])
        elif line.startswith("out:"):
            cases[-1][1] = _unescape(line[4:])
    return [tuple(case) for case in cases]


def reference(units, in_tag=False, in_quote=False):
    """The rule on a sequence of code units (ints), a unit at a time."""
    out = []
    for unit in units:
        in_tag = unit == 0x3C or (in_tag and unit != 0x3E)
        if in_tag and unit == 0x22:
            in_quote = not in_quote
        out.append(unit - 0x20 if in_tag and not in_quote and 0x61 <= unit <= 0x7A else unit)
    return out, in_tag, in_quote


def reference_str(text):
    return "".join(map(chr, reference(map(ord, text))[0]))


@pytest.fixture(scope="session")
def native():
    program = os.environ.get("TAGCASE_PROGRAM")
    if not program:
        pytest.fail("TAGCASE_PROGRAM is not set: run the tests with ctest")

    def run(data):
        return subprocess.run([program], input=data, stdout=subprocess.PIPE, check=True).stdout

    return run
