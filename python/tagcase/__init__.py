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

import io
import os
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

#: The size of the pieces that streams and files convert at a time.
CHUNK_SIZE = 1 << 20

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, StrOrBytesPath, WriteableBuffer

    _File = Union[StrOrBytesPath, IO[bytes]]


class ConvertingReader(io.BufferedIOBase):
    """A binary stream that reads another, converted as it goes.

    Every byte read from ``fileobj`` (any binary file object) comes out once,
    converted, in order; the document's state carries across reads.
    """

    def __init__(self, fileobj: IO[bytes]) -> None:
        self.fileobj = fileobj
        self._converter = Converter()

    def readable(self) -> bool:
        return True

    def read(self, size: int | None = -1) -> bytes:
        if size is None or size < 0:
            return self._converter.convert(self.fileobj.read())
        return self._converter.convert(self.fileobj.read(size))

    def read1(self, size: int | None = -1) -> bytes:
        return self.read(CHUNK_SIZE if size is None or size < 0 else size)

    def readinto(self, buffer: WriteableBuffer) -> int:
        view = memoryview(buffer).cast("B")
        data = self.fileobj.read(len(view))
        if not data:
            return 0
        view[: len(data)] = data
        self._converter.convert_in_place(view[: len(data)])
        return len(data)

    def close(self) -> None:
        if not self.closed:
            try:
                super().close()
            finally:
                self.fileobj.close()


class ConvertingWriter(io.BufferedIOBase):
    """A binary stream that writes another, converted as it goes.

    Every byte written is converted and written to ``fileobj`` (any binary file
    object) before ``write`` returns; the document's state carries across
    writes.
    """

    def __init__(self, fileobj: IO[bytes]) -> None:
        self.fileobj = fileobj
        self._converter = Converter()

    def writable(self) -> bool:
        return True

    def write(self, data: ReadableBuffer) -> int:
        converted = self._converter.convert(data)
        self.fileobj.write(converted)
        return len(converted)

    def flush(self) -> None:
        self.fileobj.flush()

    def close(self) -> None:
        if not self.closed:
            try:
                super().close()  # flushes
            finally:
                self.fileobj.close()


@overload
def open(file: _File, mode: Literal["r", "rb"] = "rb") -> ConvertingReader: ...
@overload
def open(file: _File, mode: Literal["w", "wb"]) -> ConvertingWriter: ...
@overload
def open(
    file: _File,
    mode: Literal["rt", "wt"],
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> io.TextIOWrapper: ...


def open(  # noqa: A001 - as gzip.open
    file: _File,
    mode: str = "rb",
    *,
    encoding: str | None = None,
    errors: str | None = None,
    newline: str | None = None,
) -> ConvertingReader | ConvertingWriter | io.TextIOWrapper:
    """Opens a converted stream over ``file``, a path or a binary file object.

    ``mode`` is ``"rb"`` or ``"wb"`` (``"r"`` and ``"w"`` too) for bytes, or
    ``"rt"`` or ``"wt"`` for text, with ``encoding``, ``errors`` and
    ``newline`` as :func:`io.open` takes them. Reading gives the file's
    content converted; writing converts what is written.
    """
    modes = {"r": "rb", "rb": "rb", "rt": "rb", "w": "wb", "wb": "wb", "wt": "wb"}
    if mode not in modes:
        raise ValueError(f"tagcase.open(): mode must be one of {', '.join(modes)}, not {mode!r}")
    text = mode.endswith("t")
    if not text and (encoding is not None or errors is not None or newline is not None):
        raise ValueError("tagcase.open(): encoding, errors and newline are for text modes")
    if isinstance(file, (str, bytes, os.PathLike)):
        fileobj: IO[bytes] = io.open(file, modes[mode])
    elif hasattr(file, "read") or hasattr(file, "write"):
        fileobj = file
    else:
        raise TypeError(f"tagcase.open(): file must be a path or a file object, not {type(file).__name__}")
    stream: ConvertingReader | ConvertingWriter
    stream = ConvertingReader(fileobj) if modes[mode] == "rb" else ConvertingWriter(fileobj)
    if text:
        # A binary file object, which the types of io.TextIOWrapper spell IO[bytes].
        return io.TextIOWrapper(cast("IO[bytes]", stream), encoding=encoding, errors=errors, newline=newline)
    return stream


def convert_file(source: StrOrBytesPath, destination: StrOrBytesPath | None = None) -> None:
    """Converts the file ``source`` into ``destination``, or in place.

    Both are paths. In constant memory: a piece at a time. Without
    ``destination``, or with the same file, each piece is written back
    where it was read, so that nothing is overwritten before it is read; a
    run cut short leaves the file's front converted and the rest as it was,
    and converting it again completes it.
    """
    converter = Converter()
    if destination is not None and not _same_file(source, destination):
        with io.open(source, "rb") as reader, io.open(destination, "wb") as writer:
            while chunk := reader.read(CHUNK_SIZE):
                writer.write(converter.convert(chunk))
        return
    with io.open(source, "r+b") as file:
        buffer = bytearray(CHUNK_SIZE)
        view = memoryview(buffer)
        position = 0
        while count := file.readinto(buffer):
            converter.convert_in_place(view[:count])
            file.seek(position)
            file.write(view[:count])
            position += count
            file.seek(position)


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


def _same_file(one: StrOrBytesPath, two: StrOrBytesPath) -> bool:
    try:
        return os.path.samefile(one, two)
    except FileNotFoundError:
        return False
