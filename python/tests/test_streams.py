"""Streams and files: converted reading and writing over any file object,
bytes and text, one file into another or in place in constant memory; the
GIL released while converting; memory flat over many calls."""

import io
import mmap
import os
import threading

import pytest

import tagcase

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
        tagcase.open(path, "a")
    with pytest.raises(ValueError, match="for text modes"):
        tagcase.open(path, "rb", encoding="utf-8")
    with pytest.raises(TypeError, match="a path or a file object"):
        tagcase.open(42)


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


def test_the_gil_is_released_while_a_large_input_converts():
    # While another thread converts, this one keeps running Python code;
    # were the GIL held, it could not run until the conversion ended.
    data = b"<td align=left>x</td>" * (16 << 20)
    inside = threading.Event()
    ticks_during = []

    def work():
        inside.set()
        tagcase.convert(data)
        inside.clear()

    thread = threading.Thread(target=work)
    thread.start()
    inside.wait()
    ticks = 0
    while inside.is_set():
        ticks += 1
    ticks_during.append(ticks)
    thread.join()
    assert ticks_during[0] > 1000, f"this thread ran {ticks_during[0]} times while the other converted"
    # Separate converters, one per thread, each exact.
    results = {}

    def convert_in(name):
        converter = tagcase.Converter()
        results[name] = b"".join(converter.convert(data[i : i + (1 << 22)]) for i in range(0, len(data), 1 << 22))

    threads = [threading.Thread(target=convert_in, args=(name,)) for name in "ab"]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results["a"] == results["b"] == tagcase.convert(data)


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
