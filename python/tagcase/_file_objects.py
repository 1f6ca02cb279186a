"""Reading from, and standing over, a file object that a stream was handed
or opened: one read at a time through whichever read method it has, a read
to its end, and the name, descriptor and unclosed-file warning that the
streams take from it."""

from __future__ import annotations

import io
import operator
import os
import stat
import warnings
from typing import IO, Any

import tagcase  # the sizes, read at each call: a change to them is seen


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


def _read_to_end(fileobj: IO[bytes], one_read: _OneRead, pieces: list[bytes]) -> bool:
    """Reads the rest of ``fileobj`` into ``pieces`` until it gives no more,
    as :meth:`io.RawIOBase.readall` reads: a file object's ``read()`` may
    give only a piece (a chunk, a byte), which is not its end. A regular
    file is read ``tagcase.READ_SLICE`` at a time; any other source is first
    asked for everything, then a buffer at a time. False: no data yet from a
    non-blocking source, and none before (what came before is kept, as io
    keeps it). The pieces are the caller's also when a read fails or is
    stopped."""
    read = getattr(fileobj, "read", None)
    kind = _descriptor_kind(fileobj)
    if read is not None and kind == "regular":
        while piece := read(tagcase.READ_SLICE):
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
    buffer = bytearray(tagcase.BUFFER_SIZE)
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
