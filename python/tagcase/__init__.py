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
import errno
import io
import locale
import operator
import os
import re
import stat
import threading
import warnings

try:
    import fcntl
except ImportError:  # Windows
    fcntl = None  # type: ignore[assignment]
from typing import IO, TYPE_CHECKING, Any, Callable, Iterable, Literal, Tuple, Union, cast, overload

from ._tagcase import Converter, _convert_joined, convert, convert_in_place, kernel, library_version, package_version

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

#: The size of the pieces that files, and large writes, convert at a time.
CHUNK_SIZE = 1 << 20
#: The size of a converting reader's buffer: the most it reads at a time.
BUFFER_SIZE = 1 << 16

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, StrOrBytesPath, WriteableBuffer

    _File = Union[StrOrBytesPath, IO[bytes]]


class _OneRead:
    """One read of a file object per call, through the first of its methods
    that works: ``readinto1`` or ``read1`` (buffered streams, which then read
    their own source at most once), else ``readinto`` or ``read`` (raw
    streams, one system call). ``None`` from the file object, which has no
    data yet (a non-blocking source), is passed on."""

    _ORDER = (("readinto1", True), ("read1", False), ("readinto", True), ("read", False))

    def __init__(self, fileobj: IO[bytes]) -> None:
        self._methods: list[tuple[Any, bool]] = [
            (getattr(fileobj, name), into) for name, into in self._ORDER if hasattr(fileobj, name)
        ]
        if not self._methods:
            raise TypeError(f"tagcase.open(): {type(fileobj).__name__} has no read method")

    @property
    def direct(self) -> Any:
        """The method read through, if it reads into a buffer, else None."""
        method, into = self._methods[0]
        return method if into else None

    def into(self, view: memoryview) -> int | None:
        """Reads into ``view``; the count read, 0 at the end, or None."""
        while True:
            method, into = self._methods[0]
            try:
                if into:
                    return _checked_count(method(view), len(view))
                data = method(len(view))
            except (io.UnsupportedOperation, NotImplementedError):
                # A file object may define read1 or readinto1 only to refuse
                # them, and a raw stream that defines read alone inherits
                # io.RawIOBase's readinto, which is not implemented.
                if len(self._methods) == 1:
                    raise
                del self._methods[0]
                continue
            if data is None:
                return None
            # Any bytes-like object, counted in bytes (a memoryview of ints
            # is longer than its len()).
            with memoryview(data) as given, given.cast("B") as octets:
                count = len(octets)
                if count > len(view):
                    raise OSError(f"read() returned {count} bytes, more than the {len(view)} asked for")
                view[:count] = octets
            return count


def _checked_count(count: Any, size: int) -> int | None:
    """A count that ``readinto`` returned, refused as io refuses it unless it
    says how much of the ``size`` bytes it filled: converting any other
    stretch would convert bytes that were not read, or move the state
    wrongly."""
    if count is None:
        return None
    try:
        checked: int = operator.index(count)
    except TypeError as error:
        raise OSError(f"readinto() should return an int, not {type(count).__name__}") from error
    if not 0 <= checked <= size:
        raise OSError(f"readinto() returned {checked}, outside 0 to {size}")
    return checked


#: A whole file is read this much at a time, so that Ctrl+C is answered
#: between reads (a read into fresh memory costs a page fault every 4 KiB:
#: 8 MiB took a tenth of a second on a busy machine).
READ_SLICE = 1 << 20


def _read_to_end(fileobj: IO[bytes], one_read: _OneRead, pieces: list[bytes]) -> bool:
    """Reads the rest of ``fileobj`` into ``pieces`` until it gives no more,
    as :meth:`io.RawIOBase.readall` reads: a file object's ``read()`` may
    give only a piece (a chunk, a byte), which is not its end. A regular
    file is read ``READ_SLICE`` at a time; any other source is first asked
    for everything, then a buffer at a time. False: no data yet from a
    non-blocking source, and none before (what came before is kept, as io
    keeps it). The pieces are the caller's also when a read fails or is
    stopped."""
    read = getattr(fileobj, "read", None)
    kind = _descriptor_kind(fileobj)
    if read is not None and kind == "regular":
        while piece := read(READ_SLICE):
            pieces.append(piece)
        return bool(pieces) or piece is not None
    # A pipe, a socket or a terminal a buffer at a time, each kept as it
    # comes: a read() of all that Ctrl+C stopped would lose what it had.
    if read is not None and kind is None:
        first = read()
        if not first:
            # None, or the end: a terminal is not read past it.
            return first is not None
        pieces.append(first)
    buffer = bytearray(BUFFER_SIZE)
    with memoryview(buffer) as view:
        while True:
            count = one_read.into(view)
            if count is None:
                return bool(pieces)
            if not count:
                return True
            pieces.append(bytes(view[:count]))


