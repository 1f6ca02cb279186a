#!/usr/bin/python3
"""Times the Python package against the library's C interface in the same
process, and its stable-ABI module against the version-specific one.

On a document of 1 MiB and one of 64 MiB (tagcase_make_document's HTML, all
ASCII), on the same buffers:
- convert_in_place on a bytearray against the C interface converting that
  bytearray in place, and convert on bytes against the C interface
  converting those bytes into memory fresh from the allocator, with the
  advice the package gives its results (huge pages from 8 MiB), as a call
  that returns new bytes must. The C interface is called through ctypes
  (bench/time_library.cpp, built as libtagcase_time_library.so);
- the stable-ABI module (abi3) against the version-specific one on bytes,
  a bytearray in place, and str: ASCII, Latin-1 and two-byte code points
  (the same document with one character in 64 replaced), and both against
  re.sub(r"<[^>]*>", lambda m: m.group().upper(), s) at 1 MiB;
then strings of 20 to 100 characters, per call; then two threads
converting 256 MiB each at once against one; then the streams against
io.open on the same 64 MiB file (in the page cache): a read(65536) loop,
line iteration over bytes, and over text (UTF-8).

Each figure is timed in rounds, every round taking each figure once in
rotating order (so that noise hits all alike); a sample is as many calls as
make 64 MiB, after one call unmeasured. Prints the median over rounds and
the spread (the lowest and highest round, as a percentage of the median),
Markdown tables, and whether each target is met.

With --files instead: convert_file on 10,000 files of about 500 bytes into
a folder, with its flushes to disk (fsync of each file and its folder) and
with them left out, in alternating rounds: what the flushes cost.

With --interrupts instead: how soon each long call stops after a signal,
in both modules: SIGALRM from the kernel's interval timer at set moments of
the call (5% to 95% of its time; a thread of ours could not send one while
the call holds the GIL), its handler raising; prints the latest answer of
each call against the 0.1 s it should stay within. The inputs: str of 128
Mi code points of each width and of 256 Mi ASCII ones, 512 MiB of bytes,
convert_file and a whole-file read() of a 512 MiB file (about 3 GiB of
memory at once).

usage: bench/py_bench.py [--build DIR] [--rounds N] [--streams-only | --files | --interrupts]
(default build/release; run with Debian's Python, whose headers built the module)
"""
import argparse
import ctypes
import importlib.util
import os
import random
import re
import statistics
import subprocess
import sys
import threading
import time

ONE_LINER = r"<[^>]*>"


def regex_one_liner(text):
    return re.sub(ONE_LINER, lambda match: match.group().upper(), text)


