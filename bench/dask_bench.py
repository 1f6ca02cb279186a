#!/usr/bin/python3
"""Times tagcase.dask on a LocalCluster of worker processes against one
process, and against the dask.bag a Dask user would write, in one run.

Small files: FILES files of 1 to 8 KiB of markup in FOLDERS folders,
converted into a folder by one process in a loop, by a dask.bag of 200
partitions mapping the same per-file step over the (source, target) pairs,
and by tagcase.dask.convert_files; files per second. The per-file step does
what tagcase.dask's workers do for a small file: read it, tagcase.convert,
write a temporary file beside the output, rename it into place; like them,
it does not flush to disk (tagcase.convert_file does, which costs some
milliseconds a file here and would measure the disk, not the cluster).

A large file: SIZE GiB of markup, converted whole by one process
(tagcase.convert_file into a folder) and in 64 MiB ranges on the cluster
(tagcase.dask.convert_files, split_above lowered to the range size); and as a
Dask user would by hand, with dask.delayed: each range converted from the
state the one before it ended in (a chain: one range at a time). The file
(--document) is a unit of about a megabyte repeated: html, a realistic
document (tagcase_make_document's, cut after a tag), whose every tag closes
its quotes; or random, the markup of the small files, whose quotes inside
tags are odd in number as often as even, so that about half the ranges
start in a quoted value the guess misses and are converted twice. How many
ranges' guesses of their starting state hold is printed.

The contenders take turns, one call of each a round, REPEATS rounds; each
is shown by its median, its spread (min-max) and every round, with the load
(one-minute average) at each round's start: the machine may be shared.
Checks that every output is the one process's, byte for byte.

--only listing: files listed a second where each stat costs 0.5 ms (strace
delays each stat system call of the listing processes): one process listing
the tree as the client used to, and the workers' listing tasks on 1 and 2
workers (each a dask worker under strace), nothing converted.

--only client: the client's CPU time a file (time.process_time of this
process, which is then the client alone: the scheduler and the workers are
processes of their own, dask scheduler and dask worker), over the small
files, REPEATS runs.

usage: bench/dask_bench.py [--build DIR] [--workers N] [--files N] [--folders N]
                           [--size GIB] [--repeats N] [--dir DIR]
                           [--only small|large|client|listing] [--busy N]
                           [--document html|random]
(Debian's Python with python3-distributed; DIR holds about 3 x SIZE GiB;
--busy N keeps N processes spinning meanwhile, as other jobs would)
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def markup(generator, size):
    parts = [b"<", b">", b'"', b"a", b"z", b"Q", b" ", b"=", b"\n", b"td", b"class", b"<a href=\"x\">", b"text "]
    return b"".join(generator.choices(parts, k=size))[:size]


def load():
    return os.getloadavg()[0]


def rounds(repeats, contenders):
    """Each contender's seconds in REPEATS rounds, (name, run) each:
    run(index), with the load (one-minute average) at the start of each
    round. Interleaved, one call of each per round, so that a machine whose
    load changes weighs on each alike."""
    times = {name: [] for name, _ in contenders}
    loads = []
    for index in range(repeats):
        loads.append(load())
        for name, run in contenders:
            start = time.perf_counter()
            run(index)
            times[name].append(time.perf_counter() - start)
    return times, loads


def table(times, loads, amount, unit):
    """Medians, spread and every round, as a Markdown table."""
    print(f"loads at the rounds' starts: {', '.join(f'{value:.1f}' for value in loads)}\n")
    print(f"| | median s | {unit} (median) | spread s (min-max) | every round, s |\n|---|---:|---:|---:|---|")
    for name, seconds in times.items():
        middle = statistics.median(seconds)
        print(f"| {name} | {middle:.2f} | {amount / middle:,.0f} | {min(seconds):.2f}-{max(seconds):.2f} | "
              f"{', '.join(f'{value:.2f}' for value in seconds)} |")


def same_files(one, two):
    return subprocess.run(["diff", "-rq", one, two], stdout=subprocess.DEVNULL).returncode == 0


def guesses_held(path, size, range_size):
    """How many ranges' guessed starting states are their true ones (this
    package's guess, read apart from the timed runs)."""
    import tagcase
    from tagcase.dask import _common, _files, _ranges

    if not hasattr(_ranges, "_guess"):
        return "this tagcase.dask does not guess"
    def pieces(file, start, length):
        file.seek(start)
        while length > 0:
            piece = file.read(min(1 << 20, length))
            if not piece:
                return
            length -= len(piece)
            yield piece

    starts = range(0, size, range_size)
    with open(path, "rb") as file:
        effects = [tagcase.range_effect(pieces(file, start, min(range_size, size - start))) for start in starts]
    info = os.stat(path)
    job = _common._Job(path, path, "0" * 32, size, info.st_mtime_ns, info.st_ino, False)
    with _files._Source(job, {}) as source:
        held = sum(_ranges._guess(source, start) == state for start, state in zip(starts, tagcase.range_states(effects)))
    return f"the guesses of {held} of {len(starts)} ranges hold"


