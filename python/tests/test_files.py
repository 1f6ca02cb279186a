"""convert_file into a destination: the destination is either as it was or
wholly converted, never cut short by a full disk, with its mode bits kept;
in place: the same file, rewritten where it stands. Files and streams
convert in one reused buffer, also where Dask's workers make every fresh
megabyte cost page faults."""

import errno
import os
import shutil
import socket
import stat
import subprocess
import sys
import threading

import pytest

import tagcase
from tagcase._part_files import _part_path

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


@pytest.mark.parametrize("mode", [0o600, 0o644, 0o755, None], ids=["0600", "0644", "0755", "new"])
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


WRITE_AROUND = (
    "import sys, tagcase\n"
    "print('<p>before</p>', flush=True)\n"
    "tagcase.convert_file(sys.argv[1], sys.argv[2])\n"
    "print('<p>after</p>')\n"
)


def run_writing_around(source, destination, **how):
    return subprocess.run([sys.executable, "-c", WRITE_AROUND, source, destination], env=child_environment(),
                          timeout=PATIENCE, check=True, **how)


def test_standard_output_is_written_as_it_stands_through_a_pipe_a_socket_and_an_appending_redirection(
    native, tmp_path
):
    source = tmp_path / "in.html"
    source.write_bytes(DOCUMENT[:100_000])
    expected = b"<p>before</p>\n" + native(DOCUMENT[:100_000]) + b"<p>after</p>\n"
    for destination in ["/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"]:
        piped = run_writing_around(source, destination, stdout=subprocess.PIPE, cwd=tmp_path)
        assert piped.stdout == expected, destination
        mine, theirs = socket.socketpair()
        with mine, theirs:
            received = []
            reading = threading.Thread(target=lambda: received.append(receive_all(theirs)))
            reading.start()
            run_writing_around(source, destination, stdout=mine, cwd=tmp_path)
            mine.shutdown(socket.SHUT_WR)
            reading.join(PATIENCE)
        assert received == [expected], destination
    log = tmp_path / "log.txt"
    log.write_bytes(b"earlier\n")
    script = f'"{sys.executable}" -c "$1" "$2" /dev/stdout >>"$3"'
    subprocess.run(["bash", "-c", script, "bash", WRITE_AROUND, source, log], env=child_environment(),
                   timeout=PATIENCE, check=True)
    assert log.read_bytes() == b"earlier\n" + expected
    assert sorted(os.listdir(tmp_path)) == ["in.html", "log.txt"]


def receive_all(connection):
    pieces = []
    while piece := connection.recv(1 << 16):
        pieces.append(piece)
    return b"".join(pieces)


def test_a_deleted_files_descriptor_link_is_written_and_no_file_is_made(native, tmp_path):
    import tempfile

    source = tmp_path / "in.html"
    source.write_bytes(DOCUMENT[:10_000])
    with tempfile.TemporaryFile(dir=tmp_path) as deleted:
        tagcase.convert_file(source, f"/proc/self/fd/{deleted.fileno()}")
        deleted.seek(0)
        assert deleted.read() == native(DOCUMENT[:10_000])
    assert os.listdir(tmp_path) == ["in.html"]


def test_a_dangling_link_is_refused_and_its_target_not_made(tmp_path):
    source = tmp_path / "in.html"
    source.write_bytes(DOCUMENT[:1000])
    (tmp_path / "out.html").symlink_to(tmp_path / "nowhere.html")
    with pytest.raises(FileNotFoundError) as refused:
        tagcase.convert_file(source, tmp_path / "out.html")
    assert refused.value.errno == errno.ENOENT
    assert sorted(os.listdir(tmp_path)) == ["in.html", "out.html"]


# Converts into a read-only file, as the user nobody when run by root (whom
# the mode bits do not stop).
READ_ONLY = (
    "import errno, os, sys, tagcase\n"
    "if os.getuid() == 0:\n"
    "    os.setgid(65534); os.setuid(65534)\n"
    "try:\n"
    "    tagcase.convert_file(sys.argv[1], sys.argv[2])\n"
    "except PermissionError as error:\n"
    "    sys.exit(100 + error.errno)\n"
)


def test_a_read_only_destination_is_refused_with_the_systems_reason():
    import tempfile

    folder = tempfile.mkdtemp(prefix="tagcase-read-only-")
    try:
        os.chmod(folder, 0o777)  # nobody may make files here, but not write the destination
        source, destination = os.path.join(folder, "in.html"), os.path.join(folder, "out.html")
        for path, content in [(source, DOCUMENT[:1000]), (destination, OLD)]:
            with open(path, "wb") as file:
                file.write(content)
            if os.getuid() == 0:
                os.chown(path, 65534, 65534)
        os.chmod(destination, 0o444)
        result = subprocess.run([sys.executable, "-c", READ_ONLY, source, destination], env=child_environment(),
                                timeout=PATIENCE)
        assert result.returncode == 100 + errno.EACCES
        with open(destination, "rb") as file:
            assert file.read() == OLD
        assert sorted(os.listdir(folder)) == ["in.html", "out.html"]
    finally:
        shutil.rmtree(folder)