def _descriptor_kind(fileobj: Any) -> str | None:
    """"regular" for a regular file, "other" for any other descriptor (a
    pipe, a socket, a terminal), None for a file object without one."""
    try:
        return "regular" if stat.S_ISREG(os.fstat(fileobj.fileno()).st_mode) else "other"
    except (AttributeError, OSError, ValueError):
        return None


def _warn_unclosed(fileobj: Any, opened: bool, source: object) -> None:
    """A ResourceWarning, as io gives one, for a stream collected unclosed
    over a file it opened by name (a file object it was handed is the
    caller's to close)."""
    if opened and not getattr(fileobj, "closed", True):
        warnings.warn(f"unclosed file {source!r}", ResourceWarning, stacklevel=2, source=source)


#: The document's state is kept at every multiple of this offset that a
#: reader over a seekable source has passed, so that a seek finds the state
#: at any offset by advancing over less than this much.
CHECKPOINT_SPACING = 1 << 20


def _seekable_offset(fileobj: Any) -> int | None:
    """Where a seekable file object stands, or None if it cannot seek."""
    try:
        offset = fileobj.tell() if fileobj.seekable() else None
    except (AttributeError, OSError, ValueError):
        return None
    # One that says it stands before the start cannot be sought in.
    return offset if isinstance(offset, int) and offset >= 0 else None


class _OverFileObject:
    """What a stream over ``fileobj`` takes from it as it stands: its name,
    descriptor and terminal, and the warning for a stream collected unclosed
    (io calls ``_dealloc_warn``)."""

    fileobj: IO[bytes]
    _close_fileobj: bool

    @property
    def name(self) -> Any:
        return self.fileobj.name

    def fileno(self) -> int:
        return self.fileobj.fileno()

    def isatty(self) -> bool:
        return bool(getattr(self.fileobj, "isatty", lambda: False)())

    def _dealloc_warn(self, source: object) -> None:
        _warn_unclosed(self.fileobj, self._close_fileobj, source)