def client_cpu(options, small, files, work):
    """The client's CPU time a file: a scheduler and the workers each a
    process of their own (dask scheduler, dask worker), so that the bench's
    process is the client alone; REPEATS runs into fresh folders."""
    import json

    import distributed

    import tagcase.dask

    where = os.path.join(work, "scheduler.json")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--port", "0",
                                   "--no-dashboard", "--scheduler-file", where], **quiet)]
    try:
        while not (os.path.exists(where) and os.path.getsize(where)):
            time.sleep(0.1)
        environment = dict(os.environ, PYTHONPATH=os.path.abspath(os.path.join(options.build, "python")))
        processes += [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                        where, "--nthreads", "1", "--no-dashboard"], env=environment, **quiet)
                      for _ in range(options.workers)]
        with open(where) as file:
            address = json.load(file)["address"]
        with distributed.Client(address) as client:
            client.wait_for_workers(options.workers)
            print(f"\nclient CPU a file, {files:,} files of 1-8 KiB in {len(os.listdir(small))} folders, "
                  f"a scheduler and {options.workers} workers as processes of their own:\n")
            print("| round | load | client CPU s | µs a file | wall s |\n|---:|---:|---:|---:|---:|")
            per_file = []
            for index in range(options.repeats):
                out = os.path.join(work, f"client{index}")
                at = load()
                cpu, wall = time.process_time(), time.perf_counter()
                report = tagcase.dask.convert_files(client, small, out)
                cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
                assert report.files == files and not report.failures, report
                per_file.append(cpu / files * 1e6)
                print(f"| {index + 1} | {at:.1f} | {cpu:.3f} | {per_file[-1]:.1f} | {wall:.2f} |")
                shutil.rmtree(out)
            print(f"\nmedian: {statistics.median(per_file):.1f} µs of client CPU a file")
    finally:
        for process in processes:
            process.kill()
            process.wait()


# Each stat of the listing processes delayed by 0.5 ms before it runs, as a
# file system where a stat is a round trip (NFS); only the stats stop the
# process (seccomp-bpf). The listing's stats are newfstatat (os.lstat,
# os.stat on x86-64); statx, lstat and stat are named for other systems.
SLOW_STATS = ["strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=newfstatat,statx,lstat,stat",
              "-e", "inject=newfstatat,statx,lstat,stat:delay_enter=500"]

CLIENT_LISTING = """
import os, stat, sys, time
root = sys.argv[1]
start = time.perf_counter()
count, folders = 0, [root]
while folders:  # as the client listed before the workers did: every entry stat'ed
    with os.scandir(folders.pop()) as entries:
        for entry in entries:
            info = entry.stat(follow_symlinks=False)
            if stat.S_ISDIR(info.st_mode):
                folders.append(entry.path)
            else:
                count += 1
print(count, time.perf_counter() - start)
"""