def sample_seconds(call, size):
    """Seconds per call over as many calls as make 64 MiB, after one unmeasured."""
    calls = max(1, (64 << 20) // size)
    call()
    start = time.perf_counter_ns()
    for _ in range(calls):
        call()
    return (time.perf_counter_ns() - start) / calls / 1e9


def in_rounds(calls, size, rounds):
    """{name: (median, lowest, highest)} seconds per call, over ROUNDS rounds
    that each time every call once, in rotating order."""
    samples = {name: [] for name in calls}
    names = list(calls)
    for round_number in range(rounds):
        for k in range(len(names)):
            name = names[(round_number + k) % len(names)]
            samples[name].append(sample_seconds(calls[name], size))
    return {name: (statistics.median(times), min(times), max(times)) for name, times in samples.items()}


def rate(size, figure):
    median, low, high = figure
    return f"{size / median / 1e6:,.0f} MB/s (−{(median - low) / median:.0%} +{(high - median) / median:.0%})"


def load_abi3(build):
    """The stable-ABI module, loaded beside the version-specific one."""
    path = os.path.join(build, "python", "abi3", "tagcase", "_tagcase.abi3.so")
    found = importlib.util.spec_from_file_location("tagcase_abi3._tagcase", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def with_every(data, step, character):
    """The ASCII DATA as str, with every STEP-th byte that is not <, > or "
    replaced by CHARACTER."""
    marked = bytearray(data)
    assert b"\x01" not in marked
    for i in range(step // 2, len(marked), step):
        if marked[i] not in b'<>"':
            marked[i] = 1
    return marked.decode("ascii").replace("\x01", character)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release", help="build folder (default: build/release)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds, each taking every figure (default: 7)")
    parser.add_argument("--repeats", type=int, default=5, help="samples for the threads' figures (default: 5)")
    parser.add_argument("--streams-only", action="store_true", help="only the streams against io.open")
    parser.add_argument("--files", action="store_true", help="only convert_file's flushes on small files")
    parser.add_argument("--interrupts", action="store_true", help="only how soon long calls answer a signal")
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(os.path.join(args.build, "python")))
    import tagcase

    abi3 = load_abi3(args.build)
    library = ctypes.CDLL(os.path.join(args.build, "bench", "libtagcase_time_library.so"))
    library.time_library_in_place.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    library.time_library_in_place.restype = None
    library.time_library_into_new_buffer.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    library.time_library_into_new_buffer.restype = ctypes.c_int

    whole = subprocess.run([os.path.join(args.build, "bench", "tagcase_make_document"), "64"],
                           stdout=subprocess.PIPE, check=True).stdout
    targets = []
    print(f"tagcase {tagcase.__version__}, kernel {tagcase.kernel}, Python {sys.version.split()[0]}, "
          f"load {os.getloadavg()[0]:.1f}, medians of {args.rounds} rounds (spread: lowest and highest round)\n")

    if args.interrupts:
        return report(interrupts(tagcase, abi3))
    if args.streams_only:
        return report(streams(tagcase, whole, args.rounds))
    if args.files:
        return small_files(tagcase, whole, min(args.rounds, 3))

    # The package against the C interface.
    print("| size | C in place | Python in place | ratio | C into new memory | Python bytes | ratio |")
    print("|---|---|---|---|---|---|---|")
    for size in (1 << 20, 64 << 20):
        data = whole[:size]
        buffer = bytearray(data)
        address = ctypes.addressof((ctypes.c_char * size).from_buffer(buffer))

        def c_new(data=data, size=size):
            if library.time_library_into_new_buffer(data, size) != 0:
                raise MemoryError

        figures = in_rounds({
            "c_in_place": lambda: library.time_library_in_place(address, size),
            "in_place": lambda: tagcase.convert_in_place(buffer),
            "c_new": c_new,
            "bytes": lambda: tagcase.convert(data),
        }, size, args.rounds)
        in_place = figures["c_in_place"][0] / figures["in_place"][0]
        new = figures["c_new"][0] / figures["bytes"][0]
        print(f"| {size >> 20} MiB | {rate(size, figures['c_in_place'])} | {rate(size, figures['in_place'])} "
              f"| {in_place:.2f} | {rate(size, figures['c_new'])} | {rate(size, figures['bytes'])} | {new:.2f} |")
        targets += [
            (f"in place at {size >> 20} MiB: at least 0.9x the C interface", in_place >= 0.9),
            (f"bytes at {size >> 20} MiB: at least 0.8x the C interface into new memory", new >= 0.8),
        ]

    # The stable-ABI module against the version-specific one.
    print("\n| size | input | version-specific | stable ABI | abi3/specific time | regex one-liner "
          "| regex/abi3 |")
    print("|---|---|---|---|---|---|---|")
    for size in (1 << 20, 64 << 20):
        data = whole[:size]
        buffer = bytearray(data)
        ascii_text = data.decode("ascii")
        inputs = {
            "bytes": data,
            "bytearray in place": buffer,
            "ASCII str": ascii_text,
            "Latin-1 str": with_every(data, 64, "\u00e9"),
            "two-byte str": with_every(data, 64, "\u65e5"),
        }
        for name, value in inputs.items():
            convert = "convert_in_place" if name.endswith("in place") else "convert"
            specific, stable = getattr(tagcase, convert), getattr(abi3, convert)
            assert stable(value) == specific(value)
            figures = in_rounds({"specific": lambda: specific(value), "abi3": lambda: stable(value)},
                                size, args.rounds)
            slower = figures["abi3"][0] / figures["specific"][0]
            regex_cell = ratio_cell = "—"
            if isinstance(value, str) and size == 1 << 20:
                regex = in_rounds({"regex": lambda: regex_one_liner(value)}, 64 << 20, 3)["regex"]
                regex_cell = rate(size, regex)
                ratio_cell = f"{regex[0] / figures['abi3'][0]:.0f}x"
                targets.append((f"{name}, stable ABI, {size >> 20} MiB: at least 20x the regex one-liner",
                                regex[0] / figures["abi3"][0] >= 20))
            print(f"| {size >> 20} MiB | {name} | {rate(size, figures['specific'])} | {rate(size, figures['abi3'])} "
                  f"| {slower:.2f} | {regex_cell} | {ratio_cell} |")
            if not isinstance(value, str):
                targets.append((f"{name}, stable ABI, {size >> 20} MiB: the same speed (within 10%)",
                                slower <= 1.1))
            elif name == "ASCII str":
                targets.append((f"ASCII str, stable ABI, {size >> 20} MiB: within 1.5x the version-specific module",
                                slower <= 1.5))
            elif size == 1 << 20:
                targets.append((f"{name}, stable ABI, 1 MiB: within 2x the version-specific module", slower <= 2))

    # Short strings: markup fragments of 20 to 100 characters.
    generator = random.Random(1)
    words = ["td", "a", "class", "href", "div", "span", "x", "North", "caf\u00e9", "=", '"v"', " "]
    fragments = []
    while len(fragments) < 10_000:
        fragment = "<" + " ".join(generator.choice(words) for _ in range(generator.randint(3, 20))) + ">text</td>"
        if 20 <= len(fragment) <= 100:
            fragments.append(fragment)
    calls = len(fragments)
    short = in_rounds({
        "tagcase": lambda: [tagcase.convert(f) for f in fragments],
        "abi3": lambda: [abi3.convert(f) for f in fragments],
        "regex": lambda: [regex_one_liner(f) for f in fragments],
    }, 64 << 20, args.rounds)
    average = sum(map(len, fragments)) / calls
    per_call = {name: figure[0] / calls for name, figure in short.items()}
    print(f"\n| strings of 20-100 characters (mean {average:.0f}) | version-specific | stable ABI | regex one-liner "
          "| regex/specific |")
    print("|---|---|---|---|---|")
    print(f"| per call | {per_call['tagcase'] * 1e9:.0f} ns | {per_call['abi3'] * 1e9:.0f} ns "
          f"| {per_call['regex'] * 1e9:.0f} ns | {per_call['regex'] / per_call['tagcase']:.1f}x |")
    targets.append(("strings of 20-100 characters: at least as fast as the regex one-liner per call",
                    per_call["tagcase"] <= per_call["regex"]))

    # Threads: two converting 256 MiB each at once, against one alone.
    def convert_in_thread(buffer):
        thread = threading.Thread(target=tagcase.convert_in_place, args=(buffer,))
        thread.start()
        return thread

    buffers = [bytearray(whole) * 4 for _ in range(2)]
    alone, together = [], []
    for _ in range(args.repeats):
        start = time.perf_counter()
        convert_in_thread(buffers[0]).join()
        alone.append(time.perf_counter() - start)
        start = time.perf_counter()
        for thread in [convert_in_thread(buffer) for buffer in buffers]:
            thread.join()
        together.append(time.perf_counter() - start)
    alone, together = statistics.median(alone), statistics.median(together)
    print(f"\n| 256 MiB in place, in threads ({os.cpu_count()} CPUs) | one thread | two threads at once | two/one |")
    print("|---|---|---|---|")
    print(f"| time | {alone * 1e3:.0f} ms | {together * 1e3:.0f} ms | {together / alone:.2f} |")
    targets.append(("two threads converting 256 MiB each: clearly less than twice one", together / alone < 1.7))

    targets += streams(tagcase, whole, args.rounds)
    return report(targets)


def report(targets):
    print()
    for target, met in targets:
        print(f"- {'met' if met else 'MISSED'}: {target}")
    return 0 if all(met for _, met in targets) else 1


def small_files(tagcase, whole, rounds):
    """convert_file into a folder of 10,000 small files, with and without
    its flushes to disk; prints the time a file."""
    import shutil
    import tempfile

    count = 10_000
    root = tempfile.mkdtemp(prefix="tagcase-files-")  # TMPDIR chooses the disk
    try:
        sources, targets = os.path.join(root, "in"), os.path.join(root, "out")
        os.mkdir(sources)
        os.mkdir(targets)
        for i in range(count):
            start = (i * 4099) % (len(whole) - 500)
            with open(os.path.join(sources, f"{i}.html"), "wb") as file:
                file.write(whole[start : start + 500])
        flush = os.fsync
        times = {"with flushes": [], "without": []}
        for _ in range(rounds):
            for way in times:
                os.fsync = flush if way == "with flushes" else (lambda descriptor: None)
                begin = time.perf_counter()
                for i in range(count):
                    tagcase.convert_file(os.path.join(sources, f"{i}.html"), os.path.join(targets, f"{i}.html"))
                times[way].append(time.perf_counter() - begin)
        os.fsync = flush
    finally:
        shutil.rmtree(root)
    print(f"| {count:,} files of 500 bytes, into a folder ({rounds} rounds) | time a file |")
    print("|---|---|")
    for way, samples in times.items():
        print(f"| {way} | {statistics.median(samples) / count * 1e3:.2f} ms |")
    return 0


def streams(tagcase, whole, rounds):
    """The streams against io.open on the same 64 MiB file; the targets."""
    import tempfile

    with tempfile.NamedTemporaryFile(suffix=".html") as file:
        file.write(whole)
        file.flush()
        path = file.name

        def chunks(opener):
            with opener(path, "rb") as stream:
                while stream.read(65536):
                    pass

        def lines(opener):
            with opener(path, "rb") as stream:
                for _ in stream:
                    pass

        def text_lines(opener):
            with opener(path, "rt", encoding="utf-8") as stream:
                for _ in stream:
                    pass

        ways = {"read(65536) loop": chunks, "lines": lines, "text lines (UTF-8)": text_lines}
        calls = {}
        for name, way in ways.items():
            calls[(name, "io")] = lambda way=way: way(open)
            calls[(name, "tagcase")] = lambda way=way: way(tagcase.open)
        # Each call reads the whole file: one call a sample.
        figures = in_rounds(calls, len(whole), rounds)
    print(f"\n| {len(whole) >> 20} MiB file | io.open | tagcase.open | tagcase/io time |")
    print("|---|---|---|---|")
    targets = []
    limits = {"read(65536) loop": 1.5, "lines": 1.2}
    for name in ways:
        ratio = figures[(name, "tagcase")][0] / figures[(name, "io")][0]
        print(f"| {name} | {rate(len(whole), figures[(name, 'io')])} | {rate(len(whole), figures[(name, 'tagcase')])} "
              f"| {ratio:.2f} |")
        if name in limits:
            targets.append((f"streams, {name}: within {limits[name]}x io.open", ratio <= limits[name]))
    return targets


class Stopped(Exception):
    pass


def stop_latency(call, delay):
    """Seconds from SIGALRM, sent DELAY seconds into call(), to the call's
    end; None if the call ended first."""

    def handler(signum, frame):
        raise Stopped

    import signal

    previous = signal.signal(signal.SIGALRM, handler)
    kept = []  # the result lives on, so that freeing it is not timed
    try:
        began = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, delay)
        try:
            kept.append(call())
        except Stopped:
            return time.perf_counter() - (began + delay)
        signal.setitimer(signal.ITIMER_REAL, 0)
        return None
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def interrupts(tagcase, abi3):
    """The latest answer to a signal of each long call; the targets."""
    import shutil
    import tempfile

    mebi = 1 << 20
    moments = (0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.95)
    rows = []

    def measure(name, call):
        call()
        whole = statistics.median(sample_seconds_once(call) for _ in range(3))
        latencies = [stop_latency(call, whole * moment) for moment in moments]
        answered = [latency for latency in latencies if latency is not None]
        rows.append((name, whole, max(answered) if answered else None, len(answered)))
        print(f"| {name} | {whole:.3f} s | " + (f"{max(answered) * 1e3:.0f} ms" if answered else "-")
              + f" | {len(answered)} of {len(moments)} |", flush=True)

    print("| call | whole call | latest answer | signals inside the call |")
    print("|---|---|---|---|")
    inputs = {
        "str, 256 Mi ASCII": '<td class="x">ab</td>' * (256 * mebi // 20),
        "str, 128 Mi Latin-1": '<td class="\u00e9">\u00e0b</td>' * (128 * mebi // 20),
        "str, 128 Mi two-byte": '<td class="x">\u65e5\u672c</td>' * (128 * mebi // 20),
        "str, 128 Mi four-byte": '<td class="x">\U0001f600b</td>' * (128 * mebi // 20),
    }
    for name, document in inputs.items():
        for label, module in (("version-specific", tagcase), ("stable ABI", abi3)):
            measure(f"convert({name}), {label}", lambda: module.convert(document))
    del inputs, document
    data = b'<td class="x">ab</td>' * (512 * mebi // 20)
    measure("convert(512 MiB bytes)", lambda: tagcase.convert(data))
    buffer = bytearray(data)
    measure("convert_in_place(512 MiB bytearray)", lambda: tagcase.convert_in_place(buffer))
    del buffer
    folder = tempfile.mkdtemp(prefix="tagcase-interrupts-")  # TMPDIR chooses the disk
    try:
        source = os.path.join(folder, "in.html")
        with open(source, "wb") as file:
            file.write(data)
        del data

        def read_all():
            with tagcase.open(source) as reader:
                return reader.read()

        measure("convert_file(512 MiB file, new destination)", lambda: tagcase.convert_file(
            source, os.path.join(folder, "out.html")))
        measure("open(512 MiB file).read()", read_all)
    finally:
        shutil.rmtree(folder)
    return [(f"Ctrl+C: {name} answered within 0.1 s", latest is not None and latest <= 0.1)
            for name, _whole, latest, _count in rows]


def sample_seconds_once(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


if __name__ == "__main__":
    sys.exit(main())
