"""Streams and files: converted reading and writing over any file object,
bytes and text, one file into another or in place in constant memory;
converters in threads; memory flat over many calls. Streams behave
as io's: reads give what has arrived, non-blocking sources and sinks answer
as io does, a failed write leaves the state as it was, and a file object
handed in stays open."""

import codecs
import encodings
import errno
import io
import mmap
import os
import pkgutil
import select
import socket
import subprocess
import sys
import threading
import time

import pytest

import tagcase

# How long a test waits for another thread or process before it gives up:
# far longer than any of them needs, even on a loaded machine.
PATIENCE = 60

DOCUMENT = '<td align=left class="x">North &amp; caf\u00e9</td>\n<IMG src=a.png>\r\n'.encode() * 50_000


def test_reading_and_writing_binary_streams(native, tmp_path):
    expected = native(DOCUMENT)
    with tagcase.open(io.BytesIO(DOCUMENT)) as reader:
        assert reader.read(7) + reader.read(100_003) + reader.read() == expected
    with tagcase.open(io.BytesIO(DOCUMENT)) as reader:
        chunks = iter(lambda: reader.read1(65_536), b"")
        assert b"".join(chunks) == expected
    buffer = bytearray(len(DOCUMENT))
    with tagcase.open(io.BytesIO(DOCUMENT)) as reader:
        view, filled = memoryview(buffer), 0
        while count := reader.readinto(view[filled : filled + 4099]):
            filled += count
    assert buffer == expected
    target = io.BytesIO()
    writer = tagcase.open(target, "wb")
    for start in range(0, len(DOCUMENT), 3001):
        writer.write(DOCUMENT[start : start + 3001])
    writer.flush()
    assert target.getvalue() == expected
    path = tmp_path / "out.html"
    with tagcase.open(path, "wb") as writer:
        writer.write(DOCUMENT)
    assert path.read_bytes() == expected


class KeepingSink:
    """A file-like object that keeps what it is given, as a list or a queue
    of pieces would: each piece must stay as it was written."""

    def __init__(self):
        self.pieces = []

    def write(self, data):
        self.pieces.append(data)
        return len(data)

    def value(self):
        return b"".join(bytes(piece) for piece in self.pieces)


@pytest.mark.parametrize("mode, encoding", [("wb", None), ("wt", "utf-8"), ("wt", "utf-16")])
def test_a_sink_that_keeps_what_it_is_given_keeps_the_right_bytes(native, mode, encoding):
    text = DOCUMENT[:200_000].decode()
    pieces = [text[start : start + 9001] for start in range(0, len(text), 9001)]
    sink = KeepingSink()
    with tagcase.open(sink, mode, encoding=encoding) as writer:
        for piece in pieces:
            writer.write(piece if encoding else piece.encode())
    if encoding is None:
        assert sink.value() == native(text.encode())
    else:
        assert sink.value().decode(encoding) == tagcase.convert(text)


def test_text_streams(tmp_path):
    path = tmp_path / "in.html"
    path.write_text("<p class=\u00e9>\u00e9</p>\n", encoding="utf-8")
    with tagcase.open(path, "rt", encoding="utf-8") as reader:
        assert reader.read() == "<P CLASS=\u00e9>\u00e9</P>\n"
    out = tmp_path / "out.html"
    with tagcase.open(out, "wt", encoding="utf-8") as writer:
        writer.write("<a href=x>y</a>")
    assert out.read_text(encoding="utf-8") == "<A HREF=X>y</A>"
    with pytest.raises(ValueError, match="mode must be one of"):
        tagcase.open(path, "r+")
    with pytest.raises(ValueError, match="for text modes"):
        tagcase.open(path, "rb", encoding="utf-8")
    with pytest.raises(TypeError, match="a path or a file object"):
        tagcase.open(42)


class PipePeer:
    """The other end of a pipe, with an event for the reader's answer."""

    def __init__(self, buffered):
        read_end, self._write_end = os.pipe()
        self.source = os.fdopen(read_end, "rb", buffering=-1 if buffered else 0)
        self._answered = threading.Event()

    def send(self, data):
        os.write(self._write_end, data)

    def answer(self):
        self._answered.set()

    def wait_for_answer(self):
        return self._answered.wait(PATIENCE)

    def close(self):
        self._answered.set()
        os.close(self._write_end)


