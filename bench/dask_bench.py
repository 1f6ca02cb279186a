#!/usr/bin/python3
"""Times tagcase.dask on a LocalCluster of worker processes against one
process, and against the dask.bag a Dask user would write, in one run.

Small files: FILES files of 1 to 8 KiB of markup, converted into a folder
by one process calling tagcase.convert_file in a loop, by a dask.bag of
200 partitions mapping convert_file over the (source, target) pairs, and by
tagcase.dask.convert_files; files per second, each the best of REPEATS runs
into a fresh folder.

A large file: SIZE GiB of markup, converted whole by one process
(tagcase.convert_file into a folder) and in 64 MiB ranges on the cluster
(tagcase.dask.convert_files, split_above lowered to the range size); and as a
Dask user would by hand, with dask.delayed: each range converted from the
state the one before it ended in (a chain: one range at a time). Seconds, best of REPEATS.
Checks that every output is the one process's, byte for byte.

usage: bench/dask_bench.py [--build DIR] [--workers N] [--files N] [--size GIB]
                           [--repeats N] [--dir DIR] [--only small|large] [--busy N]
(Debian's Python with python3-distributed; DIR holds about 3 x SIZE GiB;
--busy N keeps N processes spinning meanwhile, as other jobs would)
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time


def markup(generator, size):
    parts = [b"<", b">", b'"', b"a", b"z", b"Q", b" ", b"=", b"\n", b"td", b"class", b"<a href=\"x\">", b"text "]
    return b"".join(generator.choices(parts, k=size))[:size]


def best(repeats, contenders):
    """Best seconds of each contender's REPEATS calls, (name, run) each:
    run(index). Timed in rounds, one call of each per round, so that a
    machine whose load changes weighs on each alike."""
    times = {name: [] for name, _ in contenders}
    for index in range(repeats):
        for name, run in contenders:
            start = time.perf_counter()
            run(index)
            times[name].append(time.perf_counter() - start)
    return [(name, min(times[name])) for name, _ in contenders]


def same_files(one, two):
    return subprocess.run(["diff", "-rq", one, two], stdout=subprocess.DEVNULL).returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--size", type=float, default=2.0, help="GiB")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--only", choices=["small", "large"], help="time only the small files or the large file")
    parser.add_argument("--busy", type=int, default=0, help="processes kept spinning meanwhile, as a loaded machine")
    options = parser.parse_args()
    print("load average at the start: {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()))
    sys.path.insert(0, os.path.join(options.build, "python"))
    import dask
    import dask.bag
    import distributed

    import tagcase
    import tagcase.dask

    work = tempfile.mkdtemp(prefix="tagcase-dask-bench.", dir=options.dir)
    spinning = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(options.busy)]
    cluster = client = None
    try:
        generator = random.Random(32)
        small = os.path.join(work, "small")
        for number in range(options.files):
            folder = os.path.join(small, f"part{number % 20}")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"page{number}.html"), "wb") as file:
                file.write(markup(generator, generator.randrange(1024, 8192)))

        def listed():
            """The tree's files, relative to it: found by each contender, as a user's loop must."""
            return sorted(
                os.path.relpath(os.path.join(folder, name), small)
                for folder, _, names in os.walk(small)
                for name in names
            )

        def fresh(name, index):
            folder = os.path.join(work, f"{name}{index}")
            shutil.rmtree(folder, ignore_errors=True)
            return folder

        def one_process(index):
            out = fresh("one", index)
            for name in listed():
                target = os.path.join(out, name)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                tagcase.convert_file(os.path.join(small, name), target)

        def convert_pair(pair):
            os.makedirs(os.path.dirname(pair[1]), exist_ok=True)
            tagcase.convert_file(pair[0], pair[1])
            return 1

        def with_bag(client, index):
            out = fresh("bag", index)
            pairs = [(os.path.join(small, name), os.path.join(out, name)) for name in listed()]
            done = dask.bag.from_sequence(pairs, npartitions=200).map(convert_pair).sum().compute()
            assert done == len(pairs)

        listing = []

        def with_tagcase(client, index):
            start = time.perf_counter()
            run = tagcase.dask.submit_files(client, small, fresh("tagcase", index))
            listing.append(time.perf_counter() - start)  # listed, batched and submitted
            report = run.report()
            assert report.files == files and not report.failures, report

        cluster = distributed.LocalCluster(
            n_workers=options.workers, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
        )
        client = distributed.Client(cluster)
        files = len(listed())
        client.run(sys.path.insert, 0, os.path.abspath(os.path.join(options.build, "python")))
        if options.only != "large":
            rows = best(options.repeats, [
                ("one process, convert_file in a loop", one_process),
                ("dask.bag, 200 partitions", lambda index: with_bag(client, index)),
                ("tagcase.dask.convert_files", lambda index: with_tagcase(client, index)),
            ])
            for name in ("bag0", "tagcase0"):
                assert same_files(os.path.join(work, "one0"), os.path.join(work, name)), name
            print(f"\n{files:,} files of 1-8 KiB, {options.workers} workers, {options.busy} busy processes, "
                  f"best of {options.repeats}:\n")
            print("| | seconds | files/s |\n|---|---:|---:|")
            for name, seconds in rows:
                print(f"| {name} | {seconds:.2f} | {files / seconds:,.0f} |")
            one, ours = rows[0][1], rows[2][1]
            print(f"\ntagcase.dask.submit_files (listing, batching, submitting): {min(listing):.2f} s at best")
            print(f"target (at least one process's files/s): {'met' if ours <= one else 'NOT met'}")
        if options.only == "small":
            return
        for name in os.listdir(work):
            if name != "small":
                shutil.rmtree(os.path.join(work, name))

        # The large file.
        size = int(options.size * (1 << 30))
        big = os.path.join(work, "big", "big.html")
        os.makedirs(os.path.dirname(big))
        unit = markup(generator, 1_000_003)
        with open(big, "wb") as file:
            for _ in range(size // len(unit)):
                file.write(unit)
            file.write(unit[: size % len(unit)])
        range_size = tagcase.dask.RANGE_SIZE

        def whole(index):
            out = fresh("whole", index)
            os.makedirs(out)
            tagcase.convert_file(big, os.path.join(out, "big.html"))

        def in_ranges(client, index):
            report = tagcase.dask.convert_files(
                client, [big], fresh("ranges", index), split_above=range_size, range_size=range_size
            )
            assert report.files == 1 and not report.failures, report

        def range_by_hand(job):
            source, target, start, length, state = job
            converter = tagcase.Converter(*state)
            with open(source, "rb") as reader, open(target, "r+b") as writer:
                reader.seek(start)
                writer.seek(start)
                while length > 0:
                    chunk = reader.read(min(length, tagcase.CHUNK_SIZE))
                    writer.write(converter.convert(chunk))
                    length -= len(chunk)
            return converter.in_tag, converter.in_quote

        def bag_chain(client, index):
            # What a user without tagcase.dask writes: each range converts
            # from the state the one before it ended in.
            target = os.path.join(fresh("bag", index), "big.html")
            os.makedirs(os.path.dirname(target))
            with open(target, "wb") as file:
                file.truncate(size)
            state = dask.delayed((False, False))
            for start in range(0, size, range_size):
                job = dask.delayed(tuple)([big, target, start, min(range_size, size - start), state])
                state = dask.delayed(range_by_hand)(job)
            state.compute()

        rows = best(options.repeats, [
            ("one process, convert_file whole", whole),
            ("dask.delayed, ranges in a chain by hand", lambda index: bag_chain(client, index)),
            ("tagcase.dask.convert_files in ranges", lambda index: in_ranges(client, index)),
        ])
        expected = os.path.join(work, "whole0", "big.html")
        for name in ("bag0", "ranges0"):
            assert subprocess.run(["cmp", "-s", expected, os.path.join(work, name, "big.html")]).returncode == 0, name
        count = -(-size // range_size)
        print(f"\n{size / (1 << 30):.3g} GiB in {count} ranges of {range_size >> 20} MiB, "
              f"{options.workers} workers, {options.busy} busy processes, best of {options.repeats}:\n")
        print("| | seconds | MB/s |\n|---|---:|---:|")
        for name, seconds in rows:
            print(f"| {name} | {seconds:.2f} | {size / seconds / 1e6:,.0f} |")
        one, ours = rows[0][1], rows[2][1]
        print(f"\ntarget (within 1.5 x one process): {ours / one:.2f} x, {'met' if ours <= 1.5 * one else 'NOT met'}")
    finally:
        print("load average at the end: {:.1f} {:.1f} {:.1f}".format(*os.getloadavg()))
        if client is not None:
            client.close()
            cluster.close()
        for process in spinning:
            process.kill()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
