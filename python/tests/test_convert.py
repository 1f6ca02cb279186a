"""The package against the rule's cases, the native program and a reference
stated a code point at a time: every input type, str of each internal width,
pieces split anywhere, wrong input."""

import array
import copy
import inspect
import mmap
import pickle

import numpy
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tagcase
from conftest import RANDOM_EXAMPLES, SOURCE_DIR, read_cases, reference_str

CASES = read_cases()


def test_the_fixture_holds_the_rules_cases():
    assert len(CASES) >= 17
    assert all(output is not None and len(output) == len(data) for data, output in CASES)


@pytest.mark.parametrize("data,expected", CASES)
def test_each_case_whole_split_everywhere_and_in_place(data, expected):
    assert tagcase.convert(data) == expected
    assert tagcase.convert(data.decode("latin-1")) == expected.decode("latin-1")
    for cut in range(len(data) + 1):
        converter = tagcase.Converter()
        assert converter.convert(data[:cut]) + converter.convert(data[cut:]) == expected, cut
        buffer = bytearray(data)
        converter = tagcase.Converter()
        converter.convert_in_place(memoryview(buffer)[:cut])
        converter.convert_in_place(memoryview(buffer)[cut:])
        assert buffer == expected, cut


MARKUP = st.lists(
    st.sampled_from([b"<", b">", b'"', b"a", b"z", b"A", b" ", b"=", b"'", b"\n", b"\x00", b"\xc3\xa9", b"\xff"])
    | st.binary(max_size=3),
    max_size=400,
).map(b"".join)


@settings(max_examples=RANDOM_EXAMPLES, deadline=None)
@given(MARKUP, st.lists(st.integers(min_value=0), max_size=5))
def test_random_documents_cut_anywhere_give_the_native_programs_output(native, data, cuts):
    expected = native(data)
    assert tagcase.convert(data) == expected
    converter = tagcase.Converter()
    pieces, start = [], 0
    for cut in sorted(c % (len(data) + 1) for c in cuts) + [len(data)]:
        pieces.append(converter.convert(data[start:cut]))
        start = cut
    assert b"".join(pieces) == expected


