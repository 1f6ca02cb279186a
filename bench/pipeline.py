#!/usr/bin/env python3
"""Times whole pipelines with tagcase against the same pipelines with cat,
tr and a per-byte getchar/putchar filter in its place.

Runs are interleaved (every command once per round, in rotating order) and
medians compared, so that a noisy moment on a shared machine hits all
commands alike. Prints a Markdown table.

usage: bench/pipeline.py [--build DIR] [--size MiB] [--rounds N]
"""
import argparse
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release", help="build folder (default: build/release)")
    parser.add_argument("--size", type=int, default=256, help="document size in MiB (default: 256)")
    parser.add_argument("--rounds", type=int, default=15, help="runs of each command (default: 15)")
    args = parser.parse_args()

    tagcase = os.path.abspath(os.path.join(args.build, "tagcase"))
    getchar_filter = os.path.abspath(os.path.join(args.build, "bench", "tagcase_getchar_filter"))
    make_document = os.path.abspath(os.path.join(args.build, "bench", "tagcase_make_document"))
    for program in (tagcase, getchar_filter, make_document):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: build the release preset first")

    with tempfile.TemporaryDirectory() as folder:
        doc = os.path.join(folder, "doc.html")
        # Each command writes a file of its own: one truncating the other's
        # freshly written output would pay for that file's state, not its own.
        out_tagcase = os.path.join(folder, "out-tagcase.html")
        out_cat = os.path.join(folder, "out-cat.html")
        with open(doc, "wb") as file:
            subprocess.run([make_document, str(args.size)], stdout=file, check=True)

        # (what is compared, tagcase's command, the other command, target ratio of times)
        comparisons = [
            ("`tagcase < doc \\| cat > /dev/null` vs cat", f"{tagcase} < {doc} | cat > /dev/null",
             f"cat < {doc} | cat > /dev/null", "<= 0.90"),
            ("`cat doc \\| tagcase \\| cat > /dev/null` vs cat", f"cat {doc} | {tagcase} | cat > /dev/null",
             f"cat {doc} | cat | cat > /dev/null", "<= 0.90"),
            ("`tagcase < doc > out` vs cat", f"{tagcase} < {doc} > {out_tagcase}", f"cat < {doc} > {out_cat}", "<= 1.30"),
            ("`tagcase < doc > /dev/null` vs `tr a-z A-Z`", f"{tagcase} < {doc} > /dev/null",
             f"tr a-z A-Z < {doc} > /dev/null", "<= 0.25"),
            ("`tagcase < doc > /dev/null` vs getchar loop", f"{tagcase} < {doc} > /dev/null",
             f"{getchar_filter} < {doc} > /dev/null", "<= 0.04"),
        ]
        commands = sorted({c for _, *pair, _ in comparisons for c in pair})
        times = {command: [] for command in commands}
        for round_number in range(args.rounds):
            start = round_number % len(commands)
            for command in commands[start:] + commands[:start]:
                began = time.perf_counter()
                subprocess.run(["sh", "-c", command], check=True)
                times[command].append(time.perf_counter() - began)

    median = {command: statistics.median(values) for command, values in times.items()}
    print(f"{args.size} MiB HTML document, {args.rounds} interleaved rounds, median wall times; "
          f"{platform.machine()}, {os.cpu_count()} cores, {cpu_model()}\n")
    print("| pipeline | tagcase | other | ratio | target |")
    print("|---|---:|---:|---:|---:|")
    for name, ours, theirs, target in comparisons:
        ratio = median[ours] / median[theirs]
        print(f"| {name} | {median[ours] * 1000:.0f} ms | {median[theirs] * 1000:.0f} ms | {ratio:.2f} | {target} |")


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


if __name__ == "__main__":
    main()
