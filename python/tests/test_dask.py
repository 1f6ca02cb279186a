"""tagcase.dask on a LocalCluster of two worker processes: trees and files in
ranges byte for byte as the native program converts them; a worker killed
(by PID) during ranges and during small files, a client killed and the run
repeated; a file appended to mid-run; what a tree holds besides regular
files; paths resolved on the client; a full disk; cancelling and Ctrl+C."""

import contextlib
import fcntl
import os
import random
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

distributed = pytest.importorskip("distributed", reason="Dask (Debian: python3-distributed)")

import tagcase  # noqa: E402
import tagcase.dask  # noqa: E402

WAIT = 600  # seconds: generous, for a loaded machine


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=50
    )
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


@pytest.fixture
def cluster(client):
    """The shared cluster, with both workers up again after a test that killed one."""
    client.wait_for_workers(2, timeout=WAIT)
    return client


def markup(generator, size):
    parts = [b"<", b">", b'"', b"a", b"z", b"Q", b" ", b"=", b"\n", b"\xc3\xa9", b"\x00", b"td", b"class"]
    return b"".join(generator.choices(parts, k=size))[:size]


def native(data):
    program = os.environ.get("TAGCASE_PROGRAM")
    if not program:
        pytest.fail("TAGCASE_PROGRAM is not set: run the tests with ctest")
    return subprocess.run([program], input=data, stdout=subprocess.PIPE, check=True).stdout


def make_tree(folder, count, seed, sizes=(0, 1, 100, 5000, 70_000, 300_000)):
    """COUNT files of mixed sizes in nested folders; {relative name: native output}."""
    generator = random.Random(seed)
    expected = {}
    for number in range(count):
        path = folder / f"part{number % 7}" / f"deep{number % 3}" / f"page {number}.html"
        path.parent.mkdir(parents=True, exist_ok=True)
        data = markup(generator, generator.choice(sizes) + generator.randrange(50))
        path.write_bytes(data)
        expected[str(path.relative_to(folder))] = native(data)
    return expected


