#!/usr/bin/python3
"""Times the Python package against the C library on the same bytes, and
against the regex one-liner that Python users write for the job.

On a document of 1 MiB and one of 64 MiB (tagcase_make_document's HTML,
all ASCII): convert_in_place on a bytearray and convert on bytes, against
the library's C interface called on the same bytes (tagcase_time_library:
in place, and into a buffer allocated per call, as a call that returns new
bytes must); convert on the same text as str, against bytes and against
re.sub(r"<[^>]*>", lambda m: m.group().upper(), s); then strings of 20 to
100 characters, per call; then two threads converting 256 MiB each at once
against one. Every figure is the median over rounds (each of
which takes every figure once, so that noise hits all alike) of the median
of its samples, each as many calls as make 64 MiB, after one unmeasured.
Prints Markdown tables and whether each target is met.

usage: bench/py_bench.py [--build DIR] [--repeats N] [--rounds N]
(default build/release; run with Debian's Python, whose headers built the module)
"""
import argparse
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ONE_LINER = r"<[^>]*>"


def regex_one_liner(text):
    return re.sub(ONE_LINER, lambda match: match.group().upper(), text)


def median_seconds(call, repeats, size=64 << 20):
    """Median seconds per call: each sample as many calls as make 64 MiB of
    SIZE each, after one sample unmeasured (as tagcase_time_library does)."""
    calls = max(1, (64 << 20) // size)
    times = []
    for sample in range(-1, repeats):
        start = time.perf_counter_ns()
        for _ in range(calls):
            call()
        if sample >= 0:
            times.append((time.perf_counter_ns() - start) / calls)
    return statistics.median(times) / 1e9


def library_seconds(time_library, path, size, repeats):
    """The C interface's median seconds per call, by way of calling."""
    output = subprocess.run([time_library, path, str(size), str(repeats)], check=True, capture_output=True, text=True)
    return {name: int(nanoseconds) / 1e9 for name, nanoseconds in (line.split() for line in output.stdout.splitlines())}


def rate(size, seconds):
    return f"{size / seconds / 1e6:,.0f} MB/s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release", help="build folder (default: build/release)")
    parser.add_argument("--repeats", type=int, default=5, help="samples per figure and round (default: 5)")
    parser.add_argument("--rounds", type=int, default=7, help="rounds, each taking every figure (default: 7)")
    args = parser.parse_args()
    sys.path.insert(0, os.path.abspath(os.path.join(args.build, "python")))
    import tagcase

    bench = os.path.join(args.build, "bench")
    targets = []
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "document.html")
        with open(path, "wb") as document:
            subprocess.run([os.path.join(bench, "tagcase_make_document"), "64"], stdout=document, check=True)
        with open(path, "rb") as document:
            whole = document.read()

        print(f"tagcase {tagcase.__version__}, kernel {tagcase.kernel}, Python {sys.version.split()[0]}, "
              f"load {os.getloadavg()[0]:.1f}, medians of {args.rounds} rounds of {args.repeats}\n")
        print("| size | C in place | Python in place | ratio | C into new buffer | Python bytes | ratio "
              "| Python str | str/bytes | regex one-liner | str/regex |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for size in (1 << 20, 64 << 20):
            data = whole[:size]
            text = data.decode("ascii")
            buffer = bytearray(data)
            # Rounds that take every figure once, in rotating order, so that a
            # noisy moment on a shared machine (or the wake of the library's
            # process) hits the library and the package alike.
            def time_library():
                library = library_seconds(os.path.join(bench, "tagcase_time_library"), path, size, args.repeats)
                rounds["library"].append(library["in_place"])
                rounds["library_new"].append(library["into_new_buffer"])

            calls = {
                "in_place": lambda: tagcase.convert_in_place(buffer),
                "bytes": lambda: tagcase.convert(data),
                "str": lambda: tagcase.convert(text),
            }
            measurements = [time_library] + [
                lambda name=name, call=call: rounds[name].append(median_seconds(call, args.repeats, size))
                for name, call in calls.items()
            ]
            # One round unrecorded first: the allocator and the caches settle.
            for round_number in range(-1, args.rounds):
                if round_number <= 0:
                    rounds = {"library": [], "library_new": [], "in_place": [], "bytes": [], "str": []}
                for k in range(len(measurements)):
                    measurements[(round_number + k) % len(measurements)]()
            medians = {name: statistics.median(times) for name, times in rounds.items()}
            library = {"in_place": medians["library"], "into_new_buffer": medians["library_new"]}
            in_place, to_bytes, to_str = medians["in_place"], medians["bytes"], medians["str"]
            regex = median_seconds(lambda: regex_one_liner(text), 3)
            print(f"| {size >> 20} MiB | {rate(size, library['in_place'])} | {rate(size, in_place)} "
                  f"| {library['in_place'] / in_place:.2f} | {rate(size, library['into_new_buffer'])} "
                  f"| {rate(size, to_bytes)} | {library['into_new_buffer'] / to_bytes:.2f} | {rate(size, to_str)} "
                  f"| {to_bytes / to_str:.2f} | {rate(size, regex)} | {regex / to_str:.0f}x |")
            label = f"{size >> 20} MiB"
            targets += [
                (f"in place at {label}: at least 0.8x the C library", library["in_place"] / in_place >= 0.8),
                (f"bytes at {label}: at least 0.8x the C library into a new buffer",
                 library["into_new_buffer"] / to_bytes >= 0.8),
                (f"ASCII str at {label}: at least half the bytes speed", to_bytes / to_str >= 0.5),
                (f"ASCII str at {label}: at least 20x the regex one-liner", regex / to_str >= 20),
            ]

    # Short strings: markup fragments of 20 to 100 characters.
    generator = random.Random(1)
    words = ["td", "a", "class", "href", "div", "span", "x", "North", "caf\u00e9", "=", '"v"', " "]
    fragments = []
    while len(fragments) < 10_000:
        fragment = "<" + " ".join(generator.choice(words) for _ in range(generator.randint(3, 20))) + ">text</td>"
        if 20 <= len(fragment) <= 100:
            fragments.append(fragment)
    calls = len(fragments)
    short_tagcase = median_seconds(lambda: [tagcase.convert(f) for f in fragments], args.repeats) / calls
    short_regex = median_seconds(lambda: [regex_one_liner(f) for f in fragments], args.repeats) / calls
    average = sum(map(len, fragments)) / calls
    print(f"\n| strings of 20-100 characters (mean {average:.0f}) | tagcase.convert | regex one-liner | ratio |")
    print("|---|---|---|---|")
    print(f"| per call | {short_tagcase * 1e9:.0f} ns | {short_regex * 1e9:.0f} ns "
          f"| {short_regex / short_tagcase:.1f}x |")
    targets.append(("strings of 20-100 characters: at least as fast as the regex one-liner per call",
                    short_tagcase <= short_regex))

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

    print()
    for target, met in targets:
        print(f"- {'met' if met else 'MISSED'}: {target}")
    return 0 if all(met for _, met in targets) else 1


if __name__ == "__main__":
    sys.exit(main())
