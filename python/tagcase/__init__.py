"""Raise the letters a-z to A-Z inside markup tags and outside double-quoted values.

The rule: ``<`` opens a tag and ``>`` closes it, wherever they stand; a ``"``
inside a tag opens or closes a quoted value, which the end of a tag leaves
open; a letter a-z inside a tag and outside a quoted value becomes A-Z. Every
other byte, or code point, is left as it is, and the output has the length of
the input::

    >>> import tagcase
    >>> tagcase.convert('<a href="page.html" class=nav>Home</a>')
    '<A HREF="page.html" CLASS=NAV>Home</A>'

The conversion is the tagcase library's, on the best kernel this CPU runs
(``tagcase.kernel``). ``str`` gives ``str`` and ``bytes`` gives ``bytes``;
any other object with the buffer protocol (bytearray, memoryview, array,
mmap, a NumPy array) gives ``bytes``, or converts in place with
:func:`convert_in_place`. :class:`Converter` takes a document in pieces;
:func:`open` reads or writes a converted stream, as :func:`gzip.open` does,
and :func:`convert_file` converts one file into another, or in place.
:meth:`Converter.advance`, :func:`range_effect` and :func:`range_states`
convert a document cut into ranges, each apart, exactly as the whole;
``tagcase.dask`` does it for trees and huge files on a Dask cluster.
"""

from __future__ import annotations

import codecs
import io
import locale
import os
import sys
from typing import IO, TYPE_CHECKING, Iterable, Literal, Tuple, Union, cast, overload

from ._tagcase import Converter, convert, convert_in_place, kernel, library_version, package_version

__all__ = [
    "Converter",
    "ConvertingReader",
    "ConvertingWriter",
    "convert",
    "convert_file",
    "convert_in_place",
    "kernel",
    "open",
    "range_effect",
    "range_states",
]

#: This package's version; ``library_version`` is the tagcase library's inside,
#: the same but for a snapshot's suffix.
__version__ = package_version

# The sizes, which the modules below read from here at each call (a change
# to one is seen), and one of them as a default when a class is defined.

#: The size of the pieces that files, and large writes, convert at a time.
CHUNK_SIZE = 1 << 20
#: The size of a converting reader's buffer: the most it reads at a time.
BUFFER_SIZE = 1 << 16
#: A whole file is read this much at a time, so that Ctrl+C is answered
#: between reads (a read into fresh memory costs a page fault every 4 KiB:
#: 8 MiB took a tenth of a second on a busy machine).
READ_SLICE = 1 << 20
#: The document's state is kept at every multiple of this offset that a
#: reader over a seekable source has passed, so that a seek finds the state
#: at any offset by advancing over less than this much.
CHECKPOINT_SPACING = 1 << 20
#: A file with this much written is flushed to disk in a thread of its own.
FLUSH_IN_THREAD_FROM = CHUNK_SIZE

from ._files import convert_file  # noqa: E402
from ._reading import ConvertingReader  # noqa: E402
from ._text import _CodePointText, _ConvertedText, _converts_as_bytes, _Unconverted  # noqa: E402
from ._writing import ConvertingWriter  # noqa: E402

# Defined beside this module, and named as the package's own, where they
# were always defined: in a repr, in help() and when pickled by reference.
ConvertingReader.__module__ = __name__
ConvertingWriter.__module__ = __name__
convert_file.__module__ = __name__

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, StrOrBytesPath

    _File = Union[StrOrBytesPath, IO[bytes]]


def _state_at_end(path: StrOrBytesPath, encoding: str | None) -> tuple[bool, bool]:
    """The state at the end of the document in the file ``path``: its bytes, or its text in ``encoding``, advanced over a piece at a
    time (what a conversion wrote moves the state as what it read did).
    Bytes that ``encoding`` cannot decode stand as U+FFFD, which moves no
    state: io.open appends to such a file without reading it, and so does
    this."""
    converter = Converter()
    if encoding is not None:
        encoding = _order_of_unmarked(path, encoding)
    decoder = None if encoding is None else codecs.getincrementaldecoder(encoding)("replace")
    with io.open(path, "rb", buffering=0) as file:
        while piece := file.read(CHUNK_SIZE):
            converter.advance(piece if decoder is None else decoder.decode(piece))
        if decoder is not None:
            converter.advance(decoder.decode(b"", True))
    return converter.in_tag, converter.in_quote


_BYTE_ORDER_MARKS = {
    "utf-16": (codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE),
    "utf-32": (codecs.BOM_UTF32_LE, codecs.BOM_UTF32_BE),
}


def _order_of_unmarked(path: StrOrBytesPath, encoding: str) -> str:
    """UTF-16 or UTF-32 text in a file without a byte order mark is read in
    the machine's order, the order io.open appends to such a file in (their
    decoders refuse it, whatever the error handler)."""
    name = codecs.lookup(encoding).name
    if name not in _BYTE_ORDER_MARKS:
        return encoding
    with io.open(path, "rb", buffering=0) as file:
        start = file.read(4)
    if not start or start.startswith(_BYTE_ORDER_MARKS[name]):
        return encoding
    return name + ("-le" if sys.byteorder == "little" else "-be")


