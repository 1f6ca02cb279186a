"""Reading a converted stream: :class:`ConvertingReader`, an
:class:`io.BufferedReader` over a raw stream that converts each read of the
file object in place and, over a seekable one, seeks by the document's state
kept at checkpoints."""

from __future__ import annotations

import errno
import io
from typing import IO, TYPE_CHECKING, Any, cast

import tagcase  # the sizes, read at each call: a change to them is seen

from ._file_objects import _checked_count, _OneRead, _OverFileObject, _read_to_end
from ._tagcase import Converter, _convert_joined

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer, WriteableBuffer


def _seekable_offset(fileobj: Any) -> int | None:
    """Where a seekable file object stands, or None if it cannot seek."""
    try:
        offset = fileobj.tell() if fileobj.seekable() else None
    except (AttributeError, OSError, ValueError):
        return None
    # One that says it stands before the start cannot be sought in.
    return offset if isinstance(offset, int) and offset >= 0 else None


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
        #: The state at each multiple of tagcase.CHECKPOINT_SPACING passed so far.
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
                    if self._start is not None and start + count >= len(self._checkpoints) * tagcase.CHECKPOINT_SPACING:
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
        ``before``, keeping the state at each multiple of
        tagcase.CHECKPOINT_SPACING among them not kept yet (converted or not,
        they move it alike)."""
        start = self._position
        with memoryview(octets) as view, view.cast("B") as data:
            end = start + len(data)
            self._position = end
            mark = len(self._checkpoints) * tagcase.CHECKPOINT_SPACING
            if self._start is None or not start <= mark <= end:
                return
            replay, at = Converter(*before), start
            while mark <= end:
                replay.advance(data[at - start : mark - start])
                self._checkpoints.append((replay.in_tag, replay.in_quote))
                at, mark = mark, mark + tagcase.CHECKPOINT_SPACING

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
        index = min(target // tagcase.CHECKPOINT_SPACING, len(self._checkpoints) - 1)
        if not index * tagcase.CHECKPOINT_SPACING <= self._position <= target:
            self.fileobj.seek(self._start + index * tagcase.CHECKPOINT_SPACING)
            self._position = index * tagcase.CHECKPOINT_SPACING
            self._converter = Converter(*self._checkpoints[index])
        if self._position < target:
            buffer = bytearray(min(tagcase.CHUNK_SIZE, target - self._position))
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

    def __init__(
        self, fileobj: IO[bytes], *, close_fileobj: bool = False, buffer_size: int = tagcase.BUFFER_SIZE
    ) -> None:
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