class SocketPeer:
    """The other end of a socket pair, which the reader answers through."""

    def __init__(self, buffered):
        self._mine, self._theirs = socket.socketpair()
        self._theirs.settimeout(PATIENCE)
        self.source = self._mine.makefile("rb", buffering=-1 if buffered else 0)

    def send(self, data):
        self._theirs.sendall(data)

    def answer(self):
        self._mine.sendall(b"ok")

    def wait_for_answer(self):
        try:
            return self._theirs.recv(2) == b"ok"
        except TimeoutError:
            return False

    def close(self):
        self._theirs.close()
        self._mine.close()  # the reader's file object still holds it


READS = {
    "rb read1": ("rb", None, lambda stream: stream.read1(100)),
    "rb readline": ("rb", None, lambda stream: stream.readline()),
    "rb peek": ("rb", None, lambda stream: stream.peek(100)),
    "rt readline": ("rt", "utf-8", lambda stream: stream.readline()),
    "rt readline, UTF-16": ("rt", "utf-16-le", lambda stream: stream.readline()),
}


@pytest.mark.parametrize("read", READS, ids=list(READS))
@pytest.mark.parametrize("kind", ["pipe", "buffered pipe", "socket", "buffered socket"])
def test_a_read_gives_what_has_arrived_without_waiting_for_more(kind, read):
    # A request and its answer: the other side sends one line and waits
    # for this side's answer before sending more. A stream that waited to
    # fill its buffer would wait until the other side gave up.
    mode, encoding, operation = READS[read]
    peer = (PipePeer if "pipe" in kind else SocketPeer)("buffered" in kind)
    first, rest = "<p class=a>caf\u00e9\n", "<b>more</b>\n"
    encode = lambda text: text.encode(encoding or "utf-8")  # noqa: E731
    answered = []

    def other_side():
        peer.send(encode(first))
        answered.append(peer.wait_for_answer())
        peer.send(encode(rest))
        peer.close()

    thread = threading.Thread(target=other_side)
    thread.start()
    try:
        with peer.source, tagcase.open(peer.source, mode, encoding=encoding) as stream:
            got = operation(stream)
            peer.answer()
            after = stream.read()
    finally:
        thread.join(PATIENCE)
    assert answered == [True], "the read waited for more than had arrived"
    if mode == "rb":
        got, after = got.decode(), after.decode()
    if read == "rb peek":  # peek leaves what it gave in the stream
        assert after.startswith(got)
        after = after[len(got) :]
    assert (got, after) == (tagcase.convert(first), tagcase.convert(rest))


@pytest.mark.parametrize("buffered", [False, True], ids=["raw source", "buffered source"])
def test_a_non_blocking_source_with_no_data_yet_gives_none(native, buffered):
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    source = os.fdopen(read_end, "rb", buffering=-1 if buffered else 0)
    piece = b'<td class="a">x</td>\n'
    with source, tagcase.open(source) as reader:
        into = bytearray(100)
        assert reader.read(10) is None
        assert reader.read1(10) is None
        assert reader.readinto(into) is None
        assert reader.read() is None
        os.write(write_end, piece)
        assert reader.read1(100) == native(piece)
        assert reader.read1(100) is None
        os.write(write_end, piece)
        os.close(write_end)
        assert reader.read() == native(piece)
        assert reader.read1(100) == b""  # the end, now


class CountingReads(io.BytesIO):
    """A source that counts the reads asked of it (BytesIO's readinto1
    calls read1)."""

    def __init__(self, data):
        super().__init__(data)
        self.reads = 0

    def read(self, size=-1):
        self.reads += 1
        return super().read(size)

    def read1(self, size=-1):
        self.reads += 1
        return super().read1(size)

    def readinto(self, buffer):
        self.reads += 1
        return super().readinto(buffer)


