"""CPython's own tests of io.BufferedReader and io.TextIOWrapper (Debian:
libpython3.11-testsuite), run against the reading streams: a converting
reader stands where they put a BufferedReader over their raw stream, a
TextIOWrapper reads through one, and text is read by code points as it is
in UTF-16 and the like. Their data is text without tags, which converts to
itself, so their expectations hold as they stand.

Each test that cannot pass here is listed below with its reason, and is
expected to fail: one that starts passing shows up as an unexpected success."""

import functools
import io
import unittest

import pytest

import tagcase

try:
    from test import test_io as tests
except ImportError:
    pytest.fail("CPython's test suite is needed (Debian: libpython3.11-testsuite)", pytrace=False)

# Their load_tests gives each test class its io module and mock streams.
tests.load_tests(unittest.TestLoader(), None, None)

COUNTING = (
    "tell() counts the bytes read since the start, as gzip's does, also over a source that cannot seek "
    "or says it stands before its start"
)
CALLERS_FILE = (
    "close: the source is closed but never flushed (a reader has nothing to flush), "
    "and the stream counts as closed even when the source's close fails"
)
READING_ONLY = "a converting stream reads or writes, never both: a readable BytesIO is read"

BUFFERED_READER_FAILURES = {
    "test_bad_readinto_type": "the source is read by readinto1, which the test leaves as it is (only readinto is bad)",
    "test_bad_readinto_value": "the source is read by readinto1, which the test leaves as it is (only readinto is bad)",
    "test_buffering": "the test counts read() calls; the source is read by readinto1, readinto or read1 where it has them",
    "test_close_error_on_close": CALLERS_FILE,
    "test_flush_error_on_close": CALLERS_FILE,
    "test_nonnormalized_close_error_on_close": CALLERS_FILE,
    "test_detach": "detach() gives the converting raw stream under the reader, not the source",
    "test_misbehaved_io": COUNTING,
    "test_unseekable": COUNTING,
    "test_threads": "its data holds every byte value, so < and a-z convert and the counts change",
}

TEXT_FAILURES = {
    "test_close_error_on_close": CALLERS_FILE,
    "test_nonnormalized_close_error_on_close": CALLERS_FILE,
    "test_constructor": "__init__ again makes a second reader; the first, collected, closes the source it owned",
    "test_detach": "detach() gives the converting reader, not the source",
    "test_issue25862": READING_ONLY,
    "test_issue22849": "the source there has no read method, which a reader needs",
    "test_read_byteslike": "the source's readinto1 (BytesIO's, through its overridden read1) refuses the memoryviews "
    "that read1 gives",
    "test_repr": "io's TextIOWrapper names itself _io.TextIOWrapper in the repr of a subclass too",
    "test_unreadable": "a source's readable() is not asked: a file object without one is read as any other",
    **dict.fromkeys(
        [
            "test_bufio_write_through",
            "test_destructor",
            "test_encoded_writes",
            "test_encoding_errors_writing",
            "test_garbage_collection",
            "test_internal_buffer_size",
            "test_line_buffering",
            "test_newlines_output",
            "test_rawio_write_through",
            "test_reconfigure_defaults",
            "test_reconfigure_line_buffering",
            "test_reconfigure_newline",
            "test_reconfigure_write",
            "test_reconfigure_write_fromascii",
            "test_reconfigure_write_non_seekable",
            "test_reconfigure_write_through",
            "test_writelines",
            "test_writelines_userlist",
        ],
        READING_ONLY,
    ),
}


CODE_POINT_SEEKING = (
    "text converted by code points (UTF-16 and the like) does not seek or tell, and TextIOWrapper asks a "
    "decoder for its state only on a stream that does"
)
CODE_POINT_FAILURES = {
    **TEXT_FAILURES,
    **dict.fromkeys(
        ["test_illegal_decoder", "test_issue1395_5", "test_issue2282", "test_newlines_input", "test_readlines"],
        CODE_POINT_SEEKING,
    ),
    "test_detach": "detach() gives the stream of unconverted bytes under the text, not the source",
    "test_override_destructor": "the adapter below sets line_buffering by reconfigure(), which flushes once",
}


def expecting_failures(cls, failures):
    for name, reason in failures.items():
        assert reason and callable(getattr(cls, name)), name
        setattr(cls, name, unittest.expectedFailure(own_copy(getattr(cls, name))))
    return cls


def own_copy(test):
    """The test as a function of its own: expectedFailure marks the function
    it is given, which the other classes share."""

    @functools.wraps(test)
    def run(self):
        return test(self)

    return run


class ConvertingBufferedReader(tagcase.ConvertingReader):
    """io.BufferedReader's arguments; it owns its source, as io's does."""

    def __init__(self, raw, buffer_size=io.DEFAULT_BUFFER_SIZE):
        super().__init__(raw, close_fileobj=True, buffer_size=buffer_size)


class TextIOWrapper(io.TextIOWrapper):
    """Text read through a converting reader over the buffer it is given."""

    def __init__(self, buffer, encoding=None, errors=None, newline=None, line_buffering=False, write_through=False):
        reader = tagcase.ConvertingReader(buffer, close_fileobj=True)
        super().__init__(reader, encoding, errors, newline, line_buffering, write_through)


class CodePointTextIOWrapper(tagcase._text._CodePointText):
    """Text read by code points, as tagcase.open reads text in UTF-16 and the
    like, over the buffer it is given."""

    def __init__(self, buffer, encoding=None, errors=None, newline=None, line_buffering=False, write_through=False):
        super().__init__(tagcase._text._Unconverted(buffer, True, True), encoding, errors, newline)
        self.reconfigure(line_buffering=line_buffering, write_through=write_through)


TestBufferedReader = expecting_failures(type("TestBufferedReader", (tests.CBufferedReaderTest,),
                                             {"tp": ConvertingBufferedReader}), BUFFERED_READER_FAILURES)
TestTextIOWrapper = expecting_failures(type("TestTextIOWrapper", (tests.CTextIOWrapperTest,),
                                            {"TextIOWrapper": TextIOWrapper}), TEXT_FAILURES)
TestCodePointTextIOWrapper = expecting_failures(
    type("TestCodePointTextIOWrapper", (tests.CTextIOWrapperTest,), {"TextIOWrapper": CodePointTextIOWrapper}),
    CODE_POINT_FAILURES,
)