def make_big(path, size, seed):
    """SIZE bytes repeating a unit of a length prime to the range sizes, with
    an odd count of quotes inside tags, so that ranges start in every state."""
    generator = random.Random(seed)
    unit = markup(generator, 1_000_003)
    while not any(flips for _, flips in tagcase.range_effect([unit])):
        unit = unit[:-1]
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as file:
        for _ in range(size // len(unit)):
            file.write(unit)
        file.write(unit[: size % len(unit)])


def native_file(source, target):
    program = os.environ["TAGCASE_PROGRAM"]
    with open(source, "rb") as reader, open(target, "wb") as writer:
        subprocess.run([program], stdin=reader, stdout=writer, check=True)


def check_tree(folder, expected):
    found = {str(path.relative_to(folder)): path.read_bytes() for path in folder.rglob("*") if path.is_file()}
    assert sorted(found) == sorted(expected)
    for name, data in expected.items():
        assert found[name] == data, name


def same_file(one, two):
    return subprocess.run(["cmp", "-s", str(one), str(two)]).returncode == 0


def parts(*folders):
    return sorted(str(path) for folder in folders for path in folder.rglob(f"*{tagcase.dask.PART_SUFFIX}"))


def settled_parts(folder):
    """The temporary files in FOLDER, once they stay the same for a second."""
    seen = parts(folder)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        time.sleep(1)
        now, seen = seen, parts(folder)
        if now == seen:
            return seen
    pytest.fail(f"temporary files still changing after {WAIT} s")


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"waited {WAIT} s for {what}"
        time.sleep(0.01)


def ended(run):
    """Whether a run's tasks are all over (its folders listed, its files done)."""
    driver = getattr(run, "_driver", None)
    return not driver.is_alive() if driver is not None else all(future.done() for future in run.futures)


def accounted_for(report):
    """The files a report accounts for: converted, or named as failed, or
    in a folder named as not listed (or a large folder's entries)."""
    count = report.files
    for path, why in report.failures:
        if why == "cancelled: not listed":
            count += sum(1 for found in Path(path).rglob("*") if found.is_file())
        elif why.startswith("cancelled: ") and why.endswith(" of its entries not listed"):
            count += int(why.split()[1].replace(",", ""))
        else:
            count += 1
    return count


def kill_a_worker(client):
    os.kill(next(iter(client.run(os.getpid).values())), signal.SIGKILL)


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """A tree of 300 files and a 48 MiB file, with the native program's output."""
    root = tmp_path_factory.mktemp("corpus")
    expected = make_tree(root / "tree", 300, 28)
    make_big(root / "big" / "big.html", (48 << 20) + 12_345, 29)
    native_file(root / "big" / "big.html", root / "big.expected")
    return root / "tree", expected, root / "big" / "big.html", root / "big.expected"


def test_trees_and_ranges_convert_as_the_native_program(cluster, corpus, tmp_path):
    tree, expected, big, big_expected = corpus
    os.chmod(tree / "part0" / "deep0" / "page 0.html", 0o600)
    os.chmod(tree / "part1" / "deep1" / "page 1.html", 0o755)
    os.chmod(tree / "part3" / "deep0" / "page 3.html", 0o1640)  # sticky: kept, as cp -p does
    os.chmod(tree / "part4" / "deep1" / "page 4.html", 0o6755)  # set-user/group-ID: not kept
    report = tagcase.dask.convert_files(cluster, tree, tmp_path / "tree")
    assert report.failures == [] and report.skipped == []
    assert report.files == 300 and report.bytes == sum(map(len, expected.values()))
    check_tree(tmp_path / "tree", expected)
    for name, mode in [("part0/deep0/page 0.html", 0o600), ("part1/deep1/page 1.html", 0o755),
                       ("part2/deep2/page 2.html", stat.S_IMODE((tree / "part2/deep2/page 2.html").stat().st_mode)),
                       ("part3/deep0/page 3.html", 0o1640), ("part4/deep1/page 4.html", 0o755)]:
        assert stat.S_IMODE((tmp_path / "tree" / name).stat().st_mode) == mode, name
    # A second run into the same folder replaces each output with the same.
    assert tagcase.dask.convert_files(cluster, tree, tmp_path / "tree").files == 300
    check_tree(tmp_path / "tree", expected)

    # Ranges of several sizes, none dividing the file, starting in every state.
    for range_size in (4 << 20, (1 << 20) + 7, 48 << 20):
        out = tmp_path / f"big{range_size}"
        report = tagcase.dask.convert_files(cluster, [big], out, split_above=range_size, range_size=range_size)
        assert (report.files, report.bytes, report.failures) == (1, big.stat().st_size, [])
        assert same_file(out / "big.html", big_expected), range_size
    assert parts(tmp_path) == []


def test_a_worker_killed_during_ranges_and_during_small_files_changes_nothing(cluster, corpus, tmp_path):
    tree, expected, big, big_expected = corpus
    copy = tmp_path / "in place" / "big.html"
    copy.parent.mkdir()
    subprocess.run(["cp", str(big), str(copy)], check=True)
    os.chmod(copy, 0o600)
    if os.geteuid() == 0:
        os.chown(copy, 1234, 5678)
    original = copy.stat()
    results = {}

    def ranges():
        results["big"] = tagcase.dask.convert_files(cluster, [copy], split_above=1 << 20, range_size=1 << 20)

    thread = threading.Thread(target=ranges)
    thread.start()
    seen = []
    wait_for(lambda: seen.append(parts(copy.parent)) or seen[-1] or not thread.is_alive(), "the ranges to start")
    assert seen[-1], "the run ended before its ranges were seen"
    time.sleep(0.2)
    kill_a_worker(cluster)
    # Until its replacement is whole, the file is the original.
    with open(copy, "rb") as file, open(big, "rb") as source:
        head, original_head = file.read(1 << 20), source.read(1 << 20)
    if parts(copy.parent):
        assert head == original_head, "the file changed before its converted replacement was complete"
    thread.join(WAIT)
    assert results["big"].failures == [] and results["big"].files == 1
    assert same_file(copy, big_expected)
    after = copy.stat()
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (original.st_uid, original.st_gid, 0o600)
    cluster.wait_for_workers(2, timeout=WAIT)

    # Small files in place: a batch cut short runs again over files it renamed already.
    work = tmp_path / "tree"
    subprocess.run(["cp", "-r", str(tree), str(work)], check=True)
    thread = threading.Thread(target=lambda: results.update(tree=tagcase.dask.convert_files(cluster, work)))
    thread.start()
    wait_for(lambda: parts(work) or not thread.is_alive(), "the small files to start")
    kill_a_worker(cluster)
    thread.join(WAIT)
    assert results["tree"].failures == [] and results["tree"].files == 300
    check_tree(work, expected)
    assert parts(tmp_path) == []


CLIENT = """
import sys, distributed, tagcase.dask
client = distributed.Client(sys.argv[1])
tagcase.dask.convert_files(client, sys.argv[2], *sys.argv[3:], split_above=1 << 20, range_size=1 << 20)
"""


def test_a_client_killed_mid_run_and_run_again_converts_everything(cluster, corpus, tmp_path):
    tree, expected, big, big_expected = corpus
    work = tmp_path / "tree"
    subprocess.run(["cp", "-r", str(tree), str(work)], check=True)
    subprocess.run(["cp", str(big), str(work / "big.html")], check=True)
    expected = dict(expected, **{"big.html": big_expected.read_bytes()})
    process = subprocess.Popen([sys.executable, "-c", CLIENT, cluster.scheduler.address, str(work)])
    try:
        wait_for(lambda: parts(work) or process.poll() is not None, "the first run to start")
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait()
    run = tagcase.dask.submit_files(cluster, work, split_above=1 << 20, range_size=1 << 20)
    report = run.report()
    assert report.failures == [] and report.files == len(expected)
    # The rerun removes the temporary files that the killed run left; those
    # its tasks still running were writing are named, and left to them.
    assert {why for _, why in report.skipped} <= {"a temporary file of a run going on"}
    assert not any(run.id in path for path, _ in report.skipped)
    seen = settled_parts(work)
    assert not any(run.id in path for path in seen)
    # Once those tasks have ended, the next run removes what they left.
    report = tagcase.dask.convert_files(cluster, work, split_above=1 << 20, range_size=1 << 20)
    assert (report.files, report.failures, report.skipped) == (len(expected), [], [])
    assert parts(work) == []
    check_tree(work, expected)


def test_a_file_that_changes_during_the_run_fails_and_is_left_as_it_is(cluster, corpus, tmp_path):
    _, _, big, _ = corpus
    path = tmp_path / "growing.html"
    subprocess.run(["cp", str(big), str(path)], check=True)
    added = b"<p>added during the run</p>" * 40_000
    run = tagcase.dask.submit_files(cluster, [path], split_above=1 << 20, range_size=1 << 20)
    wait_for(lambda: parts(tmp_path) or ended(run), "the ranges to start")
    with open(path, "ab") as file:
        file.write(added)
    report = run.report()
    assert report.files == 0
    assert report.failures == [(str(path), "changed during the run: left as it is")]
    assert path.read_bytes() == big.read_bytes() + added
    assert parts(tmp_path) == []


def test_every_entry_is_converted_or_named_with_its_reason(cluster, tmp_path, monkeypatch):
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    page = b'<a href="x">link</a>'
    for name in ("a.html", "sub/b.html", ".a.html.tagcase-part", "x.tagcase-part"):
        (tree / name).write_bytes(page)
    os.chmod(tree / "a.html", 0o600)
    # Temporary files of other runs: one that a killed writer left (no lock
    # held) goes; one being written (its lock held) is left and named. A
    # user's file that only looks like one (its name carries no run's
    # check) is an ordinary file: converted, never removed.
    from tagcase.dask._common import _part_name

    dead_part = os.path.basename(_part_name("", "c.html", "0123456789abcdef0123456789abcdef"))
    live_part = os.path.basename(_part_name("", "d.html", "0123456789abcdef0123456789abcdef"))
    lookalike = ".x.html.0123456789abcdef0123456789abcdef.tagcase-part"
    (tree / lookalike).write_bytes(page)
    (tree / dead_part).write_bytes(page)
    (tree / live_part).write_bytes(page)
    held = open(tree / live_part)
    fcntl.flock(held, fcntl.LOCK_SH)
    os.symlink("a.html", tree / "to a file")
    os.symlink("sub", tree / "to a folder")
    os.symlink("nowhere", tree / "broken")
    os.symlink("loop", tree / "loop")
    os.mkfifo(tree / "fifo")
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(str(tree / "socket"))
        report = tagcase.dask.convert_files(cluster, str(tree), tmp_path / "out")
    assert report.failures == []
    assert sorted(report.skipped) == sorted(
        [(str(tree / name), "symbolic link") for name in ("to a file", "to a folder", "broken", "loop")]
        + [(str(tree / name), "not a regular file") for name in ("fifo", "socket")]
        + [(str(tree / live_part), "a temporary file of a run going on")]
    )
    held.close()
    converted = b'<A HREF="x">link</A>'
    outputs = {str(path.relative_to(tmp_path / "out")): path.read_bytes() for path in (tmp_path / "out").rglob("*")
               if path.is_file()}
    assert outputs == dict.fromkeys(["a.html", "sub/b.html", ".a.html.tagcase-part", "x.tagcase-part", lookalike],
                                    converted)
    assert not (tree / dead_part).exists() and (tree / live_part).read_bytes() == page
    assert (tree / lookalike).read_bytes() == page
    # In place too, the look-alike is converted where it is and stays.
    assert tagcase.dask.convert_files(cluster, [tree / lookalike]).files == 1
    assert (tree / lookalike).read_bytes() == converted
    assert (tree / ".a.html.tagcase-part").read_bytes() == page
    assert stat.S_IMODE((tmp_path / "out" / "a.html").stat().st_mode) == 0o600
    assert "7 skipped: " in str(report) and str(tree / "fifo") + ": not a regular file" in str(report)

    # A list, resolved where the caller stands: a ../ entry, one file by two
    # spellings, a FIFO (not waited on), a missing file; in place, as root
    # owns it: owner, group and mode are kept.
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "b.html").write_bytes(page)
    monkeypatch.chdir(tree / "sub")
    # A listed symbolic link goes by its own name and place (its target is
    # read); in place, its target is rewritten and the link stays a link.
    entries = ["../../other/b.html", "b.html", "../sub/b.html", "../fifo", "gone.html", "../to a file"]
    report = tagcase.dask.convert_files(cluster, entries, "listed")
    listed = tree / "sub" / "listed"
    assert (report.files, report.bytes) == (3, 3 * len(page))
    assert report.skipped == [("../fifo", "not a regular file"), ("../sub/b.html", "the same file as b.html")]
    assert report.failures == [("gone.html", "No such file or directory")]
    found = sorted(str(path.relative_to(listed)) for path in listed.rglob("*") if path.is_file())
    assert found == ["other/b.html", "tree/sub/b.html", "tree/to a file"]  # under the entries' common folder
    assert not (tmp_path / "listed").exists() and not (tmp_path / "other" / "listed").exists()
    assert tagcase.dask.convert_files(cluster, [str(tree / "to a file")]).files == 1
    assert (tree / "to a file").is_symlink() and (tree / "a.html").read_bytes() == converted

    owned = tmp_path / "owned.html"
    owned.write_bytes(page)
    os.chmod(owned, 0o640)
    if os.geteuid() == 0:
        os.chown(owned, 1234, 5678)
    before = owned.stat()
    assert tagcase.dask.convert_files(None, str(owned)).files == 1  # the current client
    after = owned.stat()
    assert owned.read_bytes() == converted
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == (before.st_uid, before.st_gid, 0o640)

    missing = tagcase.dask.convert_files(cluster, tmp_path / "no such folder", tmp_path / "out2")
    assert (missing.files, missing.failures) == (0, [(str(tmp_path / "no such folder"), "No such file or directory")])