class _ConvertingRaw(_OverFileObject, io.RawIOBase):
    """The raw stream under :class:`ConvertingReader`: each read is one read
    of the file object, converted in place in the reader's buffer. Its
    offset counts the bytes read since the document's start, where the
    file object stood when handed in; over a seekable file object it seeks,
    finding the state at the new offset with ``advance``."""

    def __init__(self, fileobj: IO[bytes], close_fileobj: bool) -> None:
        super().__init__()
        self.fileobj = fileobj
        self._close_fileobj = close_fileobj
        self._one_read = _OneRead(fileobj)
        self._converter = Converter()
        self._position = 0
        #: Where the document starts in ``fileobj``; None: it cannot seek.
        self._start = _seekable_offset(fileobj)
        #: The state at each multiple of CHECKPOINT_SPACING passed so far.
        self._checkpoints: list[tuple[bool, bool]] = [(False, False)]
        #: The last read found no data yet (a non-blocking source).
        self.would_block = False

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return self._start is not None

    def tell(self) -> int:
        self._checkClosed()
        return self._position

    @property
    def mode(self) -> str:
        return "rb"

    def _state(self) -> tuple[bool, bool]:
        return self._converter.in_tag, self._converter.in_quote

    def readinto(self, buffer: WriteableBuffer) -> int | None:
        # The usual case, at io's speed: io.BufferedReader's memoryview of
        # bytes, handed to the source's readinto (or readinto1) as it is.
        direct = self._one_read.direct
        if direct is not None and type(buffer) is memoryview and buffer.format == "B" and buffer.ndim == 1:
            try:
                given = direct(buffer)
            except (io.UnsupportedOperation, NotImplementedError):
                pass  # the general way drops the method and takes the next
            else:
                count: int | None = given
                if type(given) is not int or not 0 <= given <= len(buffer):
                    count = _checked_count(given, len(buffer))
                self.would_block = count is None
                if count:
                    start = self._position
                    if self._start is not None and start + count >= len(self._checkpoints) * CHECKPOINT_SPACING:
                        before = self._state()
                        self._converter.convert_in_place(buffer[:count])
                        self._passed(buffer[:count], before)
                    else:
                        self._converter.convert_in_place(buffer if count == len(buffer) else buffer[:count])
                        self._position = start + count
                return count
        with memoryview(buffer) as view, view.cast("B") as octets:
            count = self._one_read.into(octets)
            self.would_block = count is None
            if count:
                before = self._state()
                self._converter.convert_in_place(octets[:count])
                self._passed(octets[:count], before)
            return count

    def readall(self) -> bytes | None:  # type: ignore[override]
        pieces: list[bytes] = []
        before = self._state()
        try:
            self.would_block = not _read_to_end(self.fileobj, self._one_read, pieces)
            if self.would_block:
                return None
            # One result, with no join after: Ctrl+C is answered as it converts.
            converted = _convert_joined(self._converter, pieces)
        except BaseException:
            if self._start is not None:
                # Stopped (Ctrl+C): a seekable source goes back to where the
                # stream stands, so that nothing read is lost.
                self.fileobj.seek(self._start + self._position)
            else:
                # What was read is lost, as io loses it; the state moves
                # over it, so that what follows converts as in the whole.
                for piece in pieces:
                    self._converter.advance(piece)
                    self._passed(piece, before)
                    before = self._state()
            raise
        self._passed(converted, before)
        return converted

    def _passed(self, octets: ReadableBuffer, before: tuple[bool, bool]) -> None:
        """Moves the offset over bytes just read, which moved the state from
        ``before``, keeping the state at each multiple of CHECKPOINT_SPACING
        among them not kept yet (converted or not, they move it alike)."""
        start = self._position
        with memoryview(octets) as view, view.cast("B") as data:
            end = start + len(data)
            self._position = end
            mark = len(self._checkpoints) * CHECKPOINT_SPACING
            if self._start is None or not start <= mark <= end:
                return
            replay, at = Converter(*before), start
            while mark <= end:
                replay.advance(data[at - start : mark - start])
                self._checkpoints.append((replay.in_tag, replay.in_quote))
                at, mark = mark, mark + CHECKPOINT_SPACING

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self._checkClosed()
        if self._start is None:
            raise io.UnsupportedOperation("the source is not seekable")
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._position + offset
        elif whence == io.SEEK_END:
            target = self.fileobj.seek(0, io.SEEK_END) - self._start + offset
            self.fileobj.seek(self._start + self._position)
        else:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if target < 0:
            raise OSError(errno.EINVAL, f"negative seek position {target}")
        # From the nearest state known at or before the target: where the
        # stream stands, or a checkpoint.
        index = min(target // CHECKPOINT_SPACING, len(self._checkpoints) - 1)
        if not index * CHECKPOINT_SPACING <= self._position <= target:
            self.fileobj.seek(self._start + index * CHECKPOINT_SPACING)
            self._position = index * CHECKPOINT_SPACING
            self._converter = Converter(*self._checkpoints[index])
        if self._position < target:
            buffer = bytearray(min(CHUNK_SIZE, target - self._position))
            with memoryview(buffer) as view:
                while self._position < target:
                    count = self._one_read.into(view[: target - self._position])
                    if count is None:
                        raise BlockingIOError(errno.EAGAIN, "the source has no data yet")
                    if not count:  # the end comes first
                        self.fileobj.seek(self._start + target)
                        self._position = target
                        break
                    before = self._state()
                    self._converter.advance(view[:count])
                    self._passed(view[:count], before)
        return target

    def close(self) -> None:
        if not self.closed:
            try:
                super().close()
            finally:
                if self._close_fileobj:
                    self.fileobj.close()


class ConvertingReader(io.BufferedReader):
    """A buffered binary stream that reads another, converted as it goes.

    Every byte read from ``fileobj`` (any binary file object) comes out once,
    converted, in order; the document's state carries across reads. It is an
    :class:`io.BufferedReader`: ``peek``, ``readline`` and iteration work at
    its speed, and each time the buffer is filled, ``fileobj`` is read once
    (``read1`` or ``readinto1`` where it has them, as a buffered stream),
    so that ``read1`` and ``peek`` give what has arrived without waiting
    for more. From a non-blocking source that has no data yet, ``read``,
    ``read1`` and ``readinto`` give None. Closing it closes ``fileobj`` only
    if ``close_fileobj`` is true (:func:`open` sets it for a file it opened
    by name).
    """

    def __init__(self, fileobj: IO[bytes], *, close_fileobj: bool = False, buffer_size: int = BUFFER_SIZE) -> None:
        super().__init__(_ConvertingRaw(fileobj, close_fileobj), buffer_size)

    @property
    def fileobj(self) -> IO[bytes]:
        """The file object read, unconverted."""
        return cast(_ConvertingRaw, self.raw).fileobj

    def read(self, size: int | None = -1, /) -> bytes:
        if size is not None and size >= 0 or not self.seekable():
            return super().read(size)
        # io.BufferedReader drops what it holds when a read to the end is
        # stopped (Ctrl+C): over a seekable source, the stream goes back to
        # where it stood, and nothing is lost.
        position = self.tell()
        try:
            return super().read(size)
        except BaseException:
            self.seek(position)
            raise

    # io.BufferedReader.read1 gives b"" when its raw stream has no data yet,
    # which reads as the end of the stream; read and readinto give None.
    def read1(self, size: int = -1, /) -> bytes | None:  # type: ignore[override]
        data = super().read1(size)
        if not data and size != 0 and cast(_ConvertingRaw, self.raw).would_block:
            return None
        return data


class ConvertingWriter(_OverFileObject, io.BufferedIOBase):
    """A binary stream that writes another, converted as it goes.

    Every byte written is converted and written to ``fileobj`` (any binary
    file object) before ``write`` returns; the document's state carries
    across writes and moves only over bytes that ``fileobj`` took. If
    ``fileobj`` is non-blocking and takes only part of them, ``write`` raises
    :class:`BlockingIOError` with ``characters_written`` saying how many it
    took, as :class:`io.BufferedWriter` does; the rest is to be written
    again. Closing it closes ``fileobj`` only if ``close_fileobj`` is true
    (:func:`open` sets it for a file it opened by name).
    """

    def __init__(self, fileobj: IO[bytes], *, close_fileobj: bool = False) -> None:
        super().__init__()
        self.fileobj = fileobj
        self._close_fileobj = close_fileobj
        self._converter = Converter()
        self._buffer = bytearray()
        #: The offset written to: the bytes the file object took.
        self._written = 0
        # io's file objects use what they are given only during the call, as
        # io's contract says: they get a view of the reused buffer, released
        # after. Any other may keep it (in a list, a queue): it gets bytes of
        # its own.
        self._lends_buffer = isinstance(fileobj, io.IOBase)
        # One write at a time, as io.BufferedWriter's: threads share the
        # state and the reused buffer, and each write goes out whole.
        self._lock = threading.RLock()

    def writable(self) -> bool:
        return True

    @property
    def mode(self) -> str:
        # "ab" or "xb" for a file opened so, as gzip's writer says.
        mode = getattr(self.fileobj, "mode", None)
        return "ab" if mode == "ab" else "xb" if mode == "xb" else "wb"

    def tell(self) -> int:
        """The bytes written since it was opened, as gzip's writer counts
        them (appending too)."""
        if self.closed:
            raise ValueError("I/O operation on closed file")
        return self._written

    def __del__(self) -> None:
        # In place of io's finalizer, which closes and says nothing.
        try:
            if self.closed:
                return
            self._dealloc_warn(self)
        except AttributeError:  # not initialized
            return
        try:
            self.close()
        except Exception:  # noqa: BLE001 - as io's finalizer, nothing is raised from here
            pass

    def write(self, data: ReadableBuffer) -> int:
        with self._lock:
            return self._write_locked(data)

    def _write_locked(self, data: ReadableBuffer) -> int:
        if self.closed:
            raise ValueError("write to closed file")
        # A str or any other non-buffer is refused here, before the state moves.
        with memoryview(data) as view, view.cast("B") as octets:
            size = len(octets)
            if len(self._buffer) < min(size, CHUNK_SIZE):
                self._buffer = bytearray(min(max(size, 1 << 16), CHUNK_SIZE))
            done = 0
            while done < size:
                with octets[done : done + len(self._buffer)] as piece:
                    taken = self._write_piece(piece)
                    whole = taken == len(piece)
                done += taken
                self._written += taken
                if not whole:
                    raise BlockingIOError(errno.EAGAIN, "write could not complete without blocking", done)
        return size

    def _write_piece(self, piece: memoryview) -> int:
        """Converts ``piece`` into the buffer and writes it; the count that
        ``fileobj`` took, less than all only if it would block."""
        count = len(piece)
        in_tag, in_quote = self._converter.in_tag, self._converter.in_quote
        taken = 0
        with memoryview(self._buffer)[:count] as converted:
            converted[:] = piece
            self._converter.convert_in_place(converted)
            owned = None if self._lends_buffer else bytes(converted)
            try:
                while taken < count:
                    if owned is not None:
                        written = self.fileobj.write(owned if taken == 0 else owned[taken:])
                    else:
                        with converted[taken:] as lent:
                            written = self.fileobj.write(lent)
                    if written is None and not isinstance(self.fileobj, io.RawIOBase):
                        written = count - taken  # a file-like object's "all"
                    if not written:
                        break  # a raw stream that would block (None), or took nothing
                    taken += written
            except BlockingIOError as error:
                taken += getattr(error, "characters_written", 0)
            finally:
                if taken < count:
                    # The state after only what was taken.
                    self._converter = Converter(in_tag, in_quote)
                    self._converter.advance(piece[:taken])
        return taken

    def flush(self) -> None:
        with self._lock:
            if self.closed:
                raise ValueError("flush of closed file")
            flush = getattr(self.fileobj, "flush", None)
            if flush is not None:
                flush()

    def close(self) -> None:
        with self._lock:
            if not self.closed:
                try:
                    super().close()  # flushes
                finally:
                    if self._close_fileobj:
                        self.fileobj.close()


class _Unconverted(_OverFileObject, io.BufferedIOBase):
    """A binary file object as the buffer of text that converts by code
    points: the bytes as they are, each ``read1`` one read of the file
    object, closing the file object only if ``close_fileobj``."""

    def __init__(self, fileobj: IO[bytes], close_fileobj: bool, reading: bool) -> None:
        super().__init__()
        self.fileobj = fileobj
        self._close_fileobj = close_fileobj
        self._reading = reading
        self._one_read = _OneRead(fileobj) if reading else None
        #: The bytes written since it was opened.
        self.written = 0

    def readable(self) -> bool:
        return self._reading

    def writable(self) -> bool:
        return not self._reading

    # io.TextIOWrapper writes a byte order mark (UTF-16, UTF-32) only at the
    # start of a seekable file, where it finds itself by tell(); it neither
    # seeks nor tells otherwise, since the text stream refuses both.
    def seekable(self) -> bool:
        return not self._reading and hasattr(self.fileobj, "seekable") and self.fileobj.seekable()

    def tell(self) -> int:
        return self.fileobj.tell()

    def read(self, size: int | None = -1, /) -> bytes:
        # As io.BufferedReader reads: to the end, or ``size`` bytes unless the
        # end (or a non-blocking source's lack of data) comes first.
        assert self._one_read is not None, "read on a text writer's buffer"
        if size is None or size < 0:
            pieces: list[bytes] = []
            if not _read_to_end(self.fileobj, self._one_read, pieces):
                return None  # type: ignore[return-value]
            return b"".join(pieces)
        buffer = bytearray(size)
        with memoryview(buffer) as view:
            filled = 0
            while filled < size:
                count = self._one_read.into(view[filled:])
                if not count:
                    if count is None and not filled:
                        return None  # type: ignore[return-value]
                    break
                filled += count
            return bytes(view[:filled])

    def read1(self, size: int = -1, /) -> bytes:
        assert self._one_read is not None, "read1 on a text writer's buffer"
        buffer = bytearray(size if size >= 0 else io.DEFAULT_BUFFER_SIZE)
        count = self._one_read.into(memoryview(buffer))
        # None (no data yet) is passed on, as io.TextIOWrapper takes it from io.
        return None if count is None else bytes(buffer[:count])  # type: ignore[return-value]

    def write(self, data: ReadableBuffer) -> int:
        count = self.fileobj.write(cast(bytes, data))
        self.written += len(memoryview(data).cast("B")) if count is None else count
        return count

    def flush(self) -> None:
        if not self._reading and hasattr(self.fileobj, "flush"):
            self.fileobj.flush()

    def close(self) -> None:
        if not self.closed:
            try:
                super().close()  # flushes
            finally:
                if self._close_fileobj:
                    self.fileobj.close()


class _CodePointText(io.TextIOWrapper):
    """Text mode in an encoding whose bytes are not ASCII's wherever a byte
    below 0x80 stands (UTF-16, UTF-32, Shift_JIS, EBCDIC...): the text is
    decoded or encoded as :class:`io.TextIOWrapper` does and converted as a
    ``str``, by code points."""

    def __init__(self, buffer: IO[bytes], encoding: str, errors: str | None, newline: str | None) -> None:
        super().__init__(buffer, encoding=encoding, errors=errors, newline=newline)
        self._converter = Converter()

    def read(self, size: int | None = -1, /) -> str:
        return self._converter.convert(_read_text(self, size))

    def readline(self, size: int = -1, /) -> str:  # type: ignore[override]
        return self._converter.convert(_readline_text(self, size))

    def write(self, text: str, /) -> int:
        if not isinstance(text, str):
            raise TypeError(f"write() argument must be str, not {type(text).__name__}")
        in_tag, in_quote = self._converter.in_tag, self._converter.in_quote
        try:
            return _write_text(self, self._converter.convert(text))
        except BaseException:
            # Not written: the state stays where it was.
            self._converter = Converter(in_tag, in_quote)
            raise

    def seekable(self) -> bool:
        return False

    def seek(self, offset: int, whence: int = 0, /) -> int:
        raise io.UnsupportedOperation("a converted stream is not seekable")

    def tell(self) -> int:
        if self.writable():
            # As gzip's text writer: the bytes written since it was opened.
            self.flush()
            return cast(_Unconverted, self.buffer).written
        raise io.UnsupportedOperation("a converted stream is not seekable")

    def truncate(self, size: int | None = None, /) -> int:
        raise io.UnsupportedOperation("a converted stream is not seekable")


class _ConvertedText(io.TextIOWrapper):
    """Text over a converting stream; writing, ``tell`` gives the bytes
    written since it was opened, as gzip's text writer does (io's refuses
    it over a stream that cannot seek)."""

    def tell(self) -> int:
        if self.writable():
            self.flush()
            return self.buffer.tell()
        return super().tell()


# io.TextIOWrapper's own methods, called without super()'s cost on every line.
_read_text = io.TextIOWrapper.read
_readline_text = io.TextIOWrapper.readline
_write_text = io.TextIOWrapper.write

# Encodings (codecs.lookup's names) in which the bytes the rule looks at
# (<, >, " and a-z) stand for those characters and no others, wherever they
# stand: text in them converts as bytes, at a buffered stream's speed. Text
# in any other encoding converts by code points.
_BYTES_AS_TEXT = re.compile(
    r"utf-8|utf-8-sig|ascii|iso8859-\d+|cp125\d|koi8-[rtu]|euc_(jp|kr|jis_2004|jisx0213)|gb2312"
)


def _converts_as_bytes(encoding: str) -> bool:
    return _BYTES_AS_TEXT.fullmatch(codecs.lookup(encoding).name) is not None


def _state_at_end(path: StrOrBytesPath, encoding: str | None) -> tuple[bool, bool]:
    """The state at the end of the document in the file ``path``: its bytes, or its text in ``encoding``, advanced over a piece at a
    time (what a conversion wrote moves the state as what it read did).
    Bytes that ``encoding`` cannot decode stand as U+FFFD, which moves no
    state: io.open appends to such a file without reading it, and so does
    this."""
    converter = Converter()
    decoder = None if encoding is None else codecs.getincrementaldecoder(encoding)("replace")
    with io.open(path, "rb", buffering=0) as file:
        while piece := file.read(CHUNK_SIZE):
            converter.advance(piece if decoder is None else decoder.decode(piece))
        if decoder is not None:
            converter.advance(decoder.decode(b"", True))
    return converter.in_tag, converter.in_quote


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


def convert_file(source: StrOrBytesPath, destination: StrOrBytesPath | None = None) -> None:
    """Converts the file ``source`` into ``destination``, or in place.

    Both are paths; memory stays that of one piece of ``CHUNK_SIZE``. A
    destination that is a regular file, or none yet, gets a new file beside
    it, which takes its place only when complete, flushed to disk, with the
    destination's owner and group (where the caller may give them), mode
    bits, extended attributes and ACLs; if anything fails it is removed, so
    the destination is either as it was or wholly converted. A symbolic link
    stays a link, and its target is replaced; a dangling link, and a file
    the caller may not write, are refused with the system's error. In a
    folder that takes no new file from the caller, a file the caller may
    write is truncated and written where it stands, as ``cp`` writes it
    (not atomically). Other
    hard links to the destination keep the old content (the name is given a
    new file, as ``sed -i`` does). A destination that is not a regular file
    (a device, a FIFO, a socket), or a descriptor's link
    (``/dev/stdout``, ``/proc/self/fd/N``), is written as it stands: a
    regular file behind a descriptor's link is opened anew and truncated,
    as by ``cp``, unless this process's descriptor appends to it. Without
    ``destination``, or with the same file, each piece is written back where
    it was read, so that nothing is overwritten before it is read; a run cut
    short leaves the file's front converted and the rest as it was, and
    converting it again completes it.
    """
    if destination is None:
        _convert_in_place(source)
        return
    with io.open(source, "rb", buffering=0) as reader:
        target = os.fsdecode(destination)
        descriptor = _descriptor_behind(target)
        if descriptor is not None:
            _write_through_descriptor(reader, target, descriptor)
            return
        status = _status(target, os.stat)
        if status is None:
            if _status(target, os.lstat) is not None:
                # A dangling link: cp refuses to create its target too.
                raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), target)
            _replace_converted(reader, target, None)
            return
        if not stat.S_ISREG(status.st_mode):
            with io.open(target, "wb", buffering=0) as writer:
                _copy_converted(reader, writer.fileno())
            return
        read = os.fstat(reader.fileno())
        if (status.st_dev, status.st_ino) != (read.st_dev, read.st_ino):
            # A link's target is replaced, and the link stays.
            target = os.path.realpath(target)
            _check_writable(target)
            _replace_converted(reader, target, status)
            return
    _convert_in_place(source)  # the same file