# Converts as the user nobody when run by root; prints the refused name.
AS_NOBODY = (
    "import os, sys, tagcase\n"
    "if os.getuid() == 0:\n"
    "    os.setgid(65534); os.setuid(65534)\n"
    "try:\n"
    "    tagcase.convert_file(sys.argv[1], sys.argv[2])\n"
    "except PermissionError as error:\n"
    "    print(error.filename)\n"
    "    sys.exit(100 + error.errno)\n"
)


@pytest.mark.parametrize("existing", [True, False], ids=["writable file", "no file"])
def test_a_folder_that_takes_no_new_file(existing):
    # As cp: a file the caller may write is written where it stands, though
    # its folder takes no part file; a new file there is refused, naming it.
    import tempfile

    folder = tempfile.mkdtemp(prefix="tagcase-closed-folder-")
    try:
        source, destination = os.path.join(folder, "in.html"), os.path.join(folder, "out.html")
        for path, content in [(source, DOCUMENT[:1000])] + ([(destination, OLD)] if existing else []):
            with open(path, "wb") as file:
                file.write(content)
            if os.getuid() == 0:
                os.chown(path, 65534, 65534)
        os.chmod(folder, 0o755 if os.getuid() == 0 else 0o555)
        result = subprocess.run([sys.executable, "-c", AS_NOBODY, source, destination], env=child_environment(),
                                capture_output=True, text=True, timeout=PATIENCE)
        if existing:
            assert result.returncode == 0, result.stdout + result.stderr
            with open(destination, "rb") as file:
                assert file.read() == tagcase.convert(DOCUMENT[:1000])
        else:
            assert (result.returncode, result.stdout) == (100 + errno.EACCES, destination + "\n")
        assert sorted(os.listdir(folder)) == ["in.html", "out.html"][: 1 + existing]
    finally:
        os.chmod(folder, 0o755)
        shutil.rmtree(folder)


def test_a_missing_folder_is_named_as_the_destination_was_given(tmp_path, monkeypatch):
    (tmp_path / "in.html").write_bytes(DOCUMENT[:1000])
    monkeypatch.chdir(tmp_path)
    for destination in ["missing/out.html", b"missing/out.html", tmp_path / "missing" / "out.html"]:
        with pytest.raises(FileNotFoundError) as refused:
            tagcase.convert_file("in.html", destination)
        assert refused.value.filename == os.fspath(destination)
    assert os.listdir(tmp_path) == ["in.html"]


@pytest.mark.parametrize("destination", ["out.html", "link.html", "sub/../out.html"])
def test_a_refused_destination_is_named_as_given_not_by_its_absolute_path(destination):
    import tempfile

    folder = tempfile.mkdtemp(prefix="tagcase-named-")
    try:
        os.chmod(folder, 0o777)
        os.mkdir(os.path.join(folder, "sub"))
        os.symlink("out.html", os.path.join(folder, "link.html"))
        for name, content in [("in.html", DOCUMENT[:1000]), ("out.html", OLD)]:
            with open(os.path.join(folder, name), "wb") as file:
                file.write(content)
            if os.getuid() == 0:
                os.chown(os.path.join(folder, name), 65534, 65534)
        os.chmod(os.path.join(folder, "out.html"), 0o444)
        result = subprocess.run([sys.executable, "-c", AS_NOBODY, "in.html", destination], cwd=folder,
                                env=child_environment(), capture_output=True, text=True, timeout=PATIENCE)
        assert (result.returncode, result.stdout) == (100 + errno.EACCES, destination + "\n")
    finally:
        shutil.rmtree(folder)


@pytest.mark.parametrize("access", [os.O_RDONLY, os.O_RDWR], ids=["read-only", "at an offset"])
def test_this_processs_descriptor_of_a_file_is_opened_anew_and_truncated_as_cp_does(native, tmp_path, access):
    source, destination = tmp_path / "in.html", tmp_path / "out.html"
    source.write_bytes(DOCUMENT[:1000])
    destination.write_bytes(OLD)
    descriptor = os.open(destination, access)
    try:
        os.lseek(descriptor, 100, os.SEEK_SET)
        tagcase.convert_file(source, f"/proc/self/fd/{descriptor}")
    finally:
        os.close(descriptor)
    assert destination.read_bytes() == native(DOCUMENT[:1000])