@pytest.mark.parametrize(
    "destination, message",
    [
        ("memory://converted", "must be a file system path that the client and every worker share"),
        ("tree/out", "lies inside the source folder"),
        ("tree", "lies inside the source folder"),
    ],
)
def test_destinations_refused(cluster, tmp_path, monkeypatch, destination, message):
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a.html").write_bytes(b"<a>")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=message):
        tagcase.dask.convert_files(cluster, "tree", destination)
    assert os.listdir(tmp_path / "tree") == ["a.html"]


@pytest.fixture
def small_disk(tmp_path):
    """A 2 MiB file system of its own (tmpfs), to fill."""
    folder = tmp_path / "disk"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(folder)], capture_output=True)
    if mounted.returncode != 0:
        pytest.fail(f"cannot mount a small tmpfs (the test needs root): {mounted.stderr.decode().strip()}")
    yield folder
    subprocess.run(["umount", str(folder)], check=True)


def test_a_full_disk_fails_the_files_that_do_not_fit_and_leaves_no_temporary_file(cluster, tmp_path, small_disk):
    generator = random.Random(5)
    tree = tmp_path / "tree"
    tree.mkdir()
    for number in range(12):
        (tree / f"page{number:02}.html").write_bytes(markup(generator, 300_000))
    make_big(tree / "big.html", 3 << 20, 6)
    report = tagcase.dask.convert_files(cluster, tree, small_disk, split_above=1 << 20, range_size=1 << 20)
    assert report.skipped == []
    assert report.files < 13 and report.files + len(report.failures) == 13
    assert {why for _, why in report.failures} == {"No space left on device"}
    assert (str(tree / "big.html"), "No space left on device") in report.failures
    assert parts(small_disk) == []
    written = sorted(path.name for path in small_disk.iterdir())
    assert len(written) == report.files
    for name in written:
        assert (small_disk / name).read_bytes() == tagcase.convert((tree / name).read_bytes())
    used = os.statvfs(small_disk)
    assert (used.f_blocks - used.f_bfree) * used.f_frsize <= report.bytes + 64 * 4096  # nothing else holds space


def test_cancelled_restarted_or_interrupted_runs_report_and_stop(cluster, corpus, tmp_path):
    tree, _, big, _ = corpus
    work = tmp_path / "work"
    subprocess.run(["cp", "-r", str(tree), str(work)], check=True)
    subprocess.run(["cp", str(big), str(work / "big.html")], check=True)
    everything = 301

    # Cancelled through Dask: a report, not CancelledError.
    # The folders not yet listed are named, each for all the files under it.
    run = tagcase.dask.submit_files(cluster, work, tmp_path / "out1", split_above=1 << 20, range_size=1 << 20)
    cluster.cancel(run.futures)
    report = run.report()
    assert accounted_for(report) == everything
    assert {why for _, why in report.failures} <= {"cancelled", "cancelled: not listed"} and report.failures

    # Ctrl+C while waiting: the run's tasks are cancelled.
    def interrupt(*_):
        raise KeyboardInterrupt

    run = tagcase.dask.submit_files(cluster, work, tmp_path / "out2", split_above=1 << 20, range_size=1 << 20)
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        with pytest.raises(KeyboardInterrupt):
            run.report()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert all(future.status in ("cancelled", "finished") for future in run.futures)
    wait_for(lambda: not any(cluster.processing().values()), "the cluster to be idle")
    assert parts(tmp_path) == []

    # The same again completes, and the progress bar sees its futures.
    run = tagcase.dask.submit_files(cluster, work, tmp_path / "out3", split_above=1 << 20, range_size=1 << 20)
    distributed.progress(run.futures, notebook=False)
    report = run.report()
    assert (report.files, report.failures) == (everything, [])
    assert parts(tmp_path) == []


def test_a_cancelled_run_reports_the_files_its_running_tasks_converted(cluster, tmp_path):
    # Tasks already running when the run is cancelled still convert files:
    # the report must count exactly those whose outputs are in place.
    generator = random.Random(12)
    tree = tmp_path / "tree"
    pages = {}
    for number in range(8000):
        name = f"part{number % 10}/page{number}.html"
        pages[name] = markup(generator, 100)
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(pages[name])

    def interrupt(*_):
        raise KeyboardInterrupt

    for how in ("client.cancel", "run.cancel", "Ctrl+C"):
        out = tmp_path / how
        run = tagcase.dask.submit_files(cluster, tree, out)
        wait_for(lambda: any(out.rglob("*.html")) or ended(run), "the first outputs")
        if how == "client.cancel":
            cluster.cancel(run.futures)
        elif how == "run.cancel":
            # Also while folders are still listed: what they held is named
            # (folders listed as the run stopped were left out).
            run.cancel()
        else:
            previous = signal.signal(signal.SIGALRM, interrupt)
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.01)
                with pytest.raises(KeyboardInterrupt):
                    run.report()
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, previous)
        report = run.report()
        outputs = {str(path.relative_to(out)): path.read_bytes() for path in out.rglob("*") if path.is_file()}
        assert outputs, how
        assert (report.files, report.bytes) == (len(outputs), 100 * len(outputs)), how
        for name, data in outputs.items():
            assert data == tagcase.convert(pages[name]), name
        # Each file not converted is named, or lies in a folder named as not listed.
        named = sorted(path for path, why in report.failures if why == "cancelled")
        unlisted = [path for path, why in report.failures if why == "cancelled: not listed"]
        assert len(named) + len(unlisted) == len(report.failures), how
        under = [str(path) for folder in unlisted for path in Path(folder).rglob("*.html")]
        assert sorted(named + under) == sorted(str(tree / name) for name in pages if name not in outputs), how
        assert report.failures, f"{how}: the run ended before it was cancelled"
        assert parts(out) == []


def test_a_cluster_restarted_mid_run_gives_a_report(corpus, tmp_path):
    # On a cluster of its own: a restarted worker may be slow to come back
    # (or, now and then, not come back) on a busy machine, which must not
    # hold up the other tests.
    tree, _, big, _ = corpus
    work = tmp_path / "work"
    subprocess.run(["cp", "-r", str(tree), str(work)], check=True)
    subprocess.run(["cp", str(big), str(work / "big.html")], check=True)
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=50
    )
    try:
        with distributed.Client(cluster) as client:
            client.wait_for_workers(2, timeout=WAIT)
            run = tagcase.dask.submit_files(client, work, tmp_path / "out", split_above=1 << 20, range_size=1 << 20)
            client.restart(timeout=WAIT, wait_for_workers=False)
            report = run.report()
            assert accounted_for(report) == 301
    finally:
        cluster.close()


