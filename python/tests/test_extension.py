"""The extension module as a Python object: subclasses of Converter copied
and pickled (in a child process, where a crash shows as a signal), Ctrl+C
answered during a long conversion, the GIL released while one runs, and the
stubs checked against the module by stubtest."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tagcase

CHILD_SCRIPT = textwrap.dedent(
    """
    import copy, pickle, sys
    import tagcase

    class Plain(tagcase.Converter):
        pass

    class Slotted(tagcase.Converter):
        __slots__ = ("name", "count")

    class Named(tagcase.Converter):
        # An __init__ with other arguments: restoring must not call it.
        def __init__(self, name):
            super().__init__(in_tag=False)
            self.name = name

    class Custom(tagcase.Converter):
        def __getstate__(self):
            return {"saved": self.label.upper()}

        def __setstate__(self, state):
            self.label = "restored " + state["saved"]

    made = {"plain": Plain(), "slotted": Slotted(), "named": Named("n"), "custom": Custom()}
    made["plain"].tags = ["td"]
    made["slotted"].name, made["slotted"].count = "s", 3
    made["custom"].label = "c"
    for name, converter in made.items():
        converter.convert('<a title="x')
        twins = [copy.copy(converter), copy.deepcopy(converter), pickle.loads(pickle.dumps(converter)),
                 pickle.loads(pickle.dumps(converter, protocol=0))]
        for twin in twins:
            attributes = {key: getattr(twin, key) for key in ("tags", "name", "count", "label") if hasattr(twin, key)}
            print(name, type(twin).__name__, twin.in_tag, twin.in_quote, twin.convert('y">b<c>'), sorted(attributes.items()))
    deep = copy.deepcopy(made["plain"])
    deep.tags.append("p")
    print("deep copy shares nothing:", made["plain"].tags)
    """
)


def test_subclasses_copy_and_pickle_with_their_attributes_and_flags(tmp_path):
    # Before, a copy of a subclass's instance was allocated without its
    # dict and GC header, and crashed; pickles dropped the attributes.
    (tmp_path / "child.py").write_text(CHILD_SCRIPT)
    package_folder = str(pathlib.Path(tagcase.__file__).parents[1])
    child = subprocess.run(
        [sys.executable, "child.py"],
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": package_folder},
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert child.returncode == 0, f"the child ended with {child.returncode}: {child.stderr}"
    expected_tail = 'True True y">b<C> '
    lines = child.stdout.splitlines()
    expected = {
        "plain": "[('tags', ['td'])]",
        "slotted": "[('count', 3), ('name', 's')]",
        "named": "[('name', 'n')]",
        "custom": "[('label', 'restored C')]",
    }
    for name, attributes in expected.items():
        twins = [line for line in lines if line.startswith(name + " ")]
        assert len(twins) == 4, lines
        for line in twins:
            assert line == f"{name} {name.capitalize()} {expected_tail}{attributes}"
    assert lines[-1] == "deep copy shares nothing: ['td']"


def test_restoring_refuses_what_is_not_a_converter():
    with pytest.raises(TypeError, match="subclass of tagcase.Converter"):
        tagcase._tagcase._restore_converter(dict, True, False)


class Interrupted(Exception):
    pass


def interrupt_during(call, delay):
    """Runs call() with a signal sent DELAY seconds after it began, handled
    as Ctrl+C's is. Returns ("stopped", seconds from the signal to the
    call's end), ("finished late", ...) when the call ended normally
    although the signal came before its end, or ("too late", None).

    The kernel's interval timer sends it (SIGALRM, whose Python handler runs
    where SIGINT's would): a thread of ours would need the GIL to send it,
    and on a busy machine it got the GIL only once the call had ended."""
    handled = []
    armed = [False]

    def handler(signum, frame):
        handled.append(time.perf_counter())
        if armed[0]:
            raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        armed[0] = True
        began = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, delay)
        sent = began + delay
        try:
            call()
            outcome = "finished"
        except Interrupted:
            outcome = "stopped"
        armed[0] = False
        ended = time.perf_counter()
        while not handled:  # the signal, if it came after the call
            time.sleep(0.001)
    finally:
        armed[0] = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    if outcome == "stopped":
        return "stopped", ended - sent
    return ("finished late", ended - sent) if sent < ended else ("too late", None)


def median_seconds(call, times=3):
    samples = []
    for _ in range(times):
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return sorted(samples)[len(samples) // 2]


def wide_document():
    # Two-byte code points: the slowest str to convert, by code points.
    return '<td class="x">\u65e5\u672c</td>' * (3 << 20)


def test_ctrl_c_stops_a_long_conversion_soon():
    # A conversion of many times a slice: the signal, sent early, stops it
    # inside the call (before, it waited for the whole call), in a fraction
    # of the time the whole takes, measured beside it (a wide margin: a
    # slice is about a sixteenth).
    document = wide_document()
    whole = median_seconds(lambda: tagcase.convert(document))
    kept = []  # the result lives on, so that freeing it is not timed
    for _attempt in range(5):
        began = time.perf_counter()
        outcome, latency = interrupt_during(lambda: kept.append(tagcase.convert(document)), delay=whole / 10)
        kept.clear()
        if outcome != "too late":
            break
        whole = time.perf_counter() - began  # the machine got faster: the call as it runs now
    assert outcome == "stopped", f"{outcome}: the call of {whole:.2f} s went on {latency} s after the signal"
    assert latency < whole / 2, f"answered {latency:.3f} s after the signal; the whole takes {whole:.3f} s"


# A str of each width beyond ASCII, of many slices: the stable-ABI module
# reads each its own way, through copies Python makes, which it now makes a
# slice at a time. (An ASCII str it reads where it lies, and converts in
# slices; the copy into the new str, at the end, is answered after.)
STR_KINDS = {
    "Latin-1": '<td class="\u00e9">\u00e0b</td>',
    "two-byte": '<td class="x">\u65e5\u672c</td>',
    "four-byte": '<td class="x">\U0001f600b</td>',
}


@pytest.mark.parametrize("moment", [0.1, 0.4], ids=["early", "midway"])
@pytest.mark.parametrize("kind", STR_KINDS)
def test_ctrl_c_stops_a_long_str_conversion_soon_whenever_it_comes(kind, moment):
    # Sent at a set moment of a call that takes many slices, the signal
    # stops it in a small part of the whole call's time, measured beside it
    # (a wide margin: a slice is a small part of the whole). Before, the
    # stable-ABI module answered only after Python's copy of the whole str,
    # and the other after a slice of 64 MiB (a Latin-1 str of 44 MiB: the
    # whole). The join of the stable-ABI module's slices, at the end, is one
    # copy that the signal waits for: the moments come before it.
    document = STR_KINDS[kind] * (2 << 20)
    whole = median_seconds(lambda: tagcase.convert(document))
    kept = []
    for _attempt in range(5):
        began = time.perf_counter()
        outcome, latency = interrupt_during(lambda: kept.append(tagcase.convert(document)), delay=whole * moment)
        kept.clear()
        if outcome != "too late":
            break
        whole = time.perf_counter() - began  # the machine got faster: the call as it runs now
    assert outcome == "stopped", f"{outcome}: the call of {whole:.2f} s went on {latency} s after the signal"
    # Beside the share of the whole, what a busy machine may take to run
    # the sending thread and the handler.
    assert latency < whole / 3 + 0.05, f"answered {latency:.3f} s after the signal; the whole takes {whole:.3f} s"


def interrupt_by_timer(call, delay):
    """Runs call() with the kernel's interval timer set to send SIGALRM
    DELAY seconds after it began: a thread of ours could not send a signal
    while the call holds the GIL, and would time only what follows. Returns
    seconds from the signal to the call's end, or None if the call ended
    first."""

    def handler(signum, frame):
        raise Interrupted

    previous = signal.signal(signal.SIGALRM, handler)
    kept = []  # the result lives on, so that freeing it is not timed
    try:
        began = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            kept.append(call())
        except Interrupted:
            return time.perf_counter() - (began + delay)
        signal.setitimer(signal.ITIMER_REAL, 0)
        return None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="no interval timer")
def test_ctrl_c_stops_a_long_ascii_str_conversion_while_its_result_is_built():
    # Midway through a long ASCII str, where the stable-ABI module used to
    # copy the whole result in one call that signals waited for (256 MiB:
    # one to three seconds, half the call), the signal stops the call in a
    # small part of its time (a wide margin: a slice is a few milliseconds).
    document = '<td class="x">ab</td>' * (12 << 20)
    whole = median_seconds(lambda: tagcase.convert(document))
    latency = None
    for _attempt in range(5):
        began = time.perf_counter()
        latency = interrupt_by_timer(lambda: tagcase.convert(document), delay=whole * 0.55)
        if latency is not None:
            break
        whole = time.perf_counter() - began  # the machine got faster: the call as it runs now
    assert latency is not None, f"the call of {whole:.2f} s ended before the signal five times"
    assert latency < whole / 4 + 0.05, f"answered {latency:.3f} s after the signal; the whole takes {whole:.3f} s"


def test_an_interrupted_conversion_in_place_leaves_a_converted_start_and_can_be_finished():
    unit = b"<td align=left>x</td>"
    original = unit * (16 << 20)
    expected = tagcase.convert(original)
    buffer = bytearray(original)
    whole = median_seconds(lambda: tagcase.Converter(in_tag=True).convert_in_place(buffer))
    buffer[:] = original
    converter = tagcase.Converter(in_tag=True)
    for _attempt in range(3):
        outcome, _ = interrupt_during(lambda: converter.convert_in_place(buffer), delay=whole / 10)
        if outcome != "too late":
            break
    assert outcome == "stopped"
    # Converted up to a point (within the unit before the first tag left as
    # it was), and as it was from there.
    left = buffer.find(b"<td")
    assert len(unit) < left < len(buffer)
    view, start = memoryview(buffer), left - len(unit)
    assert view[:start] == memoryview(expected)[:start] and view[left:] == memoryview(original)[left:]
    # The converter stands where it stood; called again, it finishes.
    assert (converter.in_tag, converter.in_quote) == (True, False)
    converter.convert_in_place(buffer)
    assert buffer == expected


def count_while(running):
    ticks = 0
    while running.is_set():
        ticks += 1
    return ticks


def ticks_during(work):
    """How often this thread counts while another runs work()."""
    running = threading.Event()

    def run():
        running.set()
        work()
        running.clear()

    thread = threading.Thread(target=run)
    thread.start()
    running.wait()
    ticks = count_while(running)
    thread.join()
    return ticks


def test_the_gil_is_released_while_a_large_input_converts():
    # This thread counts while another converts, and while another sleeps
    # as long (a sleep releases the GIL): with the GIL held, it would count
    # only until the conversion began. Medians of three, side by side, and
    # a bound of an eighth of the sleeping figure: a busy machine slows both.
    data = b"<td align=left>x</td>" * (4 << 20)
    converting, sleeping = [], []
    for _ in range(3):
        start = time.perf_counter()
        converting.append(ticks_during(lambda: tagcase.convert(data)))
        took = time.perf_counter() - start
        sleeping.append(ticks_during(lambda: time.sleep(took)))
    converting.sort()
    sleeping.sort()
    assert converting[1] > sleeping[1] / 8, f"counted {converting} while converting, {sleeping} while sleeping"


def test_converters_in_separate_threads_are_each_exact():
    data = b"<td align=left>x</td>" * (4 << 20)
    results = {}

    def convert_in(name):
        converter = tagcase.Converter()
        results[name] = b"".join(converter.convert(data[i : i + (1 << 22)]) for i in range(0, len(data), 1 << 22))

    threads = [threading.Thread(target=convert_in, args=(name,)) for name in "ab"]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results["a"] == results["b"] == tagcase.convert(data)


def test_threads_converting_str_at_once_each_get_their_own_result():
    # The stable-ABI module converts a str through scratch memory that it
    # keeps between calls and uses without the GIL: threads converting at
    # the same time, at sizes below and above what it keeps, must never see
    # each other's. (The version-specific module runs the same test.)
    def markup(word, size):
        return (f'<p class="{word}">{word} <{word}>x</{word}></p>\n' * (size // 20))[:size]

    texts = [
        markup("abc", 100_000),
        markup("def", 1 << 20),
        markup("ghi", 3 << 20),
        markup("jkl", 5 << 20),
        # A lone surrogate: code points go through a wider copy.
        markup("mno", 200_000) + "\ud800" + markup("pqr", 100),
    ]
    expected = [
        tagcase.convert(text.encode("utf-8", "surrogatepass")).decode("utf-8", "surrogatepass") for text in texts
    ]
    assert all(result != text for result, text in zip(expected, texts))
    failures = []

    def convert_each(offset):
        for round_number in range(200):
            index = (offset + round_number) % len(texts)
            if tagcase.convert(texts[index]) != expected[index]:
                failures.append((offset, round_number, index))

    threads = [threading.Thread(target=convert_each, args=(offset,)) for offset in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


def test_the_stubs_agree_with_the_module(tmp_path):
    # stubtest (Debian's python3-mypy) imports the module and compares every
    # function's text signature and every name with the stubs. The allowlist
    # holds only what it cannot see: the names the package's Python modules
    # import.
    pytest.importorskip("mypy.stubtest", reason="mypy (Debian: python3-mypy) checks the stubs")
    allowlist = pathlib.Path(__file__).with_name("stubtest-allowlist.txt")
    package_folder = str(pathlib.Path(tagcase.__file__).parents[1])
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--allowlist", str(allowlist), "tagcase"],
        cwd=tmp_path,
        env={**os.environ, "PYTHONPATH": package_folder},
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