def test_the_source_itself_behind_a_descriptor_is_converted_in_place(native, tmp_path):
    # As with the source's own name as destination: opened anew and
    # truncated, the source was lost (an empty file, and success reported);
    # appended to through >>, it grew until the disk was full.
    document = DOCUMENT[:100_000]
    source = tmp_path / "in.html"
    convert = f'"{sys.executable}" -c "import sys, tagcase; tagcase.convert_file(sys.argv[1], sys.argv[2])"'
    for destination, redirection in [("/proc/self/fd/3", '3<"$1"'), ("/dev/stdout", '1<>"$1"'),
                                     ("/dev/stdout", '>>"$1"'), ("/dev/fd/4", '4>>"$1"')]:
        source.write_bytes(document)
        subprocess.run(["bash", "-c", f'{convert} "$1" {destination} {redirection}', "bash", source],
                       env=child_environment(), timeout=PATIENCE, check=True)
        assert source.read_bytes() == native(document), (destination, redirection)
    assert os.listdir(tmp_path) == ["in.html"]


def posix_acl(*entries):
    """An ACL as Linux stores it in system.posix_acl_access: (tag, permissions,
    id) entries after a version."""
    import struct

    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)


def test_as_root_the_destination_keeps_its_owner_group_attributes_and_acl(native, tmp_path):
    if os.getuid() != 0:
        pytest.skip("giving a file another owner needs root")
    source, destination = tmp_path / "in.html", tmp_path / "out.html"
    source.write_bytes(DOCUMENT[:10_000])
    destination.write_bytes(OLD)
    os.chown(destination, 1234, 5678)
    os.chmod(destination, 0o640)
    os.setxattr(destination, "user.origin", b"www")
    nobody = 0xFFFFFFFF
    acl = posix_acl((0x01, 6, nobody), (0x02, 4, 4321), (0x04, 4, nobody), (0x10, 4, nobody), (0x20, 0, nobody))
    try:
        os.setxattr(destination, "system.posix_acl_access", acl)
    except OSError as error:
        if error.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
            raise
        acl = None
    tagcase.convert_file(source, destination)
    status = destination.stat()
    assert destination.read_bytes() == native(DOCUMENT[:10_000])
    assert (status.st_uid, status.st_gid, stat.S_IMODE(status.st_mode)) == (1234, 5678, 0o640)
    assert os.getxattr(destination, "user.origin") == b"www"
    if acl is not None:
        assert os.getxattr(destination, "system.posix_acl_access") == acl


def test_a_destination_with_other_links_gets_a_new_file_and_the_others_keep_the_old(native, tmp_path):
    source, destination, twin = tmp_path / "in.html", tmp_path / "out.html", tmp_path / "twin.html"
    source.write_bytes(DOCUMENT[:10_000])
    destination.write_bytes(OLD)
    os.link(destination, twin)
    tagcase.convert_file(source, destination)
    assert destination.read_bytes() == native(DOCUMENT[:10_000])
    assert twin.read_bytes() == OLD
    assert destination.stat().st_nlink == twin.stat().st_nlink == 1


def parts(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".tagcase-part"))


def test_a_killed_calls_part_file_is_removed_by_the_next_call_and_a_live_ones_is_not(native, tmp_path):
    small, destination = tmp_path / "small.html", tmp_path / "out.html"
    small.write_bytes(DOCUMENT[:1000])
    fifo = tmp_path / "source.fifo"
    os.mkfifo(fifo)
    # The child converts from a FIFO, and waits in the middle, its part file
    # written in part, until it is killed.
    child = subprocess.Popen([sys.executable, "-c", CONVERT, fifo, destination], env=child_environment())
    try:
        with open(fifo, "wb") as feed:
            feed.write(DOCUMENT[: 1 << 20])
            feed.flush()
            for _ in range(PATIENCE * 10):
                if parts(tmp_path) and os.path.getsize(tmp_path / parts(tmp_path)[0]):
                    break
                threading.Event().wait(0.1)
            live = parts(tmp_path)
            assert len(live) == 1
            tagcase.convert_file(small, destination)  # beside a live writer
            assert parts(tmp_path) == live
            child.kill()
            child.wait(PATIENCE)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait(PATIENCE)
    assert parts(tmp_path) == live  # nobody removes it yet
    tagcase.convert_file(small, destination)
    assert parts(tmp_path) == []
    assert destination.read_bytes() == native(DOCUMENT[:1000])