@pytest.mark.parametrize(
    "count, text",
    [(0, "0 B"), (999, "999 B"), (1000, "1 kB"), (1_234_567, "1.23 MB"), (52_400_000_000, "52.4 GB"),
     (4_200_000_000_000, "4.2 TB"), (999_600_000_000_000, "1,000 TB"), (12_345_000_000_000_000, "12,345 TB")],
)
def test_sizes_in_units(count, text):
    assert tagcase.dask.format_size(count) == text


def test_report_in_words():
    report = tagcase.dask.Report(1, 1_500_000, [("a", "symbolic link")], [("b", "No space left on device")])
    assert str(report) == "1 file, 1.5 MB converted; 1 skipped: a: symbolic link; 1 failed: b: No space left on device"


def test_long_names_that_share_their_start_keep_their_own_outputs(cluster, tmp_path):
    # Temporary names are cut to fit a name's 255 bytes: names alike in their
    # first 200 bytes must still get temporary files of their own.
    generator = random.Random(32)
    source, out = tmp_path / "src", tmp_path / "out"
    source.mkdir()
    expected = {}
    for number, size in enumerate([5000, 6000, 3 << 20, (3 << 20) + 17]):
        name = "p" * 200 + f"{number}.html"
        data = markup(generator, size)
        (source / name).write_bytes(data)
        expected[name] = native(data)
    report = tagcase.dask.convert_files(cluster, source, out, split_above=1 << 20, range_size=1 << 20)
    assert (report.files, report.failures) == (4, [])
    check_tree(out, expected)


@pytest.mark.parametrize(
    "sources, destination",
    [
        (["T/a.html", "T/x/a.html"], "T/x"),  # the list's common folder holds the destination
        ("T/x", "T"),  # the destination holds the source folder
    ],
)
def test_a_destination_whose_outputs_would_replace_sources_is_refused(cluster, tmp_path, sources, destination):
    for name, text in [("T/a.html", b"<p class=one>one</p>"), ("T/x/a.html", b"<p class=two>two</p>"),
                       ("T/x/x/a.html", b"<p class=three>three</p>")]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(text)
    before = {path: path.read_bytes() for path in tmp_path.rglob("*.html")}
    given = [str(tmp_path / item) for item in sources] if isinstance(sources, list) else str(tmp_path / sources)
    with pytest.raises(ValueError, match="would replace the source"):
        tagcase.dask.convert_files(cluster, given, tmp_path / destination)
    assert {path: path.read_bytes() for path in tmp_path.rglob("*.html")} == before


def test_sources_as_urls_with_storage_options(cluster, tmp_path):
    import zipfile

    import fsspec

    generator = random.Random(5)
    first, second = markup(generator, 4000), markup(generator, 9000)
    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.html").write_bytes(first)
    report = tagcase.dask.convert_files(cluster, f"file://{tmp_path / 'src'}", tmp_path / "out1")
    assert (report.files, report.failures) == (1, [])
    assert (tmp_path / "out1" / "a.html").read_bytes() == native(first)
    with zipfile.ZipFile(tmp_path / "in.zip", "w") as archive:
        archive.writestr("d/b.html", second)
    zipped = {"fo": str(tmp_path / "in.zip")}
    report = tagcase.dask.convert_files(cluster, "zip://d", tmp_path / "out2", storage_options=zipped)
    assert (report.files, report.failures) == (1, [])
    assert (tmp_path / "out2" / "b.html").read_bytes() == native(second)
    # Listed URLs: each named as listed, once.
    listed = ["zip://d/b.html", "zip://d/gone.html", "zip://d", "zip://d/b.html"]
    report = tagcase.dask.convert_files(cluster, listed, tmp_path / "out3", storage_options=zipped)
    assert (report.files, report.bytes) == (1, len(second))
    assert report.skipped == [("zip://d", "not a regular file"), ("zip://d/b.html", "the same file as zip://d/b.html")]
    assert report.failures == [("zip://d/gone.html", "No such file or directory")]
    assert (tmp_path / "out3" / "b.html").read_bytes() == native(second)
    # A file that only the client sees (memory:// is each process's own) is
    # refused, as is a chained URL (whose outer file system each file's URL
    # would have to carry).
    memory = fsspec.filesystem("memory")
    memory.pipe("/tagcase-test/a.html", first)
    try:
        with pytest.raises(ValueError, match="the workers do not share"):
            tagcase.dask.convert_files(cluster, ["memory://tagcase-test/a.html"], tmp_path / "out4")
    finally:
        memory.rm("/tagcase-test", recursive=True)
    with pytest.raises(ValueError, match="chained URLs are not supported"):
        tagcase.dask.convert_files(cluster, [f"zip://d/b.html::file://{tmp_path / 'in.zip'}"], tmp_path / "out5")
    # A member whose name leads out of the destination is not written, and
    # no folder is made for it.
    with zipfile.ZipFile(tmp_path / "escape.zip", "w") as archive:
        archive.writestr("inner/a.html", first)
        archive.writestr("inner/../../outside/evil.html", second)
    report = tagcase.dask.convert_files(
        cluster, "zip://inner", tmp_path / "out6" / "in", storage_options={"fo": str(tmp_path / "escape.zip")}
    )
    assert report.files == 1
    assert [why for _, why in report.failures] == ["its name leads outside the destination: not written"]
    assert sorted(path.name for path in (tmp_path / "out6").iterdir()) == ["in"]


def test_ctrl_c_while_submitting_leaves_nothing_running_and_no_temporary_file(cluster, tmp_path, monkeypatch):
    generator = random.Random(9)
    source = tmp_path / "src"
    source.mkdir()
    original = markup(generator, 8 << 20)
    (source / "big.html").write_bytes(original)

    submit = cluster.get

    def interrupted(*arguments, **options):
        """Ctrl+C arriving once the run's tasks are on the cluster and its
        temporary file made, before their futures come back."""
        futures = submit(*arguments, **options)
        wait_for(lambda: parts(source) or all(future.done() for future in futures), "the temporary file")
        raise KeyboardInterrupt

    monkeypatch.setattr(cluster, "get", interrupted)
    with pytest.raises(KeyboardInterrupt):
        tagcase.dask.submit_files(cluster, source, split_above=1 << 20, range_size=1 << 20)
    monkeypatch.undo()
    wait_for(lambda: not any(cluster.processing().values()), "the cluster to be idle")
    assert parts(tmp_path) == []
    # The original, or (had the run finished meanwhile) all of it converted.
    assert (source / "big.html").read_bytes() in (original, tagcase.convert(original))
    time.sleep(1)  # nothing of the run goes on
    assert parts(tmp_path) == []