def test_large_documents_give_the_native_programs_output(native):
    unit = b'<td align=left class="x y">North &amp; caf\xc3\xa9</td><IMG src=a.png alt=\'z\'>\r\n\x00'
    data = unit * (3_000_000 // len(unit))
    expected = native(data)
    assert tagcase.convert(data) == expected
    assert tagcase.convert(data.decode("utf-8")) == expected.decode("utf-8")


@pytest.mark.parametrize(
    "text",
    [
        "<a href=x>ascii</a>",
        '<p class=\u00e9 title="caf\u00e9">\u00e9\u00ff</p>',  # Latin-1
        "<\u65e5\u672c a=b>\u8a9e</\u65e5>",  # two bytes a code point
        "<\U0001f600 x=y\U0001d4b3z>\U0001f600",  # four
        "<a\ud800b>\udc00<c d=\udbff\udfffe>",  # lone surrogates
        "\ufeff<a>\ufeff<b\ufeff>",
    ],
)
def test_str_of_every_width_by_code_points(text):
    assert tagcase.convert(text) == reference_str(text)
    # Long enough to convert without the GIL, and across stretches.
    long = text * 20_000
    assert tagcase.convert(long) == reference_str(long)
    # Over 2 Mi code points, where the stable-ABI module takes other copies;
    # the bytes of its UTF-8 are the reference (code points from 0x80 up are
    # bytes from 0x80 up, which the rule never changes).
    huge = text * (2_400_000 // len(text))
    expected = tagcase.convert(huge.encode("utf-8", "surrogatepass")).decode("utf-8", "surrogatepass")
    assert tagcase.convert(huge) == expected


# Stretches of each width, in turn, in a str of several million code
# points: the stable-ABI module converts it a slice at a time, and widens
# the result so far where a wider stretch begins (at a slice's start, or
# in its middle). The result must be the str Python itself would make: of
# the narrowest width, or it would compare unequal to an equal str.
STRETCHES = {
    "ascii": '<td class="x">ab</td>',
    "latin-1": '<td class="\u00e9">\u00e0b</td>',
    "two-byte": '<td class="x">\u65e5\u672c</td>',
    "four-byte": '<td class="x">\U0001f600b</td>',
}


@pytest.mark.parametrize(
    "order",
    [
        ("ascii", "latin-1", "two-byte", "four-byte"),
        ("four-byte", "two-byte", "latin-1", "ascii"),
        ("ascii", "two-byte", "ascii", "latin-1"),
        ("latin-1", "ascii", "four-byte"),
    ],
)
def test_a_long_str_of_stretches_of_every_width_gives_the_str_python_makes(order):
    # Stretches of 1.3 Mi code points: a wider one starts inside a slice.
    text = "".join(STRETCHES[name] * (1_300_000 // 20) for name in order)
    expected = tagcase.convert(text.encode("utf-8")).decode("utf-8")
    converted = tagcase.convert(text)
    assert len(converted) == len(text)
    assert converted == expected
    assert hash(converted) == hash(expected)
    # Its last stretch, the same str as one made from scratch.
    tail = converted[-1000:]
    assert tail == "".join(list(tail)) and tail.isascii() == (order[-1] == "ascii")


# The same under a debug build of Python, which checks each str's
# characters after every append and aborts on a str wider than they need.
IN_DEBUG_PYTHON = """
import importlib.util, sys
found = importlib.util.spec_from_file_location("tagcase._tagcase", sys.argv[1])
module = importlib.util.module_from_spec(found)
found.loader.exec_module(module)
stretches = {stretches!r}
for order in {orders!r}:
    text = "".join(stretches[name] * (700_000 // 20) for name in order)
    expected = module.convert(text.encode("utf-8")).decode("utf-8")
    assert module.convert(text) == expected, order
"""


def test_a_long_str_of_stretches_converts_in_a_debug_build_of_python():
    import platform
    import shutil
    import subprocess
    import sys

    debug_python = shutil.which(f"python{sys.version_info.major}.{sys.version_info.minor}-dbg")
    module = tagcase._tagcase.__file__
    if not module.endswith(".abi3.so") or debug_python is None:
        pytest.skip("the stable-ABI module and a debug build of Python (Debian: python3.11-dbg)")
    # Under an emulator the debug build found on PATH is the host's, for another machine.
    machine = subprocess.run([debug_python, "-c", "import platform; print(platform.machine())"],
                             capture_output=True, text=True, timeout=60).stdout.strip()
    if machine != platform.machine():
        pytest.skip(f"the debug build of Python here is for {machine}, this module for {platform.machine()}")
    script = IN_DEBUG_PYTHON.format(stretches=STRETCHES, orders=[["ascii", "latin-1", "two-byte", "four-byte"],
                                                                 ["four-byte", "ascii", "latin-1"]])
    result = subprocess.run([debug_python, "-c", script, module], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr


@settings(max_examples=RANDOM_EXAMPLES, deadline=None)
@given(st.text(alphabet=st.sampled_from(list('<>"az AZ\u00e9\u65e5\U0001f600\ud800\udfff\n')), max_size=300))
def test_random_str_by_code_points(text):
    assert tagcase.convert(text) == reference_str(text)
    cut = len(text) // 2
    converter = tagcase.Converter()
    assert converter.convert(text[:cut]) + converter.convert(text[cut:]) == reference_str(text)


def test_every_buffer_gives_bytes(tmp_path):
    data = b'<a href="x" class=nav>Home</a>'
    expected = b'<A HREF="x" CLASS=NAV>Home</A>'
    path = tmp_path / "doc.html"
    path.write_bytes(data)
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        assert tagcase.convert(mapped) == expected
    for value in [
        data,
        bytearray(data),
        memoryview(data),
        memoryview(b"xx" + data)[2:],
        array.array("B", data),
        numpy.frombuffer(data, dtype=numpy.uint8),
    ]:
        result = tagcase.convert(value)
        assert type(result) is bytes and result == expected, type(value)
    # Wider items are read as their bytes.
    assert tagcase.convert(array.array("H", b"<a>b")) == b"<A>b"


@pytest.mark.parametrize(
    "value",
    [42, None, 3.5, ["<a>"], {"a": 1}, object(), numpy.frombuffer(b"<a>b<c>d", dtype=numpy.uint8)[::2]],
    ids=["int", "None", "float", "list", "dict", "object", "non-contiguous"],
)
def test_what_is_not_text_or_a_contiguous_buffer_is_a_type_error(value):
    with pytest.raises(TypeError, match="expected a str, bytes, or an object with the buffer protocol"):
        tagcase.convert(value)
    with pytest.raises(TypeError, match="convert_in_place"):
        tagcase.convert_in_place(value)


def test_a_fortran_ordered_array_converts_as_it_lies_in_memory():
    document = b'<td align=left class="x">North</td>\n' * 6
    expected = tagcase.convert(document)
    fortran = numpy.frombuffer(document, dtype=numpy.uint8).reshape(6, -1).T.copy(order="F")
    assert fortran.flags.f_contiguous and not fortran.flags.c_contiguous
    assert memoryview(fortran).tobytes("A") == document
    assert tagcase.convert(fortran) == expected
    tagcase.Converter().convert_in_place(fortran)
    assert memoryview(fortran).tobytes("A") == expected


def test_a_buffer_that_is_gone_is_a_value_error(tmp_path):
    released = memoryview(bytearray(b"<a>b"))
    released.release()
    path = tmp_path / "doc.html"
    path.write_bytes(b"<a>b")
    with open(path, "r+b") as file:
        closed = mmap.mmap(file.fileno(), 0)
    closed.close()
    for gone, message in [(released, "released memoryview"), (closed, "closed")]:
        for call in [tagcase.convert, tagcase.convert_in_place, tagcase.Converter().advance]:
            with pytest.raises(ValueError, match=message):
                call(gone)


def test_in_place_on_every_writable_buffer(tmp_path):
    data = b"<td align=left>x</td>"
    expected = b"<TD ALIGN=LEFT>x</TD>"
    buffer = bytearray(data)
    assert tagcase.convert_in_place(buffer) is None
    assert buffer == expected
    buffer = bytearray(b"--" + data)
    tagcase.convert_in_place(memoryview(buffer)[2:])
    assert buffer == b"--" + expected
    array_ = numpy.frombuffer(bytearray(data), dtype=numpy.uint8)
    tagcase.convert_in_place(array_)
    assert array_.tobytes() == expected
    path = tmp_path / "doc.html"
    path.write_bytes(data)
    with open(path, "r+b") as file, mmap.mmap(file.fileno(), 0) as mapped:
        tagcase.convert_in_place(mapped)
    assert path.read_bytes() == expected


def test_a_read_only_buffer_is_refused_and_left_as_it_is(tmp_path):
    data = b"<a>b"
    path = tmp_path / "doc.html"
    path.write_bytes(data)
    with open(path, "rb") as file, mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as mapped:
        with pytest.raises(TypeError, match="read-only or not contiguous: use convert"):
            tagcase.convert_in_place(mapped)
    read_only = numpy.frombuffer(data, dtype=numpy.uint8)
    for value in [data, memoryview(data), read_only]:
        with pytest.raises(TypeError, match="read-only or not contiguous"):
            tagcase.convert_in_place(value)
    assert data == b"<a>b" and path.read_bytes() == b"<a>b"
    with pytest.raises(TypeError, match="not str"):
        tagcase.convert_in_place("<a>")


def test_a_converter_says_where_it_is_resets_copies_and_pickles():
    converter = tagcase.Converter()
    assert converter.convert('<input value="a"b">ok<br') == '<INPUT VALUE="a"B">ok<br'
    assert (converter.in_tag, converter.in_quote) == (True, True)
    assert repr(converter) == "tagcase.Converter(in_tag=True, in_quote=True)"
    for twin in [copy.copy(converter), copy.deepcopy(converter), pickle.loads(pickle.dumps(converter))]:
        assert (twin.in_tag, twin.in_quote) == (True, True)
        assert twin.convert('>x<a b="c"d>') == converter.convert('>x<a b="c"d>')
    resumed = tagcase.Converter(in_tag=True)
    assert resumed.convert("a>b") == "A>b"
    converter.reset()
    assert (converter.in_tag, converter.in_quote) == (False, False)
    assert converter.convert("<p>") == "<P>"


def test_a_utf8_character_split_between_pieces():
    text = "<p class=\u00e9\U0001f600x>\u00e9".encode("utf-8")
    for cut in range(len(text) + 1):
        converter = tagcase.Converter()
        assert converter.convert(text[:cut]) + converter.convert(text[cut:]) == "<P CLASS=\u00e9\U0001f600X>\u00e9".encode()


def test_the_package_says_what_it_is():
    assert tagcase.kernel in {"avx512", "avx2", "sse2", "neon", "scalar"}
    project = (SOURCE_DIR / "CMakeLists.txt").read_text()
    assert f"project(tagcase VERSION {tagcase.__version__} " in project
    assert "Raise the letters a-z to A-Z" in tagcase.__doc__
    assert "pieces" in tagcase.Converter.__doc__
    signatures = {
        tagcase.convert: "(data, /)",
        tagcase.convert_in_place: "(buffer, /)",
        tagcase.Converter: "(in_tag=False, in_quote=False)",
        tagcase.Converter.convert: "(self, data, /)",
        tagcase.Converter.convert_in_place: "(self, buffer, /)",
        tagcase.Converter.advance: "(self, data, /)",
        tagcase.Converter.reset: "(self, /)",
        tagcase.Converter().convert: "(data, /)",
    }
    for function, signature in signatures.items():
        assert str(inspect.signature(function)) == signature, function
    assert tagcase.convert.__doc__.startswith("Converts a whole document")


@settings(max_examples=RANDOM_EXAMPLES, deadline=None)
@given(MARKUP, st.lists(st.integers(min_value=0), max_size=63), st.booleans())
def test_ranges_convert_from_their_scanned_states_exactly_as_the_whole(data, cuts, as_text):
    # A document cut into ranges: their effects, found apart, scanned in
    # order, give each range's start; converted from it, each range is as in
    # the whole; and advancing range after range reaches the same states.
    document = data.decode("latin-1") if as_text else data
    expected = tagcase.convert(document)
    bounds = [0] + sorted(c % (len(document) + 1) for c in cuts) + [len(document)]
    ranges = [document[start:end] for start, end in zip(bounds, bounds[1:])]
    states = tagcase.range_states(tagcase.range_effect([part]) for part in ranges)
    sequential = tagcase.Converter()
    converted = []
    for part, state in zip(ranges, states):
        assert state == (sequential.in_tag, sequential.in_quote)
        converted.append(tagcase.Converter(*state).convert(part))
        sequential.advance(part)
    assert (expected[:0]).join(converted) == expected


def test_advance_moves_the_flags_of_every_input_type_and_writes_nothing():
    for document in ['<a b="c>d', "<\u65e5 a=\"\U0001f600", b'<x y="z', bytearray(b"<p q=r>")]:
        converter, advanced = tagcase.Converter(), tagcase.Converter()
        before = copy.copy(document)
        converter.convert(document)
        advanced.advance(document)
        assert (advanced.in_tag, advanced.in_quote) == (converter.in_tag, converter.in_quote)
        assert document == before
    with pytest.raises(TypeError, match="expected a str, bytes, or an object with the buffer protocol"):
        tagcase.Converter().advance(42)
