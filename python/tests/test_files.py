"""convert_file into a destination: the destination is either as it was or
wholly converted, never cut short by a full disk, with its mode bits kept;
in place: the same file, rewritten where it stands. Files and streams
convert in one reused buffer, also where Dask's workers make every fresh
megabyte cost page faults."""

import errno
import os
import shutil
import stat
import subprocess
import sys
import threading

import pytest

import tagcase

PATIENCE = 60
DOCUMENT = b'<td align=left class="x">North &amp; caf\xc3\xa9</td>\n<IMG src=a.png>\r\n' * 60_000  # 3.5 MB
OLD = b"<p>the destination as it was</p>\n" * 1000

# Runs convert_file in a child and exits with 100 + the errno of an OSError.
CONVERT = (
    "import sys, tagcase\n"
    "try:\n"
    "    tagcase.convert_file(sys.argv[1], sys.argv[2])\n"
    "except OSError as error:\n"
    "    sys.exit(100 + error.errno)\n"
)


def child_environment():
    # No bytecode written: the child's only writes are the conversion's.
    return {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}


def limit_file_size():
    import resource

    resource.setrlimit(resource.RLIMIT_FSIZE, (3 << 19, resource.RLIM_INFINITY))


def strace_works():
    return shutil.which("strace") and subprocess.run(["strace", "-o", "/dev/null", "true"]).returncode == 0


# The second write of the conversion fails: the disk is full (strace
# injects ENOSPC), or the file reaches the process's size limit (EFBIG,
# after a short write). The source converts a megabyte at a time.
FAILURES = {
    "full disk": (errno.ENOSPC, ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=write",
                                 "-e", "inject=write:error=ENOSPC:when=2+"], None),
    "file size limit": (errno.EFBIG, [], limit_file_size),
}


@pytest.mark.parametrize("failure", FAILURES)
def test_a_write_that_fails_leaves_the_destination_as_it_was(native, tmp_path, failure):
    code, prefix, preexec = FAILURES[failure]
    if prefix and not strace_works():
        pytest.skip("strace (Debian: strace) cannot trace here")
    source, destination = tmp_path / "in.html", tmp_path / "out.html"
    source.write_bytes(DOCUMENT)
    destination.write_bytes(OLD)
    destination.chmod(0o640)
    run = [*prefix, sys.executable, "-c", CONVERT, source, destination]
    result = subprocess.run(run, env=child_environment(), preexec_fn=preexec, timeout=PATIENCE)
    assert result.returncode == 100 + code
    assert destination.read_bytes() == OLD
    assert sorted(os.listdir(tmp_path)) == ["in.html", "out.html"]  # nothing left beside it
    # The same, with room: converted, its mode kept.
    subprocess.run([sys.executable, "-c", CONVERT, source, destination], env=child_environment(), check=True)
    assert destination.read_bytes() == native(DOCUMENT)
    assert stat.S_IMODE(destination.stat().st_mode) == 0o640
    assert sorted(os.listdir(tmp_path)) == ["in.html", "out.html"]


@pytest.mark.parametrize("mode", [0o600, 0o644, 0o755, 0o444, None], ids=["0600", "0644", "0755", "0444", "new"])
def test_the_destination_keeps_its_mode_bits_and_a_new_one_gets_the_umask(native, tmp_path, mode):
    source, destination = tmp_path / "in.html", tmp_path / "out.html"
    source.write_bytes(DOCUMENT[:10_000])
    if mode is not None:
        destination.write_bytes(OLD)
        destination.chmod(mode)
    umask = os.umask(0o027)
    try:
        tagcase.convert_file(source, destination)
    finally:
        os.umask(umask)
    assert destination.read_bytes() == native(DOCUMENT[:10_000])
    assert stat.S_IMODE(destination.stat().st_mode) == (0o640 if mode is None else mode)


def test_a_link_to_the_destination_stays_a_link_and_a_fifo_is_written_as_it_stands(native, tmp_path):
    source = tmp_path / "in.html"
    source.write_bytes(DOCUMENT)
    (tmp_path / "real").mkdir()
    target = tmp_path / "real" / "out.html"
    target.write_bytes(OLD)
    link = tmp_path / "out.html"
    link.symlink_to(target)
    tagcase.convert_file(source, link)
    assert link.is_symlink() and target.read_bytes() == native(DOCUMENT)

    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()))
    reader.start()
    tagcase.convert_file(source, fifo)
    reader.join(PATIENCE)
    assert received == [native(DOCUMENT)]
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)


def test_in_place_rewrites_the_same_file(native, tmp_path):
    path, twin = tmp_path / "page.html", tmp_path / "twin.html"
    path.write_bytes(DOCUMENT)
    os.link(path, twin)
    inode = path.stat().st_ino
    tagcase.convert_file(path)
    assert path.stat().st_ino == inode and twin.read_bytes() == native(DOCUMENT)
    assert sorted(os.listdir(tmp_path)) == ["page.html", "twin.html"]


# Converts a file four ways under the allocator setting of Dask's workers
# (MALLOC_TRIM_THRESHOLD_=65536, under which every fresh megabyte is new
# pages) and prints the page faults each took.
FAULTS = """
import resource, sys, tagcase
source, destination = sys.argv[1], sys.argv[2]
buffer = bytearray(1 << 20)

def faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt

def into_a_destination():
    tagcase.convert_file(source, destination)

def in_place():
    tagcase.convert_file(destination)

def reading():
    with tagcase.open(source) as reader:
        while reader.readinto(buffer):
            pass

def writing():
    with open(source, "rb", buffering=0) as plain, tagcase.open(destination, "wb") as writer:
        while count := plain.readinto(buffer):
            writer.write(memoryview(buffer)[:count])

for way in (into_a_destination, in_place, reading, writing):
    before = faults()
    way()
    print(way.__name__, faults() - before)
"""


def test_files_and_streams_convert_in_one_reused_buffer(tmp_path):
    source = tmp_path / "in.html"
    with open(source, "wb") as file:
        for _ in range(20):
            file.write(DOCUMENT)
    pages = source.stat().st_size // 4096
    environment = {**child_environment(), "MALLOC_TRIM_THRESHOLD_": "65536"}
    result = subprocess.run([sys.executable, "-c", FAULTS, source, tmp_path / "out.html"], env=environment,
                            capture_output=True, text=True, check=True, timeout=PATIENCE * 5)
    faults = {way: int(count) for way, count in (line.split() for line in result.stdout.splitlines())}
    assert len(faults) == 4
    # A fresh buffer for each megabyte would fault on each of its pages,
    # about 2 faults for each page of the file.
    for way, count in faults.items():
        assert count < pages // 8, f"{way}: {count} page faults for a file of {pages} pages"