def test_arguments_are_checked_at_the_call(cluster, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a.html").write_bytes(b"<a>")
    closed = distributed.Client(cluster.scheduler.address, set_as_default=False)
    closed.close()
    cases = [
        ({"client": "tcp://scheduler:8786"}, TypeError, r"pass Client\('tcp://scheduler:8786'\)"),
        ({"client": 42}, TypeError, "client must be a distributed.Client or None, not int"),
        ({"client": closed}, ValueError, "client is closed"),
        ({"source": 42}, TypeError, "source must be a path, a URL or an iterable of them, not int"),
        ({"source": {"tree/a.html": "out/b.html"}}, TypeError, r"not dict \(a mapping: pass list\(source\)"),
        ({"source": bytearray(b"tree")}, TypeError, "each item of source must be a path or a URL .* not int"),
        ({"source": ["tree/a.html", 42]}, TypeError, "each item of source must be a path or a URL"),
        ({"destination": 42}, TypeError, "destination must be a path or a URL"),
        ({"source": ""}, ValueError, "source is empty"),
        ({"destination": ""}, ValueError, "destination is empty"),
        ({"source": ["tree/a.html", ""]}, ValueError, "each item of source is empty"),
        ({"retries": "x"}, TypeError, "retries must be an int, not str"),
        ({"retries": -1}, ValueError, "retries must be at least 0, not -1"),
        ({"split_above": "big"}, TypeError, "split_above must be an int, not str"),
        ({"split_above": 0, "range_size": 1}, ValueError, "split_above must be at least 1, not 0"),
        ({"range_size": True}, TypeError, "range_size must be an int, not bool"),
        ({"range_size": 8, "split_above": 4}, ValueError, r"range_size \(8\) must be at most split_above \(4\)"),
        ({"storage_options": "fo=x"}, TypeError, "storage_options must be a dict or None, not str"),
        ({"source": "zip://d"}, ValueError, "is inside an archive: name the archive in storage_options"),
        ({"source": "nosuchprotocol://d"}, ValueError, "source nosuchprotocol://d: .*nosuchprotocol"),
        ({"source": "zip://d", "storage_options": {"fo": "gone.zip"}}, ValueError,
         r"storage_options\['fo'\] names the archive gone.zip for source zip://d: no such file"),
        ({"source": "s3://bucket/d"}, ValueError, "source s3://bucket/d: Install s3fs"),
        ({"destination": "s3://bucket/out"}, ValueError,
         "destination must be a file system path .* not the s3 URL s3://bucket/out"),
    ]
    for given, kind, message in cases:
        arguments = dict({"client": cluster, "source": "tree", "destination": "out"}, **given)
        with pytest.raises(kind, match=message):
            tagcase.dask.submit_files(
                arguments.pop("client"), arguments.pop("source"), arguments.pop("destination"), **arguments
            )
    assert os.listdir(tmp_path) == ["tree"]  # nothing made, nothing sent
    # A generator of paths is a list.
    report = tagcase.dask.convert_files(cluster, (str(path) for path in (tmp_path / "tree").iterdir()), "out")
    assert (report.files, report.failures) == (1, [])
    # Paths as bytes, as os takes them, a name that is no UTF-8 too.
    (tmp_path / "tree").joinpath(os.fsdecode(b"caf\xe9.html")).write_bytes(b"<b>")
    for source, destination in [(b"tree", b"out bytes"), ([b"tree/caf\xe9.html", b"tree/a.html"], "out list")]:
        report = tagcase.dask.convert_files(cluster, source, destination)
        assert (report.files, report.failures) == (2, []), source
        assert (tmp_path / os.fsdecode(destination) / os.fsdecode(b"caf\xe9.html")).read_bytes() == b"<B>"


def test_a_worker_that_cannot_import_tagcase_is_named_at_the_call(cluster, tmp_path):
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    if subprocess.run([sys.executable, "-c", "import tagcase"], env=environment).returncode == 0:
        pytest.skip("tagcase is installed where the tests run: every worker imports it")
    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a.html").write_bytes(b"<a>")
    worker = subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_worker", cluster.scheduler.address, "--nthreads", "1",
         "--no-nanny", "--no-dashboard"], env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        cluster.wait_for_workers(3, timeout=WAIT)
        bare = next(address for address, pid in cluster.run(os.getpid).items() if pid == worker.pid)
        for destination in (tmp_path / "out", None):  # into a destination, and in place
            with pytest.raises(RuntimeError) as refused:
                tagcase.dask.submit_files(cluster, tmp_path / "tree", destination)
            assert str(refused.value) == (f"tagcase.dask: the worker {bare} (ModuleNotFoundError(\"No module named "
                                          "'tagcase'\")) cannot run tagcase: install tagcase on every worker, as "
                                          "on this client")
        assert (tmp_path / "tree" / "a.html").read_bytes() == b"<a>" and not (tmp_path / "out").exists()
    finally:
        worker.kill()
        worker.wait()
    wait_for(lambda: len(cluster.scheduler_info()["workers"]) == 2, "the worker to leave")


def join_blind_worker(address, hidden):
    """A worker that joins the scheduler at ADDRESS with a mount namespace of
    its own and a tmpfs over HIDDEN: the folder's name is there, the folder
    is not."""
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.fail("unshare -m fails (the test needs root)")
    script = 'mount -t tmpfs tmpfs "$0" && exec "$1" -m distributed.cli.dask_worker "$2" --nthreads 1 --no-nanny ' \
             '--no-dashboard --name blind'
    return subprocess.Popen(["unshare", "-m", "sh", "-c", script, str(hidden), sys.executable, address],
                            stderr=subprocess.DEVNULL)


def make_pages(tree, count):
    """COUNT small pages in ten folders; {relative name: content}."""
    pages = {}
    for number in range(count):
        name = f"part{number % 10}/page{number}.html"
        pages[name] = b'<a href="x">' + str(number).encode() + b"</a>"
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(pages[name])
    return pages


@pytest.mark.parametrize("mounted", ["", "part0"])
def test_a_worker_that_joins_without_the_destination_converts_nothing_and_its_batches_go_elsewhere(
    cluster, tmp_path, mounted
):
    # The joining worker has a mount namespace of its own with a tmpfs over
    # the destination, or over a folder inside it (the destination's root,
    # and the run's marker there, it sees as the others do): the folder's
    # name is there, the folder is not. Both workers that see it are held
    # busy until it has joined, so that it takes the run's queued batches.
    tree, out = tmp_path / "tree", tmp_path / "out"
    pages = make_pages(tree, 3000)
    (out / mounted).mkdir(parents=True)
    release = distributed.Event(f"release-{tmp_path.name}", client=cluster)
    busy = [cluster.submit(release.wait, WAIT, workers=[worker], pure=False) for worker in cluster.nthreads()]
    wait_for(lambda: len(cluster.processing()) == 2 and all(cluster.processing().values()), "both workers busy")
    run = tagcase.dask.submit_files(cluster, tree, out)
    worker = join_blind_worker(cluster.scheduler.address, out / mounted)
    try:
        wait_for(lambda: len(cluster.nthreads()) == 3, "the third worker")
        wait_for(lambda: run._blind or ended(run), "the third worker's first batch")
        release.set()
        report = run.report()
    finally:
        release.set()
        worker.send_signal(signal.SIGKILL)
        worker.wait()
    distributed.wait(busy)
    outputs = {str(path.relative_to(out)): path.read_bytes() for path in out.rglob("*") if path.is_file()}
    assert (report.files, len(outputs), report.failures, report.skipped) == (3000, 3000, [], [])
    assert outputs == {name: tagcase.convert(data) for name, data in pages.items()}
    assert run._blind, "the third worker took no batch"
    wait_for(lambda: len(cluster.nthreads()) == 2, "the third worker to leave")


def test_a_run_removes_the_markers_that_killed_runs_left_and_keeps_live_ones(cluster, tmp_path):
    import fcntl

    (tmp_path / "tree").mkdir()
    (tmp_path / "tree" / "a.html").write_bytes(b"<a>")
    out = tmp_path / "out"
    out.mkdir()
    dead, live = out / f".tagcase-run.{'0' * 32}", out / f".tagcase-run.{'1' * 32}"
    dead.touch()
    live.touch()
    with open(live) as held:
        fcntl.flock(held, fcntl.LOCK_SH)  # as a run going on holds it
        report = tagcase.dask.convert_files(cluster, tmp_path / "tree", out)
        assert (report.files, report.failures) == (1, [])
        assert sorted(path.name for path in out.iterdir()) == [live.name, "a.html"]
    # A tree holding a run's marker (converted into as a destination) names it.
    report = tagcase.dask.convert_files(cluster, out, tmp_path / "again")
    assert report.skipped == [(str(live), "the marker of a run into this folder")]