def test_lines_are_read_a_buffer_at_a_time(native):
    lines = b"".join(b'<tr class="row%d"><td>%d</td></tr>\n' % (i, i) for i in range(100_000))
    source = CountingReads(lines)
    with tagcase.open(source) as reader:
        assert reader.peek(1).startswith(b"<TR")
        got = list(reader)
    assert got == native(lines).splitlines(keepends=True)
    # About one read a buffer.
    assert source.reads <= 2 * (len(lines) // tagcase.BUFFER_SIZE) + 2, f"{source.reads} reads of {len(lines):,} bytes"


def drain(descriptor, into):
    """Reads a pipe to its end, in another thread."""

    def run():
        while chunk := os.read(descriptor, 1 << 16):
            into.append(chunk)

    thread = threading.Thread(target=run)
    thread.start()
    return thread


@pytest.mark.parametrize("buffered", [False, True], ids=["raw sink", "buffered sink"])
def test_a_non_blocking_sink_is_told_what_it_took_and_gets_the_rest_later(native, buffered):
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    sink = os.fdopen(write_end, "wb", buffering=-1 if buffered else 0)
    data = DOCUMENT[: 1 << 20]
    writer = tagcase.open(sink, "wb")
    # Nobody reads the pipe yet: it takes what it holds, and no more.
    with pytest.raises(BlockingIOError) as blocked:
        writer.write(data)
    done = blocked.value.characters_written
    assert 0 < done < len(data)
    received = []
    reading = drain(read_end, received)
    while done < len(data):
        try:
            done += writer.write(data[done:])
        except BlockingIOError as error:
            done += error.characters_written
            select.select([], [write_end], [], PATIENCE)
    while True:
        try:
            writer.flush()
            break
        except BlockingIOError:
            select.select([], [write_end], [], PATIENCE)
    writer.close()
    sink.close()
    reading.join(PATIENCE)
    os.close(read_end)
    assert b"".join(received) == native(data)


class StingySink(io.RawIOBase):
    """A raw sink that takes nothing until it is opened up."""

    def __init__(self):
        super().__init__()
        self.taken = bytearray()
        self.open_up = False

    def writable(self):
        return True

    def write(self, data):
        if not self.open_up:
            return 0
        self.taken += data
        return len(data)


def test_a_raw_sink_that_takes_nothing_is_not_waited_on_forever():
    sink = StingySink()
    writer = tagcase.open(sink, "wb")
    with pytest.raises(BlockingIOError) as blocked:
        writer.write(b"<a>b")
    assert blocked.value.characters_written == 0
    sink.open_up = True
    writer.write(b"<a>b")
    writer.write(b"c>d")
    assert sink.taken == b"<A>bc>d"


class FailingSink(io.BytesIO):
    """A sink whose next write fails with a full disk."""

    fail = False

    def write(self, data):
        if self.fail:
            self.fail = False
            raise OSError(errno.ENOSPC, "No space left on device")
        return super().write(data)


@pytest.mark.parametrize(
    "mode, encoding, bad, error",
    [
        ("wb", None, "<x", TypeError),
        ("wb", None, 42, TypeError),
        ("wb", None, b"<x", OSError),
        ("wt", "utf-8", b"<x", TypeError),
        ("wt", "utf-16-le", b"<x", TypeError),
        ("wt", "cp037", "<x\u20ac", UnicodeEncodeError),
    ],
)
def test_a_failed_write_leaves_the_state_as_it_was(mode, encoding, bad, error):
    sink = FailingSink()
    with tagcase.open(sink, mode, encoding=encoding) as writer:
        writer.write(b"<a>" if mode == "wb" else "<a>")
        sink.fail = error is OSError
        with pytest.raises(error):
            writer.write(bad)
        writer.write(b"y>z" if mode == "wb" else "y>z")
    expected = "<A>y>z"
    assert sink.getvalue() == expected.encode(encoding or "ascii")


@pytest.mark.parametrize("mode, encoding", [("rb", None), ("wb", None), ("rt", "utf-8"), ("wt", "utf-8"),
                                            ("rt", "utf-16"), ("wt", "utf-16")])
def test_closing_leaves_a_file_object_handed_in_open_and_closes_a_file_opened_by_name(tmp_path, mode, encoding):
    given = io.BytesIO(b"<a>x</a>".decode().encode(encoding or "ascii"))
    with tagcase.open(given, mode, encoding=encoding) as stream:
        if mode.startswith("r"):
            assert stream.read()
        else:
            stream.write(b"<a>x</a>" if mode == "wb" else "<a>x</a>")
    assert stream.closed and not given.closed
    path = tmp_path / "page.html"
    path.write_bytes(given.getvalue())
    with tagcase.open(path, mode, encoding=encoding) as stream:
        assert opened(path) == 1
    assert opened(path) == 0


def opened(path):
    """How many of this process's file descriptors have ``path`` open."""
    folder = "/proc/self/fd"
    targets = []
    for descriptor in os.listdir(folder):
        try:
            targets.append(os.readlink(os.path.join(folder, descriptor)))
        except FileNotFoundError:  # the listing's own descriptor, closed since
            pass
    return targets.count(str(path))


def test_standard_output_stays_usable_after_a_converted_stream_over_it(native):
    script = (
        "import sys, tagcase\n"
        "with tagcase.open(sys.stdout.buffer, 'wb') as out:\n"
        "    out.write(b'<a href=x>y</a>\\n')\n"
        "with tagcase.open(sys.stdout.buffer, 'wt', encoding='utf-8') as out:\n"
        "    out.write('<b>z</b>\\n')\n"
        "print('<after>')\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, timeout=PATIENCE)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout == b"<A HREF=X>y</A>\n<B>z</B>\n<after>\n"


def text_encodings():
    """Every text encoding of this Python (codecs.lookup's names)."""
    names = set()
    for module in pkgutil.iter_modules(encodings.__path__):
        try:
            info = codecs.lookup(module.name)
        except LookupError:  # aliases, and encodings of other systems
            continue
        if info._is_text_encoding:
            names.add(info.name)
    # Encodings of host names, and the one that refuses everything: not for
    # documents.
    return sorted(names - {"idna", "punycode", "undefined"})


# Characters from many scripts, among them some whose bytes, in some
# encoding, include those of <, >, " or a-z: U+0161 in UTF-16, katakana
# in Shift_JIS, hanzi in Big5 and GBK, U+3C3E in UTF-16.
CHARACTERS = "".join(
    chr(code)
    for block in [range(0xA0, 0x600, 3), range(0x3040, 0x3100), range(0x4E00, 0x4F00), range(0xAC00, 0xAC40),
                  range(0xFF01, 0xFF60), [0x20AC, 0x3C00, 0x3E3E, 0x2261, 0x6161, 0x10348]]
    for code in block
)
SIGNIFICANT = frozenset(b'<>"abcdefghijklmnopqrstuvwxyz')


@pytest.mark.parametrize("encoding", text_encodings())
def test_text_in_any_encoding_converts_as_its_characters_do(encoding):
    encodable = "".join(c for c in CHARACTERS if _encodes(c, encoding))
    text = "".join(f'<p class={c}x title="{c}a">{c}b<br>\n' for c in encodable[:400]) + "<a href=x>y</a>\r\n"
    data = text.encode(encoding)
    plain = io.TextIOWrapper(io.BytesIO(data), encoding=encoding, newline="").read()
    expected = tagcase.convert(plain)
    with tagcase.open(io.BytesIO(data), "rt", encoding=encoding, newline="") as reader:
        assert reader.read() == expected
    with tagcase.open(io.BytesIO(data), "rt", encoding=encoding, newline="") as reader:
        assert "".join(reader) == expected
    written = io.BytesIO()
    with tagcase.open(written, "wt", encoding=encoding, newline="") as writer:
        writer.write(plain)
    with io.TextIOWrapper(io.BytesIO(written.getvalue()), encoding=encoding, newline="") as back:
        assert back.read() == expected


def _encodes(character, encoding):
    try:
        character.encode(encoding)
        return True
    except UnicodeError:
        return False


def test_the_encodings_converted_as_bytes_hold_the_rules_bytes_only_as_themselves():
    # Text in these encodings converts as bytes, which is right only if no
    # other character has a byte of <, >, " or a-z in its encoding.
    every_other = "".join(chr(code) for code in range(0x80, 0x110000) if not 0xD800 <= code < 0xE000)
    as_bytes = [name for name in text_encodings() if tagcase._text._converts_as_bytes(name)]
    assert {"utf-8", "ascii", "iso8859-1", "cp1252"} <= set(as_bytes)
    for name in as_bytes:
        encoder = codecs.getincrementalencoder(name)()
        encoder.encode("")  # a byte order mark, if any, comes first
        assert encoder.encode('<>"abcdefghijklmnopqrstuvwxyz') == b'<>"abcdefghijklmnopqrstuvwxyz', name
        assert not SIGNIFICANT & set(every_other.encode(name, errors="ignore")), name


def test_one_file_into_another_and_in_place(native, tmp_path, monkeypatch):
    # Small pieces, so that the document crosses many of them.
    monkeypatch.setattr(tagcase, "CHUNK_SIZE", 4096 + 7)
    source = tmp_path / "in.html"
    source.write_bytes(DOCUMENT)
    expected = native(DOCUMENT)
    tagcase.convert_file(source, tmp_path / "out.html")
    assert (tmp_path / "out.html").read_bytes() == expected
    assert source.read_bytes() == DOCUMENT
    tagcase.convert_file(source)
    assert source.read_bytes() == expected
    # Converted text converts to itself: a second run changes nothing.
    tagcase.convert_file(source, source)
    assert source.read_bytes() == expected


def anonymous_memory():
    """This process's private memory (RssAnon), in bytes: mapped file pages
    are the file's, not the process's."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no RssAnon in /proc/self/status")


def test_a_1_gib_file_in_place_through_mmap_in_flat_memory(tmp_path):
    path = tmp_path / "big.html"
    unit = b"<td align=left>x</td>\n" * 1000
    with open(path, "wb") as file:
        for _ in range((1 << 30) // len(unit)):
            file.write(unit)
        size = file.tell()
    before = anonymous_memory()
    with open(path, "r+b") as file, mmap.mmap(file.fileno(), 0) as mapped:
        tagcase.convert_in_place(mapped)
        assert mapped[: len(unit)] == b"<TD ALIGN=LEFT>x</TD>\n" * 1000
        assert mapped[size - len(unit) :] == b"<TD ALIGN=LEFT>x</TD>\n" * 1000
    grown = anonymous_memory() - before
    assert grown < 64 << 20, f"private memory grew by {grown >> 20} MiB"
    os.remove(path)


def test_a_million_small_calls_in_flat_memory():
    text = '<a href="x">hello</a>!'
    data = text.encode()
    before = anonymous_memory()
    converter = tagcase.Converter()
    for _ in range(500_000):
        tagcase.convert(text)
        tagcase.convert(data)
        converter.convert(data)
    grown = anonymous_memory() - before
    assert grown < 16 << 20, f"private memory grew by {grown >> 20} MiB over a million calls"


class ChunkAtATime(io.RawIOBase):
    """A raw stream whose read() gives one chunk, as CPython's test streams'
    do, whatever size is asked for."""

    def __init__(self, data, chunk):
        super().__init__()
        self._chunks = [data[start : start + chunk] for start in range(0, len(data), chunk)]

    def readable(self):
        return True

    def read(self, size=-1):
        return self._chunks.pop(0) if self._chunks else b""


class ByteByDefault:
    """A serial port's read(): one byte unless more are asked for."""

    def __init__(self, data):
        self._data = data

    def read(self, size=1):
        piece, self._data = self._data[:size], self._data[size:]
        return piece


SOURCES = {
    "a chunk per read()": lambda data: ChunkAtATime(data, 1000),
    "a byte per read()": ByteByDefault,
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("mode, encoding", [("rb", None), ("rt", "utf-8"), ("rt", "utf-16-le")])
def test_read_reads_to_the_end_whatever_each_read_of_the_source_gives(source, mode, encoding):
    text = DOCUMENT[:30_000].decode()
    data = text.encode(encoding or "utf-8")
    expected = tagcase.convert(text) if encoding else tagcase.convert(data)
    with tagcase.open(SOURCES[source](data), mode, encoding=encoding, **({"newline": ""} if encoding else {})) as reader:
        assert reader.read() == expected
    with tagcase.open(SOURCES[source](data), mode, encoding=encoding, **({"newline": ""} if encoding else {})) as reader:
        head = reader.read(5000)
        assert head + reader.read() == expected


class BadCount(io.RawIOBase):
    def __init__(self, count):
        super().__init__()
        self._count = count

    def readable(self):
        return True

    def readinto(self, buffer):
        buffer[:2] = b"<a"
        return self._count


@pytest.mark.parametrize("count", [-1, 1 << 30, "2", 2.0])
def test_a_source_that_says_it_read_what_it_did_not_is_refused(count):
    with tagcase.open(BadCount(count)) as reader, pytest.raises(OSError):
        reader.read(10)


@pytest.mark.parametrize("mode, encoding", [("rb", None), ("wb", None), ("rt", "utf-8"), ("wt", "utf-16")])
def test_a_stream_opened_by_name_and_never_closed_warns_and_gives_its_descriptor(tmp_path, mode, encoding):
    import gc
    import warnings

    path = tmp_path / "page.html"
    path.write_bytes(b"<a>x</a>")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with open(path, "rb" if mode[0] == "r" else "wb") as plain:
            with tagcase.open(plain, mode, encoding=encoding) as given:
                assert given.fileno() == plain.fileno()
            del given
        stream = tagcase.open(path, mode, encoding=encoding)
        assert os.path.samefile(f"/proc/self/fd/{stream.fileno()}", path)
        del stream
        gc.collect()
    warned = [str(warning.message) for warning in caught if warning.category is ResourceWarning]
    assert len(warned) == 1 and warned[0].startswith("unclosed file"), warned
    assert opened(path) == 0


def test_a_reader_over_a_seekable_source_seeks_and_tells_as_gzip_does(native, monkeypatch, tmp_path):
    import random

    # Checkpoints close together, so that seeks cross many of them.
    monkeypatch.setattr(tagcase, "CHECKPOINT_SPACING", 10_007)
    expected = native(DOCUMENT[:400_000])
    path = tmp_path / "page.html"
    path.write_bytes(b"<p>skipped</p>" + DOCUMENT[:400_000])
    moves = random.Random(40)
    with open(path, "rb") as source:
        source.seek(len(b"<p>skipped</p>"))  # the document starts where the source stands
        with tagcase.open(source) as reader:
            assert reader.seekable() and reader.tell() == 0
            for _ in range(300):
                offset, size = moves.randrange(len(expected) + 100), moves.randrange(1, 30_000)
                assert reader.seek(offset) == offset
                assert reader.read(size) == expected[offset : offset + size]
                assert reader.tell() == min(offset + size, max(offset, len(expected)))
            assert reader.seek(-50, io.SEEK_END) == len(expected) - 50
            assert reader.read() == expected[-50:]
            reader.seek(1000)
            assert reader.seek(-10, io.SEEK_CUR) == 990 and reader.read(20) == expected[990:1010]
            with pytest.raises(OSError):
                reader.seek(-1)
    with tagcase.open(path, "rt", encoding="utf-8", newline="") as text:
        text.read(1000)
        mark = text.tell()
        rest = text.read(5000)
        text.seek(0)
        text.seek(mark)
        assert text.read(5000) == rest


def test_over_a_pipe_tell_counts_and_seek_is_refused_and_select_waits_on_fileno(native):
    read_end, write_end = os.pipe()
    with os.fdopen(read_end, "rb", buffering=0) as source, tagcase.open(source) as reader:
        assert reader.fileno() == read_end and not reader.seekable()
        assert select.select([reader], [], [], 0) == ([], [], [])
        os.write(write_end, b"<a href=x>y</a>")
        assert select.select([reader], [], [], PATIENCE)[0] == [reader]
        assert reader.read1(100) == b"<A HREF=X>y</A>" and reader.tell() == 15
        with pytest.raises(io.UnsupportedOperation):
            reader.seek(0)
    os.close(write_end)


@pytest.mark.parametrize("mode, encoding", [("ab", None), ("at", "utf-8"), ("at", "utf-8-sig"), ("at", "utf-16")])
def test_an_append_continues_the_document_in_the_file(tmp_path, mode, encoding):
    path = tmp_path / "page.html"
    first, second = '<a href="x y', ' z" class=q>caf\u00e9 text</a>'
    write, append = ("wb", "ab") if mode == "ab" else ("wt", "at")
    encode = (lambda text: text.encode()) if mode == "ab" else (lambda text: text)  # noqa: E731
    with tagcase.open(path, write, encoding=encoding) as writer:
        writer.write(encode(first))
    held = path.stat().st_size
    with tagcase.open(path, append, encoding=encoding) as writer:
        # As gzip's writers, binary and text: the bytes written since the open.
        assert writer.tell() == 0 and (mode != "ab" or writer.mode == "ab")
        writer.write(encode(second))
        told = writer.tell()
    assert told == path.stat().st_size - held > 0
    expected = tagcase.convert(first + second)
    assert path.read_bytes() == expected.encode(encoding or "utf-8")  # one byte order mark, if any
    with tagcase.open(tmp_path / "new.html", append, encoding=encoding) as writer:
        writer.write(encode(first))
    assert (tmp_path / "new.html").read_bytes() == tagcase.convert(first).encode(encoding or "utf-8")


# Bytes that each encoding cannot decode (in UTF-16, a lone low surrogate).
UNDECODABLE = {"utf-8": b"\xff\xfe", "utf-16-le": b"\x00\xdc", "shift_jis": b"\xff\xff"}


@pytest.mark.parametrize("encoding", UNDECODABLE)
def test_a_text_append_to_a_file_its_encoding_cannot_decode_continues_it(tmp_path, encoding):
    # io.open appends without reading the file: bytes the encoding cannot
    # decode, inside a tag, neither stop the append nor move the state.
    path = tmp_path / "page.html"
    held = "<p class=".encode(encoding) + UNDECODABLE[encoding] + " id=".encode(encoding)
    path.write_bytes(held)
    with tagcase.open(path, "at", encoding=encoding) as writer:
        writer.write("b>c")
    assert path.read_bytes() == held + "B>c".encode(encoding)


@pytest.mark.parametrize("encoding", ["utf-16", "utf-32"])
def test_a_text_append_to_a_file_without_a_byte_order_mark_continues_it(tmp_path, encoding):
    # io.open appends in the machine's byte order, with no mark, to a file
    # that has none; its text is read in that order too (the append was
    # refused: "UTF-16 stream does not start with BOM").
    native_order = encoding + ("-le" if sys.byteorder == "little" else "-be")
    held = "<p class=x".encode(native_order)
    path, model = tmp_path / "page.html", tmp_path / "model.html"
    path.write_bytes(held)
    model.write_bytes(held)
    with tagcase.open(path, "at", encoding=encoding) as writer:
        writer.write(" id=b>c")
    with io.open(model, "a", encoding=encoding) as appending:
        appending.write(" ID=B>c")
    assert path.read_bytes() == model.read_bytes() == held + " ID=B>c".encode(native_order)


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
def test_a_text_writer_tells_the_bytes_written_as_gzips(tmp_path, encoding):
    import gzip

    with tagcase.open(tmp_path / "page.html", "wt", encoding=encoding) as writer, gzip.open(
        tmp_path / "page.gz", "wt", encoding=encoding
    ) as model:
        for text in ["<p>caf\u00e9", "</p>\n"]:
            writer.write(text)
            model.write(text)
            assert writer.tell() == model.tell()
    assert (tmp_path / "page.html").stat().st_size == len(tagcase.convert("<p>caf\u00e9</p>\n").encode(encoding))


@pytest.mark.parametrize("mode, encoding", [("xb", None), ("x", None), ("xt", "utf-8")])
def test_exclusive_creation_refuses_an_existing_file(tmp_path, mode, encoding):
    path = tmp_path / "page.html"
    with tagcase.open(path, mode, encoding=encoding) as writer:
        writer.write("<b>c</b>" if encoding else b"<b>c</b>")
    assert path.read_bytes() == b"<B>c</B>"
    with pytest.raises(FileExistsError):
        tagcase.open(path, mode, encoding=encoding)
    assert path.read_bytes() == b"<B>c</B>"


@pytest.mark.parametrize("moment", [0.1, 0.5], ids=["early", "midway"])
def test_ctrl_c_stops_a_whole_file_read_soon(tmp_path, moment):
    from test_extension import interrupt_during, median_seconds

    # Read and converted a slice at a time into one result, with no copy of
    # it all after: the signal, sent at a set moment, stops the read in a
    # small part of the whole read's time, measured beside it (a wide
    # margin). Before, the file was read in one call, which signals wait for.
    path = tmp_path / "big.html"
    unit = b'<td align=left class="x">North</td>\n' * 1000
    with open(path, "wb") as file:
        for _ in range((128 << 20) // len(unit)):
            file.write(unit)

    def read_all():
        with tagcase.open(path) as reader:
            return len(reader.read())

    whole = median_seconds(read_all)
    for _attempt in range(5):
        began = time.perf_counter()
        outcome, latency = interrupt_during(read_all, delay=whole * moment)
        if outcome != "too late":
            break
        whole = time.perf_counter() - began  # the machine got faster: the read as it runs now
    assert outcome == "stopped", f"{outcome}: the read of {whole:.2f} s went on {latency} s after the signal"
    assert latency < whole / 3 + 0.05, f"answered {latency:.3f} s after the signal; the whole read takes {whole:.3f} s"


def test_a_whole_file_read_stopped_by_ctrl_c_loses_nothing(tmp_path):
    from test_extension import interrupt_during

    path = tmp_path / "big.html"
    unit = b'<td align=left class="x">North</td>\n' * 1000
    with open(path, "wb") as file:
        file.write(b"<p>head</p>\n")
        for _ in range((64 << 20) // len(unit)):
            file.write(unit)
    with tagcase.open(path) as reader:
        assert reader.readline() == b"<P>head</P>\n"
        for _attempt in range(3):
            outcome, _ = interrupt_during(reader.read, delay=0.05)
            if outcome == "stopped":
                break
            reader.seek(12)
        assert outcome == "stopped"
        assert reader.tell() == 12
        rest = reader.read()
    assert rest == tagcase.convert(unit) * ((64 << 20) // len(unit))


def test_a_read_to_the_end_of_a_pipe_stopped_by_ctrl_c_keeps_the_state_for_what_follows():
    import signal
    import time

    read_end, write_end = os.pipe()
    first, rest = b"<p>" * 100_000 + b'<a href="x" title=', b"yz>text</a>"
    stopped = threading.Event()

    def other_side():
        os.write(write_end, first[: len(first) // 2])
        time.sleep(0.2)
        os.write(write_end, first[len(first) // 2 :])
        stopped.wait(PATIENCE)
        os.write(write_end, rest)
        os.close(write_end)

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    previous = signal.signal(signal.SIGINT, handler)
    sender = threading.Thread(target=other_side)
    sender.start()
    timer = threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT))
    try:
        with os.fdopen(read_end, "rb", buffering=0) as source, tagcase.open(source) as reader:
            timer.start()
            with pytest.raises(Stop):
                reader.read()  # waits for an end that has not come
            stopped.set()
            # What was read is lost, as io loses it; what follows converts
            # as in the whole document, inside the tag left open.
            assert reader.read() == b"YZ>text</A>"
            assert reader.tell() == len(first) + len(rest)
    finally:
        stopped.set()
        timer.cancel()
        sender.join(PATIENCE)
        signal.signal(signal.SIGINT, previous)


def test_threads_sharing_a_writer_each_write_whole(native):
    # As io.BufferedWriter: each write goes out whole, converted from the
    # state the writes before it left.
    sink = io.BytesIO()
    writer = tagcase.open(sink, "wb")
    lines = {name: b"<p id=%s>" % name + name * 200_000 + b"</p>\n" for name in (b"a", b"b", b"c", b"d")}

    def write(line):
        for _ in range(20):
            writer.write(line)

    threads = [threading.Thread(target=write, args=(line,)) for line in lines.values()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(PATIENCE)
    writer.flush()
    written = sink.getvalue().splitlines(keepends=True)
    assert sorted(written) == sorted(native(line) for line in lines.values() for _ in range(20))
