"""Python loading the shared library with ctypes and calling its C interface:
converts a document whole and split at every position, in place and into
another buffer, and compares each result with the expected one.
Usage: consumer.py LIBRARY DOCUMENT EXPECTED"""
import ctypes
import sys


class State(ctypes.Structure):
    # Plain bytes, as most FFIs declare them; any non-zero value is set.
    _fields_ = [("in_tag", ctypes.c_uint8), ("in_quote", ctypes.c_uint8)]


def main(library_path, document_path, expected_path):
    library = ctypes.CDLL(library_path)
    library.tagcase_convert.argtypes = [ctypes.POINTER(State), ctypes.c_void_p, ctypes.c_size_t]
    library.tagcase_convert.restype = None
    library.tagcase_convert_copy.argtypes = [ctypes.POINTER(State), ctypes.c_void_p, ctypes.c_void_p,
                                             ctypes.c_size_t]
    library.tagcase_convert_copy.restype = None
    library.tagcase_version.restype = ctypes.c_char_p
    library.tagcase_kernel_name.restype = ctypes.c_char_p

    document = open(document_path, "rb").read()
    expected = open(expected_path, "rb").read()
    source = ctypes.create_string_buffer(document, len(document))
    address = ctypes.addressof(source)
    failures = 0
    for cut in range(len(document) + 1):
        in_place = ctypes.create_string_buffer(document, len(document))
        state = State()
        library.tagcase_convert(ctypes.byref(state), ctypes.addressof(in_place), cut)
        library.tagcase_convert(ctypes.byref(state), ctypes.addressof(in_place) + cut, len(document) - cut)
        copied = ctypes.create_string_buffer(len(document))
        state = State()
        library.tagcase_convert_copy(ctypes.byref(state), address, ctypes.addressof(copied), cut)
        library.tagcase_convert_copy(ctypes.byref(state), address + cut, ctypes.addressof(copied) + cut,
                                     len(document) - cut)
        for form, result in (("in place", in_place.raw), ("between buffers", copied.raw)):
            if result != expected:
                print(f"consumer.py: wrong result {form}, cut at {cut}", file=sys.stderr)
                failures += 1
    if source.raw != document:
        print("consumer.py: the input buffer changed", file=sys.stderr)
        failures += 1
    # A flag of 2 is set, as a marshaller may leave it; the library stores 1.
    text = ctypes.create_string_buffer(b"abcd<efgh" * 8, 72)
    state = State(in_tag=2, in_quote=0)
    library.tagcase_convert(ctypes.byref(state), ctypes.addressof(text), 72)
    if text.raw != b"ABCD<EFGH" * 8 or (state.in_tag, state.in_quote) != (1, 0):
        print(f"consumer.py: from in_tag 2: {text.raw!r}, state {state.in_tag, state.in_quote}", file=sys.stderr)
        failures += 1
    version = library.tagcase_version().decode()
    kernel = library.tagcase_kernel_name().decode()
    print(f"Python consumer: tagcase {version}, kernel {kernel}, {failures} failures")
    return 0 if failures == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