def test_part_files_held_by_live_calls_are_left_and_a_call_still_finds_a_name(native, tmp_path):
    import fcntl

    source, destination = tmp_path / "in.html", tmp_path / "out.html"
    source.write_bytes(DOCUMENT[:1000])
    held = []
    try:
        for slot in range(8):  # every name a call tries first, each held as a live call holds it
            descriptor = os.open(_part_path(str(tmp_path), "out.html", slot), os.O_WRONLY | os.O_CREAT, 0o600)
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            held.append(descriptor)
        tagcase.convert_file(source, destination)
        assert destination.read_bytes() == native(DOCUMENT[:1000])
        assert len(parts(tmp_path)) == 8
    finally:
        for descriptor in held:
            os.close(descriptor)
    tagcase.convert_file(source, destination)  # now they are a killed call's
    assert parts(tmp_path) == []


def test_a_call_beside_another_into_the_same_destination_keeps_its_own_part_file(native, tmp_path, monkeypatch):
    # Call A is held just before its rename while call B converts another
    # document into the same name: B must not take A's finished part file for
    # a killed call's, remove it and write its own under that name.
    first, second, destination = tmp_path / "a.html", tmp_path / "b.html", tmp_path / "out.html"
    first.write_bytes(DOCUMENT[:5000])
    second.write_bytes(b"<b class=second>" * 1000)
    at_rename, go_on = threading.Event(), threading.Event()
    rename = os.replace
    holder = threading.current_thread()

    def held_rename(source, target):
        if threading.current_thread() is holder:
            at_rename.set()
            go_on.wait(PATIENCE)
        return rename(source, target)

    monkeypatch.setattr(os, "replace", held_rename)
    outcome = []
    other = threading.Thread(target=lambda: (at_rename.wait(PATIENCE), outcome.append(_call(second, destination)), go_on.set()))
    other.start()
    try:
        tagcase.convert_file(first, destination)
    finally:
        go_on.set()
        other.join(PATIENCE)
    assert outcome == [None]
    assert destination.read_bytes() == native(DOCUMENT[:5000])
    assert parts(tmp_path) == []


def _call(source, destination):
    try:
        tagcase.convert_file(source, destination)
    except OSError as error:
        return error
    return None


def test_killed_calls_part_files_past_the_first_names_are_removed(native, tmp_path):
    # Left as killed calls leave them (nobody holds their lock), past the
    # names a lone call takes, with gaps shorter than the run of free names
    # a call looks through.
    source, destination = tmp_path / "in.html", tmp_path / "out.html"
    source.write_bytes(DOCUMENT[:1000])
    for slot in (0, 3, 8, 9, 11, 17):
        with open(_part_path(str(tmp_path), "out.html", slot), "wb") as part:
            part.write(b"<p>cut off")
    tagcase.convert_file(source, destination)
    assert parts(tmp_path) == []
    assert destination.read_bytes() == native(DOCUMENT[:1000])


def test_a_users_files_named_like_part_files_are_left_alone(native, tmp_path):
    # Named as part files are, but without the check that a call's own
    # carry, and unlocked as a killed call's are: each is a user's file,
    # and survives calls into the destinations they name.
    source, destination, other = tmp_path / "src.html", tmp_path / "out.html", tmp_path / "in.html"
    source.write_bytes(DOCUMENT[:1000])
    first = os.path.basename(_part_path(str(tmp_path), "out.html", 0))
    check = first.split(".")[-2]
    lookalikes = [
        ".out.html.0.tagcase-part",  # no check at all
        ".out.html.1.tagcase-part",
        ".out.html.0.00000000.tagcase-part",  # a wrong one
        f".out.html.1.{check}.tagcase-part",  # slot 0's check on slot 1
        f".in.html.0.{check}.tagcase-part",  # out.html's check on another name
        f".out.html.0.{check.upper()}.tagcase-part",
    ]
    for number, name in enumerate(lookalikes):
        (tmp_path / name).write_bytes(b"<p>mine %d" % number)
    for target in (destination, other):
        tagcase.convert_file(source, target)
        assert target.read_bytes() == native(DOCUMENT[:1000])
    for number, name in enumerate(lookalikes):
        assert (tmp_path / name).read_bytes() == b"<p>mine %d" % number
    assert sorted(parts(tmp_path)) == sorted(lookalikes)


def test_part_names_are_within_a_names_limit_and_differ_for_long_names_that_share_a_start():
    start = "\u00e9" * 120  # 240 bytes of UTF-8
    first, second = (os.path.basename(_part_path("folder", start + end, 0)) for end in ("a", "b"))
    assert first != second
    assert len(os.fsencode(first)) <= 255 and len(os.fsencode(second)) <= 255
    assert first.startswith("." + "\u00e9" * 64 + ".0.") and first.endswith(".tagcase-part")