# A descriptor's link, once the folders on the way are resolved: the kernel
# gives the open file behind it, which may have no name (a pipe, a socket,
# a deleted file) or one that is not the file's place to replace (a file
# opened for appending).
_DESCRIPTOR_LINK = re.compile(r"/proc/(\d+)(?:/task/\d+)?/fd/(\d+)")


def _descriptor_behind(path: str) -> tuple[int, int] | None:
    """(process id, descriptor) if ``path`` leads, through symbolic links,
    to a descriptor's link in /proc, such as /dev/stdout or /dev/fd/3."""
    for _ in range(40):  # the system's own limit on links in a row
        folder, name = os.path.split(os.path.abspath(path))
        path = os.path.join(os.path.realpath(folder), name)
        found = _DESCRIPTOR_LINK.fullmatch(path)
        if found:
            return int(found[1]), int(found[2])
        try:
            link = os.readlink(path)
        except OSError:  # not a link, or not there
            return None
        path = os.path.join(os.path.dirname(path), link)
    return None


def _write_through_descriptor(reader: io.FileIO, path: str, behind: tuple[int, int]) -> None:
    """Writes into the open file behind a descriptor's link. A regular file
    (a deleted one too) is opened anew through the link and truncated, as
    cp does, whatever the descriptor's own access and offset; but one that
    this process's descriptor appends to (a ``>>`` redirection) is appended
    to, as a print to it would be. This process's own pipe, socket or
    terminal is written through a duplicate (a socket cannot be opened by
    its link at all), another process's is opened through the link."""
    process, descriptor = behind
    own = process == os.getpid()
    if own and not stat.S_ISREG(os.fstat(descriptor).st_mode):
        duplicate = os.dup(descriptor)
    else:
        flags = os.O_WRONLY | getattr(os, "O_CLOEXEC", 0)
        if stat.S_ISREG(os.stat(path).st_mode):
            appends = own and fcntl is not None and fcntl.fcntl(descriptor, fcntl.F_GETFL) & os.O_APPEND
            flags |= os.O_APPEND if appends else os.O_TRUNC
        duplicate = os.open(path, flags)
    try:
        _copy_converted(reader, duplicate)
    finally:
        os.close(duplicate)