def listing_rates(options, small, files, work):
    """Files listed a second over slow stats: by one process, as the client
    listed, and by 1 and 2 workers (each a process under strace), as the
    workers list (tagcase.dask's listing tasks, nothing converted)."""
    import json

    import distributed

    from tagcase.dask._listing import FIRST_ENTRIES, _list_tree, _Tree, _Work

    environment = dict(os.environ, PYTHONPATH=os.path.abspath(os.path.join(options.build, "python")))
    print(f"\nlisting {files:,} files in {options.folders} folders, each stat delayed 0.5 ms "
          f"(strace inject delay_enter=500 on the listing processes), files a second:\n")
    print("| round | load | client-listed | 1 worker | 2 workers |\n|---:|---:|---:|---:|---:|")
    rates: dict[str, list[float]] = {"client": [], "1": [], "2": []}

    def on_workers(count, index):
        where = os.path.join(work, f"listing{count}-{index}.json")
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        processes = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--port", "0",
                                       "--no-dashboard", "--scheduler-file", where], **quiet)]
        try:
            while not (os.path.exists(where) and os.path.getsize(where)):
                time.sleep(0.1)
            processes += [subprocess.Popen(SLOW_STATS + [sys.executable, "-m", "distributed.cli.dask_worker",
                                           "--scheduler-file", where, "--nthreads", "1", "--no-nanny",
                                           "--no-dashboard"], env=environment, **quiet) for _ in range(count)]
            with open(where) as file:
                address = json.load(file)["address"]
            with distributed.Client(address) as client:
                client.wait_for_workers(count, timeout=600)
                client.run(lambda: __import__("tagcase.dask"))  # imported before the clock starts
                start = time.perf_counter()
                tree = _Tree("0" * 32, small, os.stat(small).st_ino, "", True, None, (), 1 << 62, count)
                first = client.submit(_list_tree, tree, _Work([(small, "", None)]), FIRST_ENTRIES, pure=False)
                watched = distributed.as_completed([first], loop=client.loop)
                waiting, running, found = [], 1, 0
                for future in watched:
                    listed = future.result()
                    running -= 1
                    found += sum(len(batch) for batch in listed.batches) + len(listed.big) + len(listed.linked)
                    waiting += listed.folders
                    # As a run does: the folders left, spread over two tasks a thread.
                    free = min(len(waiting), 2 * count - running)
                    groups = [waiting[number::free] for number in range(free)] if free > 0 else []
                    if free > 0:
                        waiting = []
                    for group in groups:
                        watched.add(client.submit(_list_tree, tree, _Work(group), 8192, pure=False))
                        running += 1
                seconds = time.perf_counter() - start
            assert found == files, (found, files)
            return files / seconds
        finally:
            for process in processes:
                process.kill()
                process.wait()

    for index in range(options.repeats):
        at = load()
        done = subprocess.run(SLOW_STATS + [sys.executable, "-c", CLIENT_LISTING, small], check=True,
                              stdout=subprocess.PIPE, text=True).stdout.split()
        assert int(done[0]) == files
        rates["client"].append(files / float(done[1]))
        rates["1"].append(on_workers(1, index))
        rates["2"].append(on_workers(2, index))
        print(f"| {index + 1} | {at:.1f} | {rates['client'][-1]:,.0f} | {rates['1'][-1]:,.0f} | "
              f"{rates['2'][-1]:,.0f} |")
    print("\nmedians, files/s: " + ", ".join(
        f"{name}: {statistics.median(values):,.0f} ({min(values):,.0f}-{max(values):,.0f})"
        for name, values in (("client-listed", rates["client"]), ("1 worker", rates["1"]),
                             ("2 workers", rates["2"]))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--folders", type=int, default=20, help="folders the small files are spread over")
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--size", type=float, default=2.0, help="GiB")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--only", choices=["small", "large", "client", "listing"],
                        help="time only the small files, the large file, the client's CPU a file, or the "
                             "listing over slow stats")
    parser.add_argument("--busy", type=int, default=0, help="processes kept spinning meanwhile, as a loaded machine")
    parser.add_argument("--document", choices=["html", "random"], default="html", help="the large file's markup")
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
            folder = os.path.join(small, f"part{number % options.folders}")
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
                convert_pair((os.path.join(small, name), os.path.join(out, name)))

        def convert_pair(pair):
            source, target = pair
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(source, "rb") as file:
                converted = tagcase.convert(file.read())
            with open(target + ".part", "wb") as file:
                file.write(converted)
            os.replace(target + ".part", target)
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
            listing.append(time.perf_counter() - start)  # the call's checks, and its top folder's listing submitted
            report = run.report()
            assert report.files == files and not report.failures, report

        if options.only == "client":
            return client_cpu(options, small, len(listed()), work)
        if options.only == "listing":
            return listing_rates(options, small, len(listed()), work)
        cluster = distributed.LocalCluster(
            n_workers=options.workers, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
        )
        client = distributed.Client(cluster)
        files = len(listed())
        client.run(sys.path.insert, 0, os.path.abspath(os.path.join(options.build, "python")))
        if options.only != "large":
            times, loads = rounds(options.repeats, [
                ("one process, a loop", one_process),
                ("dask.bag, 200 partitions", lambda index: with_bag(client, index)),
                ("tagcase.dask.convert_files", lambda index: with_tagcase(client, index)),
            ])
            for name in ("bag0", "tagcase0"):
                assert same_files(os.path.join(work, "one0"), os.path.join(work, name)), name
            print(f"\n{files:,} files of 1-8 KiB, {options.workers} workers, {options.busy} busy processes, "
                  f"{options.repeats} rounds:\n")
            table(times, loads, files, "files/s")
            ratios = [one / ours for one, ours in zip(times["one process, a loop"],
                                                      times["tagcase.dask.convert_files"])]
            print(f"\ntagcase.dask against one process, round by round: {', '.join(f'{r:.2f} x' for r in ratios)}")
            print("tagcase.dask.submit_files (checks; the workers then list): "
                  f"median {statistics.median(listing):.2f} s")
        if options.only == "small":
            return
        for name in os.listdir(work):
            if name != "small":
                shutil.rmtree(os.path.join(work, name))

        # The large file.
        size = int(options.size * (1 << 30))
        big = os.path.join(work, "big", "big.html")
        os.makedirs(os.path.dirname(big))
        if options.document == "html":
            tool = os.path.join(options.build, "bench", "tagcase_make_document")
            sample = subprocess.run([tool, "1"], stdout=subprocess.PIPE, check=True).stdout
            unit = sample[: sample.rindex(b">", 0, 1_000_003) + 1]  # a length prime to the ranges'
        else:
            unit = markup(generator, 1_000_003)
        with open(big, "wb") as file:
            for _ in range(size // len(unit)):
                file.write(unit)
            file.write(unit[: size % len(unit)])
        range_size = tagcase.dask.RANGE_SIZE
        print(f"the large file: {options.document} markup, a unit of {len(unit):,} bytes repeated; "
              f"{guesses_held(big, size, range_size)}")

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

        times, loads = rounds(options.repeats, [
            ("one process, convert_file whole", whole),
            ("dask.delayed, ranges in a chain by hand", lambda index: bag_chain(client, index)),
            ("tagcase.dask.convert_files in ranges", lambda index: in_ranges(client, index)),
        ])
        expected = os.path.join(work, "whole0", "big.html")
        for name in ("bag0", "ranges0"):
            assert subprocess.run(["cmp", "-s", expected, os.path.join(work, name, "big.html")]).returncode == 0, name
        count = -(-size // range_size)
        print(f"\n{size / (1 << 30):.3g} GiB in {count} ranges of {range_size >> 20} MiB, "
              f"{options.workers} workers, {options.busy} busy processes, {options.repeats} rounds:\n")
        table(times, loads, size / 1e6, "MB/s")
        one = statistics.median(times["one process, convert_file whole"])
        ours = statistics.median(times["tagcase.dask.convert_files in ranges"])
        print(f"\ntagcase.dask in ranges against one process whole (medians): {ours / one:.2f} x the time")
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
