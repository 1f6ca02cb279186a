"""tagcase.dask on a LocalCluster of two worker processes: a tree of 1,000
files of mixed sizes and one 2 GiB file cut into 64 MiB ranges, byte for byte
as the native program converts them; again with a worker killed mid-run;
unreadable files reported while the rest convert; never a partial file."""

import os
import random
import signal
import subprocess
import threading
import time

import pytest

distributed = pytest.importorskip("distributed", reason="Dask (Debian: python3-distributed)")

import tagcase  # noqa: E402
import tagcase.dask  # noqa: E402

RANGE = 64 << 20


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
    )
    with distributed.Client(cluster) as client:
        yield client
    cluster.close()


def markup(generator, size):
    parts = [b"<", b">", b'"', b"a", b"z", b"Q", b" ", b"=", b"\n", b"\xc3\xa9", b"\x00", b"td", b"class"]
    return b"".join(generator.choice(parts) for _ in range(size))[:size]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """A tree of 1,000 files (empty to 1 MiB) and a 2 GiB file, with what the
    native program makes of each."""
    program = os.environ.get("TAGCASE_PROGRAM")
    if not program:
        pytest.fail("TAGCASE_PROGRAM is not set: run the tests with ctest")
    root = tmp_path_factory.mktemp("corpus")
    tree = root / "tree"
    generator = random.Random(28)
    expected = {}
    for number in range(1000):
        size = generator.choice([0, 1, 100, 5000, 70_000, 300_000, 1 << 20]) + generator.randrange(50)
        path = tree / f"part{number % 7}" / f"deep{number % 3}" / f"page {number}.html"
        path.parent.mkdir(parents=True, exist_ok=True)
        data = markup(generator, size)
        path.write_bytes(data)
        expected[str(path.relative_to(tree))] = subprocess.run(
            [program], input=data, stdout=subprocess.PIPE, check=True
        ).stdout
    # The big file repeats a unit of a length prime to the range size, with
    # an odd count of quotes inside tags, so that ranges start at every sort
    # of place and state.
    unit = markup(generator, 1_000_003)
    effect = tagcase.range_effect([unit])
    while effect[0][1] is False and effect[1][1] is False:
        unit = unit[:-1]
        effect = tagcase.range_effect([unit])
    big = root / "big" / "big.html"
    big.parent.mkdir()
    size = (2 << 30) + 12_345
    with open(big, "wb") as file:
        for _ in range(size // len(unit)):
            file.write(unit)
        file.write(unit[: size % len(unit)])
    big_expected = root / "big.expected"
    with open(big, "rb") as reader, open(big_expected, "wb") as writer:
        subprocess.run([program], stdin=reader, stdout=writer, check=True)
    return tree, expected, big, big_expected


def check_tree(folder, expected):
    found = {
        str(path.relative_to(folder)): path.read_bytes() for path in folder.rglob("*") if path.is_file()
    }
    assert sorted(found) == sorted(expected)
    for name, data in expected.items():
        assert found[name] == data, name


def same_file(one, two):
    return subprocess.run(["cmp", "-s", str(one), str(two)]).returncode == 0


def no_parts(*folders):
    return [str(path) for folder in folders for path in folder.rglob(f"*{tagcase.dask.PART_SUFFIX}")]


def test_a_tree_and_a_file_in_ranges_convert_as_the_native_program(client, corpus, tmp_path):
    tree, expected, big, big_expected = corpus
    report = tagcase.dask.convert_files(client, tree, tmp_path / "tree")
    assert report.failures == []
    assert report.files == 1000 and report.bytes == sum(map(len, expected.values()))
    check_tree(tmp_path / "tree", expected)

    start = time.perf_counter()
    report = tagcase.dask.convert_files(client, [big], tmp_path / "big")
    split = time.perf_counter() - start
    assert report.files == 1 and report.failures == []
    assert same_file(tmp_path / "big" / "big.html", big_expected)
    assert no_parts(tmp_path) == []
    start = time.perf_counter()
    tagcase.convert_file(big, tmp_path / "whole.html")
    whole = time.perf_counter() - start
    print(f"\n# 2 GiB: in {big.stat().st_size // RANGE + 1} ranges on two workers {split:.1f} s, "
          f"whole in one process {whole:.1f} s")


def test_a_worker_killed_mid_run_changes_nothing(client, corpus, tmp_path):
    tree, expected, big, big_expected = corpus
    # The big file converted in place, on a copy, and the tree into a folder.
    work = tmp_path / "in-place"
    work.mkdir()
    copy = work / "big.html"
    subprocess.run(["cp", str(big), str(copy)], check=True)
    results = {}

    def run():
        results["big"] = tagcase.dask.convert_files(client, [copy])
        results["tree"] = tagcase.dask.convert_files(client, tree, tmp_path / "tree")

    thread = threading.Thread(target=run)
    thread.start()
    # Once the ranges are being converted, one worker dies without warning.
    part = work / f".big.html{tagcase.dask.PART_SUFFIX}"
    deadline = time.monotonic() + 300
    while not part.exists() and thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert part.exists(), "the ranges never started"
    time.sleep(1)
    pids = client.run(os.getpid)
    os.kill(next(iter(pids.values())), signal.SIGKILL)
    # Until its replacement is whole, the file is as it was: read before the
    # temporary file is seen still there, its head is still the original's.
    with open(copy, "rb") as file, open(big, "rb") as original:
        head, original_head = file.read(1 << 20), original.read(1 << 20)
    if part.exists():
        assert head == original_head, "the file changed before its converted replacement was complete"
    thread.join(timeout=900)
    assert not thread.is_alive()
    assert results["big"].failures == [] and results["big"].files == 1
    assert same_file(copy, big_expected)
    assert results["tree"].failures == [] and results["tree"].files == 1000
    check_tree(tmp_path / "tree", expected)
    assert no_parts(tmp_path) == []
    assert len(client.scheduler_info()["workers"]) == 2, "the nanny restarts the worker"


def test_what_cannot_be_read_is_reported_and_the_rest_converted(client, tmp_path):
    (tmp_path / "in").mkdir()
    good = tmp_path / "in" / "good.html"
    good.write_bytes(b'<p class="x">text</p>')
    folder = tmp_path / "in" / "a folder.html"
    folder.mkdir()
    missing = tmp_path / "in" / "gone.html"
    report = tagcase.dask.convert_files(client, [good, folder, missing], tmp_path / "out")
    assert report.files == 1 and report.bytes == len(good.read_bytes())
    assert sorted(path for path, _ in report.failures) == sorted([str(folder), str(missing)])
    assert any("No such file" in why for _, why in report.failures)
    assert (tmp_path / "out" / "good.html").read_bytes() == b'<P CLASS="x">text</P>'
    assert not (tmp_path / "out" / "gone.html").exists()
    assert no_parts(tmp_path) == []
    assert "1 file, " in str(report) and "2 failed" in str(report)
