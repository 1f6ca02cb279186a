"""Text mode: which encodings convert as bytes, the text over a converting
stream, and the text that converts by code points over the bytes as they
are."""

from __future__ import annotations

import codecs
import io
import re
from typing import IO, TYPE_CHECKING, cast

from ._file_objects import _OneRead, _OverFileObject, _read_to_end
from ._tagcase import Converter

if TYPE_CHECKING:
    from _typeshed import ReadableBuffer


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