def _check_writable(path: str) -> None:
    """Refuses, with the system's error, a file the caller may not write
    (cp does): opening it for writing, which truncates nothing."""
    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0)))


def _status(path: str, how: Callable[[str], os.stat_result]) -> os.stat_result | None:
    try:
        return how(path)
    except FileNotFoundError:
        return None


_PART_SUFFIX = ".tagcase-part"
# A call writes to the first free name beside the destination of the form
# ".NAME.SLOT.tagcase-part", SLOT 0, 1, 2, ... It looks at the names in turn
# until it has taken one and then seen this many free in a row, removing on
# the way the part files that killed calls left: they are found without
# listing the folder (which, call after call into a large folder, would cost
# more than the conversion). A killed call's part file beyond a run of this
# many free names is not seen.
_PART_SLOTS = 8


def _replace_converted(reader: io.FileIO, target: str, status: os.stat_result | None) -> None:
    """Writes ``reader`` converted to a new file beside ``target``, then
    renames it there. ``status``: the file it replaces, whose owner, mode and
    extended attributes it gets (None: a new file's, after the umask)."""
    directory, name = os.path.split(target)
    mode = None if status is None else stat.S_IMODE(status.st_mode)
    # Never more open than the destination while it is written: its mode
    # bits, or a new file's, less the umask's.
    try:
        part, descriptor = _open_part(directory, name, 0o666 if mode is None else mode & 0o777)
    except PermissionError as error:
        if status is None:
            # Refused as cp refuses it: naming the destination, not the part.
            raise PermissionError(error.errno, error.strerror, target) from None
        # A folder that takes no new file, holding a file the caller may
        # write: written where it stands, as cp writes it (not atomically).
        _write_in_place(reader, target)
        return
    try:
        try:
            _copy_converted(reader, descriptor)
            if status is not None:
                _keep_attributes(descriptor, part, target, status)
            _flush_to_disk(descriptor)
            # Renamed while its lock is held: released before, the part
            # file would look like a killed call's to another call, which
            # would remove it and write its own under the same name.
            os.replace(part, target)
        except BaseException:
            try:
                os.remove(part)
            except FileNotFoundError:
                pass
            raise
    finally:
        os.close(descriptor)
    _sync_folder(directory)