@overload
def open(file: _File, mode: Literal["r", "rb"] = "rb") -> ConvertingReader: ...
@overload
def open(file: _File, mode: Literal["w", "wb", "a", "ab", "x", "xb"]) -> ConvertingWriter: ...
@overload
def open(
    file: _File,
    mode: Literal["rt", "wt", "at", "xt"],
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> io.TextIOWrapper: ...
@overload
def open(
    file: _File,
    mode: str,
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> ConvertingReader | ConvertingWriter | io.TextIOWrapper: ...


def open(  # noqa: A001 - as gzip.open
    file: _File,
    mode: str = "rb",
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> ConvertingReader | ConvertingWriter | io.TextIOWrapper:
    """Opens a converted stream over ``file``, a path or a binary file object.

    ``mode`` is ``"rb"``, ``"wb"``, ``"ab"`` or ``"xb"`` (``"r"``, ``"w"``,
    ``"a"``, ``"x"`` too) for bytes, or ``"rt"``, ``"wt"``, ``"at"`` or
    ``"xt"`` for text, with ``encoding``, ``errors`` and ``newline`` as
    :func:`io.open` takes them; an append to a file by name continues the
    document from its state at the file's end. Reading gives the file's
    content converted; writing converts what is written. Text in any
    encoding converts as :func:`convert` converts a ``str`` (in UTF-16,
    UTF-32, Shift_JIS or EBCDIC too), and ``readline`` gives a line as soon
    as it has arrived. As with :func:`gzip.open`, closing the stream closes
    a file it opened by name and leaves a file object it was given open.
    """
    modes = {"r": "rb", "rb": "rb", "rt": "rb", "w": "wb", "wb": "wb", "wt": "wb"}
    modes.update({"a": "ab", "ab": "ab", "at": "ab", "x": "xb", "xb": "xb", "xt": "xb"})
    if mode not in modes:
        raise ValueError(f"tagcase.open(): mode must be one of {', '.join(modes)}, not {mode!r}")
    text = mode.endswith("t")
    if not text and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("tagcase.open(): encoding, errors and newline are for text modes")
    if text and (encoding is None or encoding == "locale"):
        encoding = locale.getpreferredencoding(False)  # as io.open takes it
    as_bytes = not text or _converts_as_bytes(cast(str, encoding))  # an unknown encoding: LookupError
    reading = modes[mode] == "rb"
    appending = modes[mode] == "ab"
    if appending and text:
        # By code points: io.TextIOWrapper then finds the file's end by
        # tell() and writes no second byte order mark (UTF-8-SIG too).
        as_bytes = False
    if isinstance(file, (str, bytes, os.PathLike)):
        # Read unbuffered: the converting stream is the buffer.
        fileobj: IO[bytes] = io.open(file, modes[mode], buffering=0 if reading else -1)
        opened = True
    elif hasattr(file, "read" if reading else "write"):
        fileobj, opened = file, False
    else:
        raise TypeError(
            f"tagcase.open(): file must be a path or a file object with a {'read' if reading else 'write'} "
            f"method, not {type(file).__name__}"
        )
    try:
        # An append continues the document that the file holds, by name.
        state = (False, False)
        if appending and opened:
            state = _state_at_end(cast("StrOrBytesPath", file), encoding if text else None)
        stream: ConvertingReader | ConvertingWriter | _Unconverted
        if not as_bytes:
            stream = _Unconverted(fileobj, opened, reading)
            wrapper = _CodePointText(cast("IO[bytes]", stream), cast(str, encoding), errors, newline)
            wrapper._converter = Converter(*state)
            return wrapper
        if reading:
            stream = ConvertingReader(fileobj, close_fileobj=opened)
        else:
            stream = ConvertingWriter(fileobj, close_fileobj=opened)
            stream._converter = Converter(*state)
        if text:
            # A binary file object, which the types of io.TextIOWrapper spell IO[bytes].
            return _ConvertedText(cast("IO[bytes]", stream), encoding=encoding, errors=errors, newline=newline)
        return stream
    except BaseException:
        if opened:
            fileobj.close()
        raise


#: What a range of a document does to the state: from outside a tag and from
#: inside one, the in-tag flag after the range and whether it flips the
#: in-quote flag.
RangeEffect = Tuple[Tuple[bool, bool], Tuple[bool, bool]]


def range_effect(pieces: Iterable[str | ReadableBuffer]) -> RangeEffect:
    """What a range of a document, given in ``pieces``, does to the state.

    The conversion's state composes: after a range, the in-tag flag is set
    by its last ``<`` or ``>`` (or is the flag before, if it has neither),
    and the in-quote flag is the flag before, flipped by the range's quotes
    inside tags, which depend only on the in-tag flag at its start. So the
    effect from either start, found for every range at once (in parallel,
    anywhere), gives every range's starting state through
    :func:`range_states`, and each range then converts apart exactly as in
    the whole. Nothing is converted; memory stays that of one piece.
    """
    outside, inside = Converter(), Converter(in_tag=True)
    for piece in pieces:
        outside.advance(piece)
        inside.advance(piece)
    return (outside.in_tag, outside.in_quote), (inside.in_tag, inside.in_quote)


def range_states(
    effects: Iterable[RangeEffect], in_tag: bool = False, in_quote: bool = False
) -> list[tuple[bool, bool]]:
    """Where each range starts, from the ranges' effects in document order.

    ``in_tag`` and ``in_quote`` are the state before the first range (the
    start of a document by default). Each returned ``(in_tag, in_quote)``
    makes the converter for its range: ``Converter(*state)``.
    """
    states = []
    for effect in effects:
        states.append((in_tag, in_quote))
        in_tag, flips = effect[in_tag]
        in_quote = in_quote != flips
    return states