def test_every_name_asked_for_is_an_output_and_in_place_one_file_converts_once(cluster, tmp_path):
    page, converted = b'<a href="x">link</a>', b'<A HREF="x">link</A>'
    tree = tmp_path / "tree"
    tree.mkdir()
    (tree / "a.html").write_bytes(page)
    os.link(tree / "a.html", tree / "b.html")  # a hard link in the tree
    (tree / "c.html").write_bytes(page)
    os.link(tree / "c.html", tmp_path / "outside.html")  # a hard link outside it
    os.symlink("a.html", tree / "to a")

    # Into a destination every name is an output: a hard link's two names, a
    # listed link and its target.
    report = tagcase.dask.convert_files(cluster, tree, tmp_path / "out1")
    assert (report.files, report.skipped) == (3, [(str(tree / "to a"), "symbolic link")])
    report = tagcase.dask.convert_files(cluster, [tree / "a.html", tree / "to a"], tmp_path / "out2")
    assert (report.files, report.skipped, report.failures) == (2, [], [])
    assert sorted(path.name for path in (tmp_path / "out2").iterdir()) == ["a.html", "to a"]
    assert not (tmp_path / "out2" / "to a").is_symlink() and (tmp_path / "out2" / "to a").read_bytes() == converted
    assert (tree / "a.html").read_bytes() == page

    # In place a file converts once, however it is named, and a file with
    # several hard links stays one file: every name sees it converted.
    before = {name: (tree / name).stat().st_ino for name in ("a.html", "c.html")}
    listed = [tree / "a.html", tree / "b.html", tree / "to a", tree / "sub" / ".." / "a.html"]
    (tree / "sub").mkdir()
    report = tagcase.dask.convert_files(cluster, listed)
    assert report.files == 1 and report.failures == []
    assert sorted(why for _, why in report.skipped) == [f"the same file as {tree / 'a.html'}"] * 3
    report = tagcase.dask.convert_files(cluster, tree)
    assert report.files == 2 and report.failures == []
    assert report.skipped == [(str(tree / "b.html"), f"the same file as {tree / 'a.html'} (a hard link)"),
                              (str(tree / "to a"), "symbolic link")]
    for name in ("a.html", "b.html", "c.html"):
        assert (tree / name).read_bytes() == converted, name
    assert (tmp_path / "outside.html").read_bytes() == converted
    assert {name: (tree / name).stat().st_ino for name in before} == before
    assert (tree / "b.html").stat().st_ino == before["a.html"] and (tree / "a.html").stat().st_nlink == 2


def tasks_in_ranges(job, range_size, slot=0):
    """Calls the tasks of a file in ranges in order, as Dask runs them: the
    temporary file's identity, each range's check and the results of the
    last tasks but the rename (a front's task, where one is run: its slot)."""
    from tagcase.dask import _ranges

    ranges = [(start, min(range_size, job.size - start)) for start in range(0, job.size, range_size)]
    prepared = _ranges._prepare_part(job, slot)
    guessed = [_ranges._convert_guessing(job, slot + 1 + index, start, length, prepared, {})
               for index, (start, length) in enumerate(ranges)]
    prepared, checked = _ranges._check_guesses(prepared, guessed)
    slot += 1 + len(ranges)
    converted, fronts = [], {}
    for index, ((start, length), (done, identity, state, redo)) in enumerate(zip(ranges, checked)):
        if redo:
            fronts[index] = (slot, start, length, redo, state)
            converted.append(_ranges._convert_front(job, slot, start, length, redo, state, prepared, {}))
            slot += 1
        else:
            converted.append((done, identity))
    return prepared, checked, converted, fronts


def guessed_wrong():
    """Files that defeat the guess of a range's starting state in each way:
    (name, data, range size, the kinds of redo expected: a range's front, or
    all of it)."""
    from tagcase.dask._ranges import LOOK_BEHIND

    far = b"a" * (3 * LOOK_BEHIND)  # a tag's start too far back to be seen
    return [
        # In a tag that began too far back, no quote before its end: the front.
        ("in-tag, no quotes in front", b"<p>x</p><div " + far + b" b=c>text</div>" * 50, 4096, {"front"}),
        # Two quotes before the tag's end: the in-quote flags agree after it.
        ("in-tag, even quotes in front", b"<div " + far + b' x="y" >text<b>t</b>' * 40, 4096, {"front"}),
        # One quote before it (">" ends a tag even in a quoted value): all.
        ("in-tag, odd quote in front", b"<div " + far + b' x="y>text<b>t</b> ' * 40, 4096, {"all"}),
        # A quote left open at a tag's end: every range after starts quoted.
        ("quote parity", b'<a href="x>' + b"<b>text</b> more " * 2000, 4096, {"all"}),
        # Ranges inside one long tag, none holding a delimiter.
        ("no delimiter", b"<div " + b"a" * 30_000 + b' c="d">text</div>', 4096, {"all"}),
        ("tiny ranges, 1 byte", markup(random.Random(11), 600), 1, {"all"}),
        ("tiny ranges, 7 bytes", markup(random.Random(12), 3000), 7, {"all"}),
    ]


def test_each_guess_wrong_in_each_way_is_put_right(tmp_path):
    # The tasks of each file, called in order as Dask runs them: the redo
    # expected is seen, and the output is the native program's.
    from tagcase.dask import _common, _ranges

    for number, (name, data, range_size, kinds) in enumerate(guessed_wrong()):
        source = tmp_path / f"{number}.html"
        source.write_bytes(data)
        info = source.stat()
        target = tmp_path / "out" / source.name
        job = _common._Job(str(source), str(target), "e" * 32, len(data), info.st_mtime_ns, info.st_ino, False)
        prepared, checked, converted, fronts = tasks_in_ranges(job, range_size)
        assert _ranges._finish_part(job, 10**6, prepared, converted, {}) == len(data), name
        assert target.read_bytes() == native(data), name
        seen = {"all" if redo == length else "front" for length, _, _, redo in checked if redo}
        assert kinds <= seen, (name, seen)
    assert parts(tmp_path) == []


def test_files_that_defeat_the_guesses_convert_as_the_native_program_on_the_cluster(cluster, tmp_path):
    cases = guessed_wrong()
    for range_size in sorted({case[2] for case in cases}):
        tree = tmp_path / f"in{range_size}"
        tree.mkdir()
        expected = {}
        for number, (name, data, size, _) in enumerate(cases):
            if size == range_size:
                (tree / f"{number}.html").write_bytes(data)
                expected[f"{number}.html"] = native(data)
        out = tmp_path / f"out{range_size}"
        report = tagcase.dask.convert_files(cluster, tree, out, split_above=range_size, range_size=range_size)
        assert (report.files, report.failures) == (len(expected), [])
        check_tree(out, expected)
    assert parts(tmp_path) == []