def _write_in_place(reader: io.FileIO, target: str) -> None:
    """Truncates ``target`` and writes ``reader`` converted into it."""
    descriptor = os.open(target, os.O_WRONLY | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0))
    try:
        _copy_converted(reader, descriptor)
        _flush_to_disk(descriptor)
    finally:
        os.close(descriptor)


def _open_part(directory: str, name: str, permissions: int) -> tuple[str, int]:
    """A new file beside ``name`` to write its replacement in, locked while
    it is written so that later calls tell it from a part file that a killed
    call left, which they remove."""
    # Short enough for any name's limit.
    stem = os.fsdecode(os.fsencode(name)[:128])
    taken = None
    free_in_a_row = 0
    slot = 0
    while taken is None or free_in_a_row < _PART_SLOTS:
        path = os.path.join(directory, f".{stem}.{slot}{_PART_SUFFIX}")
        slot += 1
        found = _free(path)
        # Only a name where nothing was counts toward the run: where a part
        # file was, killed or live, there may be more beyond.
        free_in_a_row = free_in_a_row + 1 if found is None else 0
        if found is False:
            continue
        if taken is None:
            descriptor = _create_locked(path, permissions)
            if descriptor is not None:
                taken = path, descriptor
                free_in_a_row = 0
    return taken


