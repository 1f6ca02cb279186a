"""Writing a converted stream: :class:`ConvertingWriter`."""

from __future__ import annotations

import errno
import io
import threading
from typing import IO, TYPE_CHECKING

import tagcase  # the sizes, read at each call: a change to them is seen

from ._file_objects import _OverFileObject
from ._tagcase import Converter

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer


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
            if len(self._buffer) < min(size, tagcase.CHUNK_SIZE):
                self._buffer = bytearray(min(max(size, 1 << 16), tagcase.CHUNK_SIZE))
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