def test_the_guessed_pass_finds_each_ranges_effect_and_what_to_redo():
    # Every short range from every guess: the effect found on the way is the
    # one range_effect finds, and the redo it calls for gives the output
    # converted from each true state.
    from tagcase.dask import _ranges

    generator = random.Random(9)
    states = [(in_tag, in_quote) for in_tag in (False, True) for in_quote in (False, True)]
    for _ in range(3000):
        data = b"".join(generator.choices([b"<", b">", b'"', b"a", b" "], k=generator.randrange(12)))
        for guess in states:
            piece = memoryview(bytearray(data))
            front, converter = _ranges._Front(), tagcase.Converter(*guess)
            front.scan(piece)
            converter.convert_in_place(piece)
            found = _ranges._Guessed(len(data), None, guess, (converter.in_tag, converter.in_quote), front.at,
                                     front.quotes % 2 == 1)
            assert _ranges._effect(found) == tagcase.range_effect([data]), (data, guess)
            for state in states:
                redo = _ranges._to_redo(found, state)
                put_right = tagcase.Converter(*state).convert(data[:redo]) + bytes(piece)[redo:]
                assert put_right == tagcase.Converter(*state).convert(data), (data, guess, state)


@pytest.mark.parametrize("in_place", [False, True])
def test_ranges_computed_again_after_their_file_was_renamed_into_place_leave_it_and_nothing_else(tmp_path, in_place):
    # A worker lost after the last task renamed the file into place: Dask
    # computes the tasks whose results it held again, the rename and the
    # fronts it took. What is in place must stay, and no temporary file may
    # stay. The tasks that converted from a guess are stopped once the
    # guesses are checked: run again, they would write a guess over a front
    # put right. (The tasks are called here as Dask would.)
    from tagcase.dask import _common, _ranges, _receipts

    data = b'<a href="x>' + b"<b>text</b> more " * 600  # a quote left open: ranges redone
    source = tmp_path / "page.html"
    source.write_bytes(data)
    target = source if in_place else tmp_path / "out" / "page.html"
    info = source.stat()
    run_id = ("f" if in_place else "d") * 32  # receipts are kept by run, in this process
    job = _common._Job(str(source), str(target), run_id, len(data), info.st_mtime_ns, info.st_ino, in_place)
    prepared, _, converted, fronts = tasks_in_ranges(job, 4000)
    assert fronts, "no range was redone"
    _receipts._stop_tasks(job.run_id, list(range(1 + len(converted))))
    assert _ranges._finish_part(job, 100, prepared, converted, {}) == len(data)
    assert target.read_bytes() == tagcase.convert(data) and parts(tmp_path) == []
    with pytest.raises(_common._Stopped):
        _ranges._convert_guessing(job, 1, 0, 4000, prepared, {})
    # The rename computed again, with none of the fronts, or each, computed again.
    for slot, again in [(200, {})] + [(300 + index, {index: front}) for index, front in fronts.items()]:
        redone = list(converted)
        for index, (_, start, length, redo, state) in again.items():
            redone[index] = _ranges._convert_front(job, slot, start, length, redo, state, prepared, {})
        assert _ranges._finish_part(job, slot + 50, prepared, redone, {}) == len(data)
        assert target.read_bytes() == tagcase.convert(data), again
        assert parts(tmp_path) == [], again


def test_a_file_in_ranges_whose_guesses_hold_is_read_once(tmp_path):
    # Every byte the workers read from the source, counted at the system
    # call (a cluster of threads in this process): about the file's size,
    # where converting it and then finding each range's effect apart read
    # it twice. The look-behind reads a few kilobytes a range.
    unit = b'<p class="note">Some <a href="page.html">text</a> and more of it.</p>\n'
    data = unit * ((6 << 20) // len(unit) + 3)
    source = tmp_path / "big.html"
    source.write_bytes(data)
    inode = source.stat().st_ino
    read = [0]
    real_preadv, real_pread = os.preadv, os.pread

    def preadv(descriptor, buffers, offset, *rest):
        count = real_preadv(descriptor, buffers, offset, *rest)
        if os.fstat(descriptor).st_ino == inode:
            read[0] += count
        return count

    def pread(descriptor, length, offset):
        found = real_pread(descriptor, length, offset)
        if os.fstat(descriptor).st_ino == inode:
            read[0] += len(found)
        return found

    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=None,
                                       silence_logs=50)
    try:
        with distributed.Client(cluster, set_as_default=False) as client, \
                pytest.MonkeyPatch.context() as patch:
            patch.setattr(os, "preadv", preadv)
            patch.setattr(os, "pread", pread)
            report = tagcase.dask.convert_files(client, [source], tmp_path / "out", split_above=1 << 20,
                                                range_size=1 << 20)
    finally:
        cluster.close()
    assert (report.files, report.failures) == (1, [])
    assert (tmp_path / "out" / "big.html").read_bytes() == tagcase.convert(data)
    assert len(data) <= read[0] < 1.1 * len(data), f"{read[0] / len(data):.3f} times the file read"