def _create_locked(path: str, permissions: int) -> int | None:
    """A new file at ``path``, locked; None if the name is taken."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    try:
        descriptor = os.open(path, flags, permissions)
    except FileExistsError:
        return None
    if fcntl is not None:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        if not os.fstat(descriptor).st_nlink:
            # Taken for a killed call's and removed before the lock was held.
            os.close(descriptor)
            return None
    return descriptor


def _free(path: str) -> bool | None:
    """Whether ``path`` is free for a new part file: None if nothing was
    there, True once a part file that nobody holds the lock of (a killed
    call's) is removed, False if one held by a live call, or a file not ours
    to judge, is there."""
    if fcntl is None:
        return False if os.path.lexists(path) else None
    try:
        part = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    except FileNotFoundError:
        return None
    except OSError:  # a link, or not ours to read
        return False
    try:
        if not stat.S_ISREG(os.fstat(part).st_mode):
            return False
        try:
            fcntl.flock(part, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False  # a live call's
        # The name may have moved on since it was opened: renamed into place
        # by the call that wrote it, then perhaps taken by a new call (whose
        # lock may not be held yet). Only the file locked here is removed.
        held = os.fstat(part)
        now = _status(path, os.lstat)
        if now is None:
            return None
        if (now.st_dev, now.st_ino) != (held.st_dev, held.st_ino):
            return False
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        except OSError:  # not ours to remove (a sticky folder)
            return False
        return True
    finally:
        os.close(part)


def _keep_attributes(descriptor: int, part: str, target: str, status: os.stat_result) -> None:
    """Gives the new file the old one's owner and group (as far as the
    caller may: as sed -i, a group or owner it may not give is left as the
    caller's), then its mode bits (which a change of owner may clear), then
    its extended attributes, ACLs among them."""
    mode = stat.S_IMODE(status.st_mode)
    if hasattr(os, "fchown"):
        try:
            os.fchown(descriptor, status.st_uid, status.st_gid)
        except PermissionError:
            try:
                os.fchown(descriptor, -1, status.st_gid)
            except PermissionError:
                pass
    if hasattr(os, "fchmod"):
        os.fchmod(descriptor, mode)
    else:  # Windows: only the read-only bit, by name
        os.chmod(part, mode)
    if not hasattr(os, "listxattr"):
        return
    try:
        names = os.listxattr(target)
    except OSError as error:
        if error.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            return
        raise
    for attribute in names:
        try:
            os.setxattr(descriptor, attribute, os.getxattr(target, attribute))
        except PermissionError:
            # Namespaces the caller may read but not write (trusted.*,
            # security.* without the privilege): left out, as cp -a leaves them.
            pass


#: A file with this much written is flushed to disk in a thread of its own.
FLUSH_IN_THREAD_FROM = CHUNK_SIZE


def _flush_to_disk(descriptor: int) -> None:
    """``os.fsync``, with Ctrl+C answered while it waits: the system call
    takes no signal, and flushing a large file can take seconds. A large
    file is flushed in a thread of its own, through a duplicate of the
    descriptor that the thread closes; stopped, the call leaves that thread
    to finish on its own, the part file already removed."""
    if os.fstat(descriptor).st_size < FLUSH_IN_THREAD_FROM:
        os.fsync(descriptor)
        return
    duplicate = os.dup(descriptor)
    failure: list[BaseException] = []

    def flush() -> None:
        try:
            os.fsync(duplicate)
        except BaseException as error:  # noqa: BLE001 - raised in the caller's thread
            failure.append(error)
        finally:
            os.close(duplicate)

    flusher = threading.Thread(target=flush, name="tagcase fsync", daemon=True)
    flusher.start()
    flusher.join()  # a signal's handler runs, and may raise, while it waits
    if failure:
        raise failure[0]


def _sync_folder(directory: str) -> None:
    """Flushes the folder to disk, so that the rename survives a crash."""
    try:
        folder = os.open(directory or ".", os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:  # Windows opens no folders
        return
    try:
        os.fsync(folder)
    except OSError as error:
        if error.errno not in (errno.EINVAL, errno.ENOTSUP):  # a folder that cannot be synced
            raise
    finally:
        os.close(folder)


def _copy_converted(reader: io.FileIO, descriptor: int) -> None:
    """Reads ``reader`` to its end, a piece at a time into one buffer,
    converted there and written to ``descriptor``."""
    converter = Converter()
    buffer = _buffer_for(reader)
    with memoryview(buffer) as view:
        while count := reader.readinto(buffer):
            converter.convert_in_place(view[:count])
            done = 0
            while done < count:
                done += os.write(descriptor, view[done:count])


def _buffer_for(file: io.FileIO) -> bytearray:
    """The buffer a file converts in: ``CHUNK_SIZE``, or what a smaller
    regular file needs (a byte more, to find its end in one read)."""
    status = os.fstat(file.fileno())
    return bytearray(min(CHUNK_SIZE, status.st_size + 1) if stat.S_ISREG(status.st_mode) else CHUNK_SIZE)


def _convert_in_place(path: StrOrBytesPath) -> None:
    """Converts the file ``path`` a piece at a time, each written back where
    it was read."""
    converter = Converter()
    with io.open(path, "r+b", buffering=0) as file:
        buffer = _buffer_for(file)
        view = memoryview(buffer)
        position = 0
        while True:
            file.seek(position)
            count = file.readinto(buffer)
            if not count:
                break
            converter.convert_in_place(view[:count])
            file.seek(position)
            done = 0
            while done < count:
                done += file.write(view[done:count])
            position += count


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