@pytest.fixture
def separate_cluster(tmp_path):
    """A scheduler and two workers of one thread, each its own process
    (``dask scheduler``, ``dask worker``), as on a real cluster: (address,
    {name: process})."""
    where = tmp_path / "scheduler.json"
    processes = {"scheduler": subprocess.Popen(
        [sys.executable, "-m", "distributed.cli.dask_scheduler", "--port", "0", "--no-dashboard",
         "--scheduler-file", str(where)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)}
    try:
        wait_for(lambda: where.exists() and where.stat().st_size, "the scheduler")
        for number in range(2):
            processes[f"worker{number}"] = subprocess.Popen(
                [sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file", str(where), "--nthreads",
                 "1", "--no-nanny", "--no-dashboard"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        import json

        yield json.loads(where.read_text())["address"], processes
    finally:
        for process in processes.values():
            process.kill()
            process.wait()


def test_losing_the_scheduler_says_what_is_known_converted_within_seconds(separate_cluster, cluster, tmp_path):
    address, processes = separate_cluster
    tree, out = tmp_path / "tree", tmp_path / "out"
    pages = {}
    for number in range(8000):
        name = f"part{number % 10}/page{number}.html"
        pages[name] = markup(random.Random(number), 100)
        (tree / name).parent.mkdir(parents=True, exist_ok=True)
        (tree / name).write_bytes(pages[name])
    client = distributed.Client(address, set_as_default=False)
    try:
        client.wait_for_workers(2, timeout=WAIT)
        run = tagcase.dask.submit_files(client, tree, out)
        wait_for(lambda: any(out.rglob("*.html")) or ended(run), "the first outputs")
        processes["scheduler"].kill()
        start = time.monotonic()
        with pytest.raises(tagcase.dask.SchedulerLost) as lost:
            run.report()
        assert time.monotonic() - start < 10
    finally:
        # Closing a client that lost its scheduler waits for it otherwise.
        with contextlib.suppress(Exception):
            client.close(timeout=1)
    known = lost.value.report
    assert "the scheduler was lost during the run" in str(lost.value)
    assert "run the same call again to complete the run" in str(lost.value)
    assert known.failures == [] and (lost.value.unknown or lost.value.unlisted)
    # Every file is known converted, or unknown, or in a folder not yet listed.
    if not lost.value.unlisted:
        assert known.files + lost.value.unknown == 8000
    outputs = {str(path.relative_to(out)): path.read_bytes() for path in out.rglob("*.html")}
    assert known.files <= len(outputs) and known.bytes == 100 * known.files
    for name, data in outputs.items():
        assert data == tagcase.convert(pages[name]), name
    # The workers' running batches end on their own: none leaves a temporary file.
    assert settled_parts(out) == []
    for process in processes.values():  # no task of the run goes on
        process.kill()
        process.wait()
    # A worker killed while it wrote leaves its temporary file: the next run
    # takes the lost run for a dead one and removes it.
    from tagcase.dask._common import _part_name

    Path(_part_name(f"{out / 'part0'}/", "page0.html", run.id)).write_bytes(b"<p>cut off")
    # The same call again, on a cluster, completes it; nothing else is left.
    report = tagcase.dask.convert_files(cluster, tree, out)
    assert (report.files, report.failures, report.skipped) == (8000, [], [])
    outputs = {str(path.relative_to(out)): path.read_bytes() for path in out.rglob("*") if path.is_file()}
    assert outputs == {name: tagcase.convert(data) for name, data in pages.items()}


def test_a_client_killed_mid_run_into_a_destination_leaves_nothing_after_a_rerun(cluster, corpus, tmp_path):
    tree, expected, big, big_expected = corpus
    work, out = tmp_path / "tree", tmp_path / "out"
    subprocess.run(["cp", "-r", str(tree), str(work)], check=True)
    subprocess.run(["cp", str(big), str(work / "big.html")], check=True)
    expected = dict(expected, **{"big.html": big_expected.read_bytes()})
    process = subprocess.Popen([sys.executable, "-c", CLIENT, cluster.scheduler.address, str(work), str(out)])
    try:
        wait_for(lambda: parts(out) or process.poll() is not None, "the first run to start")
    finally:
        process.send_signal(signal.SIGKILL)
        process.wait()
    assert parts(out), "the run ended before it was killed"
    # Once the killed run's running tasks have ended, a run into the same
    # destination removes what it left: its marker and its temporary files.
    wait_for(lambda: not any(cluster.processing().values()), "the killed run's tasks to end")
    report = tagcase.dask.convert_files(cluster, work, out, split_above=1 << 20, range_size=1 << 20)
    assert (report.files, report.failures, report.skipped) == (len(expected), [], [])
    assert parts(out) == [] and not list(out.glob(".tagcase-run.*"))
    check_tree(out, expected)


LISTING_CLIENT = """
import json, sys, time, distributed, tagcase.dask
client = distributed.Client(sys.argv[1])
client.wait_for_workers(2)
print("start", flush=True)
before = time.process_time()
run = tagcase.dask.submit_files(client, sys.argv[2], sys.argv[3])
report = run.report()
print(json.dumps({"cpu": time.process_time() - before, "files": report.files, "bytes": report.bytes,
                  "failures": report.failures, "skipped": report.skipped, "listings": run._listed}), flush=True)
"""

# The client's CPU time a file, at most, in a test: ten times the 4 µs it
# should take, for a machine loaded far past its cores (the figure itself is
# shown by bench/dask_bench.py --only client). Listing and planning on the
# client took 11-16 µs on an idle machine, 53-72 µs loaded.
CLIENT_SECONDS_A_FILE = 40e-6
# From the call to the first output, at most: three times the second it
# should take, for a loaded machine. On a tree of 30,000 files in one folder,
# a client that lists and plans it all first takes 0.5-2 s before any task.
FIRST_OUTPUT_SECONDS = 3.0


def run_client(address, source, out):
    """Runs convert_files in a client process of its own: its result and the
    seconds from the call to the first output seen in OUT."""
    import json

    process = subprocess.Popen([sys.executable, "-c", LISTING_CLIENT, address, str(source), str(out)],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == "start\n"
        started = time.monotonic()
        wait_for(lambda: any(out.rglob("*.html")) or process.poll() is not None, "the first output")
        first = time.monotonic() - started
        result = json.loads(process.stdout.readline())
    finally:
        process.kill()
        process.wait()
    return result, first


def test_the_workers_list_the_tree_while_the_first_files_convert(separate_cluster, tmp_path):
    address, _ = separate_cluster
    from tagcase.dask._listing import LIST_ENTRIES

    # 20,000 small files in 40 folders: the client's CPU time a file.
    tree = tmp_path / "tree"
    for folder in range(40):
        (tree / f"folder{folder}").mkdir(parents=True)
        for number in range(500):
            (tree / f"folder{folder}" / f"page{number}.html").write_bytes(b'<a href="x">%d</a>' % number)
    result, first = run_client(address, tree, tmp_path / "out")
    assert (result["files"], result["failures"], result["skipped"]) == (20_000, [], [])
    print(f"client: {result['cpu'] / 20_000 * 1e6:.2f} µs a file; first output after {first:.2f} s")
    assert result["cpu"] / 20_000 < CLIENT_SECONDS_A_FILE, f"{result['cpu'] / 20_000 * 1e6:.1f} µs a file"
    assert first < FIRST_OUTPUT_SECONDS
    for folder in (0, 39):
        assert (tmp_path / "out" / f"folder{folder}" / "page7.html").read_bytes() == b'<A HREF="x">7</A>'

    # One folder of 30,000 files: listed in chunks, each a task, the first
    # files converting while the others are listed.
    huge = tmp_path / "huge"
    huge.mkdir()
    for number in range(30_000):
        os.close(os.open(huge / f"{number}.html", os.O_WRONLY | os.O_CREAT, 0o644))
    result, first = run_client(address, huge, tmp_path / "huge out")
    assert (result["files"], result["failures"], result["skipped"]) == (30_000, [], [])
    print(f"one folder: {result['listings']} listing tasks; first output after {first:.2f} s")
    assert result["listings"] >= 30_000 // LIST_ENTRIES
    assert first < FIRST_OUTPUT_SECONDS
    assert len(os.listdir(tmp_path / "huge out")) == 30_000


@pytest.mark.parametrize("another_joins", [False, True])
def test_batches_held_to_workers_that_all_leave_move_to_those_left_or_fail_in_words(
    separate_cluster, tmp_path, another_joins
):
    # Both workers that see the destination are held busy while a blind one
    # joins and sends the run's batches back to them; then they are killed,
    # after a third one that sees it joined, or with none left but the blind.
    address, processes = separate_cluster
    tree, out = tmp_path / "tree", tmp_path / "out"
    pages = make_pages(tree, 400)
    out.mkdir()
    with distributed.Client(address) as client:
        client.wait_for_workers(2, timeout=WAIT)
        seeing = {pid: address for address, pid in client.run(os.getpid).items()}
        release = distributed.Event(f"release-{tmp_path.name}", client=client)
        busy = [client.submit(release.wait, WAIT, workers=[worker], pure=False) for worker in seeing.values()]
        wait_for(lambda: len(client.processing()) == 2 and all(client.processing().values()), "both workers busy")
        run = tagcase.dask.submit_files(client, tree, out)
        blind = join_blind_worker(address, out)
        try:
            wait_for(lambda: run._held or ended(run), "a batch sent back to the busy workers")
            assert run._held, "the blind worker sent no batch back"
            if another_joins:
                processes["late"] = subprocess.Popen(
                    [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                     "--no-nanny", "--no-dashboard"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                client.wait_for_workers(4, timeout=WAIT)
            for name in ("worker0", "worker1"):
                processes[name].kill()
            wait_for(lambda: ended(run), "the run's end (its tasks must not wait for ever)")
            report = run.report()
            client.cancel(busy)
        finally:
            blind.kill()
            blind.wait()
    outputs = {str(path.relative_to(out)): path.read_bytes() for path in out.rglob("*") if path.is_file()}
    if another_joins:
        assert (report.files, report.failures) == (400, [])
        assert outputs == {name: tagcase.convert(data) for name, data in pages.items()}
    else:
        assert (report.files, outputs, accounted_for(report)) == (0, {}, 400)
        reasons = {why for _, why in report.failures}
        assert "no worker that sees the destination is left" in reasons
        assert reasons <= {"no worker that sees the destination is left", "this worker does not see the destination"}
