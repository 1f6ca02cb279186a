/* The tagcase library for Python: the conversion on str, bytes and any
   object with the buffer protocol, whole, in place and in pieces, through the
   library's C interface and its kernels. The GIL is released while a large
   input converts, so that threads convert in parallel, and taken back
   between slices of a huge one, so that Ctrl+C is answered.

   The same source builds the version-specific module and, with
   Py_LIMITED_API defined (0x030B0000), the stable-ABI one, which every later
   CPython loads. The two differ only in how they read a str: the stable ABI
   hides the str's own storage, so there a str goes through its UTF-8. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <tagcase/tagcase.h>

/* Inputs this large convert without the GIL: below, taking it back costs
   more than the conversion. */
#define WITHOUT_GIL_FROM (64 * 1024)
/* A large input converts in slices of at most this many bytes, or this
   many code points of a str of 2- or 4-byte code points (which convert more
   slowly, a stretch at a time); between slices the GIL is taken back to run
   the signal handlers. A slice writes at most 1 MiB: where every page of
   fresh memory costs a fault of tens of microseconds (a virtual machine), a
   slice of 16 MiB took 70 ms alone and several times that on a busy
   machine; 1 MiB takes a few milliseconds even at a few hundred MB/s. */
#define SLICE_BYTES ((Py_ssize_t)1 << 20)
#define SLICE_CODE_POINTS ((Py_ssize_t)256 << 10)
/* A str of 2- or 4-byte code points converts through a byte buffer this
   large, one stretch at a time. */
#define STRETCH (16 * 1024)

static const char expected_input[] =
    "expected a str, bytes, or an object with the buffer protocol that is contiguous "
    "(bytearray, memoryview, array, mmap, a NumPy array)";

/* --- Memory ------------------------------------------------------------ */

/* A large result is written to memory fresh from the system, where every
   page costs a fault the first time it is written: with 4 KiB pages that
   costs more than the conversion (64 MiB: about half the time). Asking for
   huge pages (2 MiB, where the system gives them on request) for the
   result's interior, before anything writes there, makes those faults 512
   times fewer. Only advice: the memory stays the allocator's. */
#define HUGE_PAGE ((uintptr_t)2 << 20)
#define HUGE_PAGES_FROM (8 << 20)

static void prefer_huge_pages(void* memory, Py_ssize_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size >= HUGE_PAGES_FROM) {
        uintptr_t begin = ((uintptr_t)memory + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
        uintptr_t end = ((uintptr_t)memory + (uintptr_t)size) & ~(HUGE_PAGE - 1);
        if (end > begin) {
            (void)madvise((void*)begin, end - begin, MADV_HUGEPAGE);
        }
    }
#else
    (void)memory;
    (void)size;
#endif
}

/* --- Conversions ------------------------------------------------------- */

/* Code points of 2 or 4 bytes: only ASCII ones take part in the rule, so
   each stretch goes through the kernel as bytes, every code point from 0x80
   up standing as 0x80 (which the rule never changes), and the converted
   ASCII bytes are put back in place; with no output, only the state moves. */
#define CONVERT_WIDE(NAME, TYPE)                                                                             \
    static void NAME(tagcase_state* state, const TYPE* input, TYPE* output, Py_ssize_t size) {               \
        char bytes[STRETCH];                                                                                 \
        for (Py_ssize_t start = 0; start < size; start += STRETCH) {                                         \
            Py_ssize_t count = size - start < STRETCH ? size - start : STRETCH;                              \
            for (Py_ssize_t i = 0; i < count; ++i) {                                                         \
                TYPE unit = input[start + i];                                                                \
                bytes[i] = (char)(unit < 0x80 ? unit : 0x80);                                                \
            }                                                                                                \
            tagcase_convert(state, bytes, (size_t)count);                                                    \
            for (Py_ssize_t i = 0; output != NULL && i < count; ++i) {                                       \
                TYPE unit = input[start + i];                                                                \
                output[start + i] = unit < 0x80 ? (TYPE)(unsigned char)bytes[i] : unit;                      \
            }                                                                                                \
        }                                                                                                    \
    }
CONVERT_WIDE(convert_ucs2, uint16_t)
CONVERT_WIDE(convert_ucs4, uint32_t)

/* Converts `size` units of `width` bytes (1: bytes; 2 or 4: code points) from
   `input` into `output` (the same memory: in place; NULL: only the state
   moves). A large input converts without the GIL, in slices; a signal
   handler that raises between slices (Ctrl+C) stops it, with -1 returned and
   `state` left as it was: the output then holds the slices converted so far.
   Converting what was converted changes nothing, so a call in place that was
   stopped can simply be made again. */
static int convert_units(tagcase_state* state, int width, const void* input, void* output, Py_ssize_t size) {
    const Py_ssize_t slice = width == 1 ? SLICE_BYTES : SLICE_CODE_POINTS;
    tagcase_state moving = *state;
    /* Nothing to convert moves nothing (and no pointer, which may be NULL). */
    for (Py_ssize_t start = 0; start < size;) {
        const Py_ssize_t count = size - start < slice ? size - start : slice;
        const char* from = (const char*)input + start * width;
        char* to = output == NULL ? NULL : (char*)output + start * width;
        PyThreadState* thread = count >= WITHOUT_GIL_FROM ? PyEval_SaveThread() : NULL;
        if (width == 1 && to == NULL) {
            tagcase_advance(&moving, from, (size_t)count);
        } else if (width == 1) {
            tagcase_convert_copy(&moving, from, to, (size_t)count);
        } else if (width == 2) {
            convert_ucs2(&moving, (const uint16_t*)(const void*)from, (uint16_t*)(void*)to, count);
        } else {
            convert_ucs4(&moving, (const uint32_t*)(const void*)from, (uint32_t*)(void*)to, count);
        }
        if (thread != NULL) {
            PyEval_RestoreThread(thread);
        }
        start += count;
        if (start < size && PyErr_CheckSignals() < 0) {
            return -1;
        }
    }
    *state = moving;
    return 0;
}

#ifndef Py_LIMITED_API
/* The str's own code units, read in place (Latin-1 strings are their own
   bytes: code points below 256), converted into a new str of the same kind. */
static PyObject* convert_str(tagcase_state* state, PyObject* text, int convert) {
    if (PyUnicode_READY(text) < 0) {
        return NULL;
    }
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    const int width = PyUnicode_KIND(text);
    if (!convert) {
        return convert_units(state, width, PyUnicode_DATA(text), NULL, size) < 0 ? NULL : Py_NewRef(Py_None);
    }
    PyObject* result = PyUnicode_New(size, PyUnicode_MAX_CHAR_VALUE(text));
    if (result == NULL) {
        return NULL;
    }
    prefer_huge_pages(PyUnicode_DATA(result), size * width);
    if (convert_units(state, width, PyUnicode_DATA(text), PyUnicode_DATA(result), size) < 0) {
        Py_DECREF(result);
        return NULL;
    }
    return result;
}
#else
/* str.isascii, which answers from the str's header, whatever its length. */
static PyObject* str_isascii;

enum str_encoding { LATIN_1, ASCII, UTF_8 };

/* The bytes a code point takes in a str's storage: the fewest that hold
   its every code point. ASCII and Latin-1 take one; ASCII counts as less,
   since Python widens an ASCII str to take a Latin-1 one. */
enum { KIND_ASCII = 0, KIND_LATIN_1 = 1, KIND_UCS2 = 2, KIND_UCS4 = 4 };

/* Scratch memory for the converted copy that Python then reads into the new
   str. Memory fresh from the system costs a page fault per page the first
   time it is written, which for a str of a megabyte cost many times the
   conversion (and the allocator hands a buffer that large back to the
   system when it is freed): so one buffer is kept between calls, up to
   SCRATCH_KEPT_UP_TO bytes (the UCS-4 copy of 2 Mi code points). It is taken and given back with the GIL
   held: a thread converting without the GIL has it to itself, and another thread meanwhile gets memory of its
   own. */
#define SCRATCH_KEPT_UP_TO ((size_t)8 << 20)

struct scratch {
    void* memory;
    size_t size;
};

static struct scratch kept_scratch;

static struct scratch take_scratch(size_t size) {
    struct scratch taken = kept_scratch;
    if (taken.memory != NULL && taken.size >= size) {
        kept_scratch.memory = NULL;
        return taken;
    }
    taken.size = size > 0 ? size : 1;
    taken.memory = malloc(taken.size);
    if (taken.memory == NULL) {
        PyErr_NoMemory();
    } else {
        prefer_huge_pages(taken.memory, (Py_ssize_t)taken.size);
    }
    return taken;
}

static void give_back_scratch(struct scratch given) {
    if (given.size <= SCRATCH_KEPT_UP_TO && (kept_scratch.memory == NULL || kept_scratch.size < given.size)) {
        free(kept_scratch.memory);
        kept_scratch = given;
    } else {
        free(given.memory);
    }
}

/* Converts `size` bytes of a str's encoding into a new buffer, decoded as a
   str (UTF-8 with surrogatepass: a str may hold lone surrogates, which
   round-trip). */
static PyObject* convert_bytes_to_str(tagcase_state* state, const char* encoded, Py_ssize_t size,
                                      enum str_encoding encoding) {
    struct scratch scratch = take_scratch((size_t)size);
    if (scratch.memory == NULL) {
        return NULL;
    }
    const char* converted = scratch.memory;
    PyObject* result = NULL;
    if (convert_units(state, 1, encoded, scratch.memory, size) == 0) {
        result = encoding == LATIN_1 ? PyUnicode_DecodeLatin1(converted, size, NULL)
                 : encoding == ASCII ? PyUnicode_DecodeASCII(converted, size, NULL)
                                     : PyUnicode_DecodeUTF8(converted, size, "surrogatepass");
    }
    give_back_scratch(scratch);
    return result;
}

/* A str with a lone surrogate, which UTF-16 cannot carry: its code points,
   as UCS-4 in a buffer of ours: a copy out, converted in place, and a copy
   back, where wchar_t is UCS-4 (Linux, macOS); else as UTF-8, where every
   code point from 0x80 up is bytes from 0x80 up, which the rule never
   changes (surrogatepass: lone surrogates round-trip). */
#if WCHAR_MAX > 0xFFFF
#define WIDE_STR_IS_UCS4 1
static PyObject* convert_wide_str(tagcase_state* state, PyObject* text, int convert, int* kind) {
    const Py_ssize_t size = PyUnicode_GetLength(text);
    if (size < 0) {
        return NULL;
    }
    if ((size_t)size > SIZE_MAX / sizeof(wchar_t)) {
        return PyErr_NoMemory();
    }
    struct scratch scratch = take_scratch((size_t)size * sizeof(wchar_t) + sizeof(wchar_t));
    if (scratch.memory == NULL) {
        return NULL;
    }
    wchar_t* units = scratch.memory;
    PyObject* result = NULL;
    if (PyUnicode_AsUCS4(text, (Py_UCS4*)(void*)units, size + 1, 1) != NULL && PyErr_CheckSignals() == 0 &&
        convert_units(state, 4, units, convert ? units : NULL, size) == 0) {
        result = convert ? PyUnicode_FromWideChar(units, size) : Py_NewRef(Py_None);
        *kind = KIND_UCS2;
        for (Py_ssize_t i = 0; convert && i < size; ++i) {
            if ((Py_UCS4)units[i] > 0xFFFF) {
                *kind = KIND_UCS4;
                break;
            }
        }
    }
    give_back_scratch(scratch);
    return result;
}
#else
#define WIDE_STR_IS_UCS4 0
static PyObject* convert_wide_str(tagcase_state* state, PyObject* text, int convert, int* kind) {
    *kind = KIND_UCS2; /* at least */
    PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
    if (encoded == NULL) {
        return NULL;
    }
    const char* utf8 = PyBytes_AsString(encoded);
    const Py_ssize_t size = PyBytes_Size(encoded);
    PyObject* result = NULL;
    if (!convert) {
        result = convert_units(state, 1, utf8, NULL, size) < 0 ? NULL : Py_NewRef(Py_None);
    } else {
        result = convert_bytes_to_str(state, utf8, size, UTF_8);
    }
    Py_DECREF(encoded);
    return result;
}
#endif

/* A str of wider code points and no lone surrogates, as UTF-16 in the
   machine's order, which Python copies out and reads back in fast passes:
   its code units convert as the version-specific module converts a str of
   2-byte code points (every unit from 0x80 up, surrogates included, is left
   as it is). NULL with no error set: the str holds a lone surrogate, which
   UTF-16 cannot carry apart from its neighbours. */
static PyObject* convert_utf16_str(tagcase_state* state, PyObject* text, int convert, int* kind) {
    static const int machine_order = 1 - 2 * (int)(PY_LITTLE_ENDIAN);
    PyObject* encoded = PyUnicode_AsEncodedString(text, PY_LITTLE_ENDIAN ? "utf-16-le" : "utf-16-be", NULL);
    if (encoded == NULL) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
            PyErr_Clear();
        }
        return NULL;
    }
    const Py_ssize_t size = PyBytes_Size(encoded) / 2;
    /* More units than code points: surrogate pairs, code points from 0x10000. */
    *kind = size > PyUnicode_GetLength(text) ? KIND_UCS4 : KIND_UCS2;
    const uint16_t* units = (const uint16_t*)(const void*)PyBytes_AsString(encoded);
    PyObject* result = NULL;
    /* The bytes object is this call's own, seen by no one else: it is
       converted where it lies, which spares a third buffer of fresh memory
       (whose page faults would cost more than the conversion). */
    uint16_t* converted = convert ? (uint16_t*)(void*)PyBytes_AsString(encoded) : NULL;
    if (convert_units(state, 2, units, converted, size) == 0) {
        int order = machine_order;
        result = convert ? PyUnicode_DecodeUTF16((const char*)converted, size * 2, NULL, &order)
                         : Py_NewRef(Py_None);
    }
    Py_DECREF(encoded);
    return result;
}

/* The stable ABI hides a str's storage. An ASCII str's UTF-8 is the str
   itself, which Python hands over without copying. `*kind`: the bytes a
   code point that the result's storage takes (KIND_ASCII for ASCII), or
   less where that is not known, never more. */
static PyObject* convert_str_steps(tagcase_state* state, PyObject* text, int convert, int* kind) {
    PyObject* ascii = PyObject_CallFunctionObjArgs(str_isascii, text, NULL);
    if (ascii == NULL) {
        return NULL;
    }
    const int is_ascii = ascii == Py_True;
    Py_DECREF(ascii);
    if (!is_ascii) {
        /* A Latin-1 str (code points below 256) is its own Latin-1 bytes,
           which Python copies out in one pass and reads back in one. */
        PyObject* latin1 = PyUnicode_AsLatin1String(text);
        if (latin1 == NULL) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                return NULL;
            }
            PyErr_Clear();
            /* Wider code points: as UTF-16, whose copies Python makes in
               fast passes (a str of 1 Mi two-byte code points converts
               4 slices through it in 40% of the time the UCS-4 copies
               took); one with a lone surrogate as UCS-4. */
            PyObject* result = convert_utf16_str(state, text, convert, kind);
            return result != NULL || PyErr_Occurred() ? result : convert_wide_str(state, text, convert, kind);
        }
        *kind = KIND_LATIN_1;
        /* This call's own bytes object, converted where it lies (as above). */
        char* bytes = PyBytes_AsString(latin1);
        const Py_ssize_t size = PyBytes_Size(latin1);
        PyObject* result = NULL;
        if (convert_units(state, 1, bytes, convert ? bytes : NULL, size) == 0) {
            result = convert ? PyUnicode_DecodeLatin1(bytes, size, NULL) : Py_NewRef(Py_None);
        }
        Py_DECREF(latin1);
        return result;
    }
    *kind = KIND_ASCII;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == NULL) {
        return NULL;
    }
    if (!convert) {
        return convert_units(state, 1, utf8, NULL, size) < 0 ? NULL : Py_NewRef(Py_None);
    }
    return convert_bytes_to_str(state, utf8, size, ASCII);
}

/* A str longer than STR_WHOLE_UP_TO code points converts a slice of
   STR_SLICE at a time, the signal handlers run between: the copies Python
   makes, into and out of our buffers, take no break for them, and each
   costs a page fault for every 4 KiB of fresh memory it writes. Slices
   this short also run faster than the whole: the allocator reuses their
   copies' memory from slice to slice, where the copies of a whole 1 MiB
   str went to fresh memory each call (50 times slower), and those of
   slices of 1 Mi code points made a str of 128 Mi four-byte code points
   3.6 times slower. */
#define STR_SLICE ((Py_ssize_t)256 << 10)
#define STR_WHOLE_UP_TO STR_SLICE

/* Whether this Python checks every str's characters after an append (a
   debug build), which the result taking shape below would fail. */
static int str_content_checked;

/* A long str's result, built a slice at a time. Each step must stay short
   whatever the allocator does: Python grows a str by realloc, which moves
   it (a copy of all so far, 100 ms and more at a few hundred MiB) when the
   memory after it is taken. So the str is given its whole length at the
   start (a copy of its first slice, into memory that the system maps
   page by page as it is written) and keeps it between steps: each step
   cuts it back to the slices written, appends the next, which grows it in
   place into memory just given back, and gives it its whole length again.
   Its kind is the widest so far: a wider slice makes a new str of that
   kind, filled a slice at a time from the old. */
struct growing_str {
    PyObject* str;    /* NULL until the first slice */
    Py_ssize_t done;  /* code points written */
    Py_ssize_t total; /* the whole length */
    int kind;
};

/* Gives the str its whole length, or (in a debug build) leaves it as it is. */
static int hold_whole_length(struct growing_str* result) {
    if (str_content_checked || result->done == result->total) {
        return 0;
    }
    return PyUnicode_Resize(&result->str, result->total);
}

static int widen(struct growing_str* result, int kind);

/* Appends `piece` (taken over), `length` code points of `kind` (or less). */
static int append_piece(struct growing_str* result, PyObject* piece, Py_ssize_t length, int kind) {
    if (result->str == NULL) {
        result->str = piece;
        result->done = length;
        result->kind = kind;
        return hold_whole_length(result);
    }
    if (kind > result->kind && !str_content_checked && widen(result, kind) < 0) {
        Py_DECREF(piece);
        return -1;
    }
    if (!str_content_checked && PyUnicode_Resize(&result->str, result->done) < 0) {
        Py_DECREF(piece);
        return -1;
    }
    PyUnicode_Append(&result->str, piece);
    Py_DECREF(piece);
    if (result->str == NULL) {
        return -1;
    }
    result->done += length;
    result->kind = kind > result->kind ? kind : result->kind;
    return hold_whole_length(result);
}

/* Remakes the result as a str of the wider `kind`: its first slice with a
   character of that kind appended (which Python copies, widened), that
   character cut off again (the kind stays), then the rest of the old str
   appended a slice at a time, the signal handlers run between. */
static int widen(struct growing_str* result, int kind) {
    const Py_UCS4 widest = kind == KIND_LATIN_1 ? 0xFF : kind == KIND_UCS2 ? 0xFFFF : 0x10FFFF;
    const Py_ssize_t first = result->done < STR_SLICE ? result->done : STR_SLICE;
    struct growing_str wider = {NULL, first, result->total, kind};
    wider.str = PyUnicode_Substring(result->str, 0, first);
    PyObject* character = PyUnicode_FromOrdinal(widest);
    if (wider.str == NULL || character == NULL) {
        Py_XDECREF(wider.str);
        Py_XDECREF(character);
        return -1;
    }
    PyUnicode_Append(&wider.str, character);
    Py_DECREF(character);
    if (wider.str == NULL || PyUnicode_Resize(&wider.str, first) < 0 || hold_whole_length(&wider) < 0) {
        Py_XDECREF(wider.str);
        return -1;
    }
    for (Py_ssize_t start = first; start < result->done; start += STR_SLICE) {
        const Py_ssize_t count = result->done - start < STR_SLICE ? result->done - start : STR_SLICE;
        PyObject* piece =
            PyErr_CheckSignals() < 0 ? NULL : PyUnicode_Substring(result->str, start, start + count);
        if (piece == NULL || append_piece(&wider, piece, count, KIND_ASCII) < 0) {
            Py_XDECREF(wider.str);
            return -1;
        }
    }
    Py_DECREF(result->str);
    result->str = wider.str;
    result->kind = kind;
    return 0;
}

/* Converts a long str a slice at a time, into a result grown slice by
   slice. */
static PyObject* convert_str_in_slices(tagcase_state* state, PyObject* text, int convert, Py_ssize_t length) {
    PyObject* ascii = PyObject_CallFunctionObjArgs(str_isascii, text, NULL);
    if (ascii == NULL) {
        return NULL;
    }
    const int is_ascii = ascii == Py_True;
    Py_DECREF(ascii);
    /* An ASCII str is read where it lies: its UTF-8 is the str itself. */
    Py_ssize_t size = 0;
    const char* utf8 = is_ascii ? PyUnicode_AsUTF8AndSize(text, &size) : NULL;
    if (is_ascii && (utf8 == NULL || size != length)) {
        return utf8 == NULL ? NULL : PyErr_Format(PyExc_SystemError, "an ASCII str of %zd bytes", size);
    }
    /* An ASCII slice is a byte a code point: a slice of bytes. */
    const Py_ssize_t slice = is_ascii ? SLICE_BYTES : STR_SLICE;
    struct growing_str result = {NULL, 0, length, KIND_ASCII};
    for (Py_ssize_t start = 0; start < length; start += slice) {
        const Py_ssize_t count = length - start < slice ? length - start : slice;
        PyObject* converted = NULL;
        int kind = KIND_ASCII;
        if (is_ascii && !convert) {
            converted = convert_units(state, 1, utf8 + start, NULL, count) < 0 ? NULL : Py_NewRef(Py_None);
        } else if (is_ascii) {
            converted = convert_bytes_to_str(state, utf8 + start, count, ASCII);
        } else {
            PyObject* slice = PyUnicode_Substring(text, start, start + count);
            if (slice == NULL) {
                goto failed;
            }
            converted = convert_str_steps(state, slice, convert, &kind);
            Py_DECREF(slice);
        }
        if (converted == NULL) {
            goto failed;
        }
        if (!convert) {
            Py_DECREF(converted);
        } else if (append_piece(&result, converted, count, kind) < 0) {
            goto failed;
        }
        if (PyErr_CheckSignals() < 0) {
            goto failed;
        }
    }
    return convert ? result.str : Py_NewRef(Py_None);
failed:
    Py_XDECREF(result.str);
    return NULL;
}

/* A signal that came during the last copy is answered after it; a call
   stopped by one leaves the state as it was. */
static PyObject* convert_str(tagcase_state* state, PyObject* text, int convert) {
    const tagcase_state before = *state;
    const Py_ssize_t length = PyUnicode_GetLength(text);
    if (length < 0) {
        return NULL;
    }
    int kind = KIND_ASCII;
    PyObject* result = length > STR_WHOLE_UP_TO ? convert_str_in_slices(state, text, convert, length)
                                                : convert_str_steps(state, text, convert, &kind);
    if (result != NULL && PyErr_CheckSignals() < 0) {
        Py_CLEAR(result);
    }
    if (result == NULL) {
        *state = before;
    }
    return result;
}
#endif

/* Asks for the buffer of `data` (contiguous in either order: the conversion
   runs over its bytes as they lie in memory). What has no buffer, or not a
   contiguous or writable one, is a TypeError naming what is expected; a
   buffer that is gone (a released memoryview, a closed mmap) keeps the
   ValueError its type raises. */
static int get_buffer(PyObject* data, Py_buffer* view, int writable) {
    if (!PyUnicode_Check(data) &&
        PyObject_GetBuffer(data, view, PyBUF_ANY_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)) == 0) {
        return 0;
    }
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_ValueError)) {
        /* NumPy says ValueError for a buffer that is only not contiguous or
           read-only: a buffer is gone when even a request for any is refused. */
        PyErr_Clear();
        Py_buffer any;
        if (PyObject_GetBuffer(data, &any, PyBUF_FULL_RO) != 0) {
            return -1;
        }
        PyBuffer_Release(&any);
    }
    const int has_buffer = !PyUnicode_Check(data) && PyObject_CheckBuffer(data);
    PyErr_Clear();
    PyObject* type = (PyObject*)Py_TYPE(data);
    PyObject* name = PyObject_GetAttrString(type, "__name__");
    if (name == NULL) {
        return -1;
    }
    if (!writable) {
        PyErr_Format(PyExc_TypeError, "%s, not %U", expected_input, name);
    } else if (has_buffer) {
        PyErr_Format(PyExc_TypeError,
                     "convert_in_place() needs a writable contiguous buffer, and this %U is read-only or not "
                     "contiguous: use convert() for a converted copy",
                     name);
    } else {
        PyErr_Format(
            PyExc_TypeError,
            "convert_in_place() expects a writable contiguous buffer (bytearray, memoryview, mmap, a "
            "NumPy array), not %U",
            name);
    }
    Py_DECREF(name);
    return -1;
}

/* Any input: str gives str, anything else with the buffer protocol bytes. */
static PyObject* convert_any(tagcase_state* state, PyObject* data) {
    if (PyUnicode_Check(data)) {
        return convert_str(state, data, 1);
    }
    Py_buffer view;
    if (get_buffer(data, &view, 0) < 0) {
        return NULL;
    }
    PyObject* result = PyBytes_FromStringAndSize(NULL, view.len);
    if (result != NULL) {
        char* output = PyBytes_AsString(result);
        prefer_huge_pages(output, view.len);
        if (convert_units(state, 1, view.buf, output, view.len) < 0) {
            Py_CLEAR(result);
        }
    }
    PyBuffer_Release(&view);
    return result;
}

/* Moves the state over any input as converting it would; writes nothing. */
static PyObject* advance_any(tagcase_state* state, PyObject* data) {
    if (PyUnicode_Check(data)) {
        return convert_str(state, data, 0);
    }
    Py_buffer view;
    if (get_buffer(data, &view, 0) < 0) {
        return NULL;
    }
    const int stopped = convert_units(state, 1, view.buf, NULL, view.len);
    PyBuffer_Release(&view);
    return stopped < 0 ? NULL : Py_NewRef(Py_None);
}

static PyObject* convert_in_place(tagcase_state* state, PyObject* data) {
    Py_buffer view;
    if (get_buffer(data, &view, 1) < 0) {
        return NULL;
    }
    const int stopped = convert_units(state, 1, view.buf, view.buf, view.len);
    PyBuffer_Release(&view);
    return stopped < 0 ? NULL : Py_NewRef(Py_None);
}

/* --- Converter --------------------------------------------------------- */

typedef struct {
    PyObject_HEAD tagcase_state state;
} Converter;

/* The Converter type, made when the module is, and the function that
   restores a pickled or copied instance of a subclass. */
static PyObject* converter_type;
static PyObject* restore_function;

static Converter* as_converter(PyObject* self) {
    return (Converter*)(void*)self;
}

static int converter_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {"in_tag", "in_quote", NULL};
    int in_tag = 0;
    int in_quote = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pp:Converter", keywords, &in_tag, &in_quote)) {
        return -1;
    }
    as_converter(self)->state.in_tag = (unsigned char)in_tag;
    as_converter(self)->state.in_quote = (unsigned char)in_quote;
    return 0;
}

static void converter_dealloc(PyObject* self) {
    /* A heap type: each instance holds a reference to its type (for a
       subclass, the subclass), given back here. */
    PyTypeObject* type = Py_TYPE(self);
    freefunc free_memory = (freefunc)PyType_GetSlot(type, Py_tp_free);
    free_memory(self);
    Py_DECREF(type);
}

static PyObject* converter_convert(PyObject* self, PyObject* data) {
    return convert_any(&as_converter(self)->state, data);
}

static PyObject* converter_convert_in_place(PyObject* self, PyObject* data) {
    return convert_in_place(&as_converter(self)->state, data);
}

static PyObject* converter_advance(PyObject* self, PyObject* data) {
    return advance_any(&as_converter(self)->state, data);
}

static PyObject* converter_reset(PyObject* self, PyObject* Py_UNUSED(ignored)) {
    tagcase_reset(&as_converter(self)->state);
    Py_RETURN_NONE;
}

/* Pickled, and so copied (the copy module goes through pickling's protocol),
   as the call that makes the same converter; an instance of a subclass as
   one made by its __new__, its flags set, and its __getstate__ (by default
   its attributes and slots), which pickling and copying then restore as
   they do any object's. */
static PyObject* converter_reduce(PyObject* self, PyObject* Py_UNUSED(ignored)) {
    const tagcase_state state = as_converter(self)->state;
    PyObject* type = (PyObject*)Py_TYPE(self);
    if (type == converter_type) {
        return Py_BuildValue("O(NN)", type, PyBool_FromLong(state.in_tag), PyBool_FromLong(state.in_quote));
    }
    PyObject* attributes = PyObject_CallMethod(self, "__getstate__", NULL);
    if (attributes == NULL) {
        return NULL;
    }
    return Py_BuildValue("O(ONN)N", restore_function, type, PyBool_FromLong(state.in_tag),
                         PyBool_FromLong(state.in_quote), attributes);
}

static PyObject* converter_repr(PyObject* self) {
    const tagcase_state state = as_converter(self)->state;
    return PyUnicode_FromFormat("tagcase.Converter(in_tag=%s, in_quote=%s)", state.in_tag ? "True" : "False",
                                state.in_quote ? "True" : "False");
}

static PyObject* converter_in_tag(PyObject* self, void* Py_UNUSED(closure)) {
    return PyBool_FromLong(as_converter(self)->state.in_tag);
}

static PyObject* converter_in_quote(PyObject* self, void* Py_UNUSED(closure)) {
    return PyBool_FromLong(as_converter(self)->state.in_quote);
}

static PyMethodDef converter_methods[] = {
    {"convert", converter_convert, METH_O,
     "convert($self, data, /)\n--\n\nConverts the next piece of a document: a str gives a str, anything else "
     "with the buffer protocol gives bytes. Pieces may be split anywhere, also inside a UTF-8 character."},
    {"convert_in_place", converter_convert_in_place, METH_O,
     "convert_in_place($self, buffer, /)\n--\n\nConverts the next piece of a document in a writable "
     "contiguous buffer (bytearray, memoryview, mmap, a NumPy array) in place. Stopped by Ctrl+C, it leaves "
     "the buffer converted up to some point and the converter as it was: call it again on the same buffer "
     "to finish (converting converted text changes nothing)."},
    {"advance", converter_advance, METH_O,
     "advance($self, data, /)\n--\n\nMoves the flags over the next piece as converting it would, and "
     "converts nothing: where a document split into ranges stands at each range's start, so that each "
     "range converts apart (in another thread, process or machine) exactly as in the whole. The flags "
     "compose: after a range, in_tag is set by its last '<' or '>' (or is in_tag before, if it has "
     "neither), and in_quote is in_quote before, flipped by the range's quotes inside tags, which "
     "depend only on in_tag at its start. So the ranges can be advanced in parallel from "
     "(False, False) and (True, False), and their effects scanned in order (see "
     "tagcase.range_states)."},
    {"reset", converter_reset, METH_NOARGS,
     "reset($self, /)\n--\n\nBack to the start of a document, outside tags and quotes."},
    {"__reduce__", converter_reduce, METH_NOARGS,
     "__reduce__($self, /)\n--\n\nFor pickling and copying: how to make the same converter."},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef converter_properties[] = {
    {"in_tag", converter_in_tag, NULL, "True after a '<' and up to the next '>'.", NULL},
    {"in_quote", converter_in_quote, NULL,
     "True inside a double-quoted value, which the end of a tag leaves open.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyType_Slot converter_slots[] = {
    {Py_tp_doc, (void*)"Converter(in_tag=False, in_quote=False)\n--\n\n"
                       "Converts a document handed over in pieces, split anywhere: the two flags carry from "
                       "one piece to the next, so the pieces come out as the whole would. A converter can "
                       "be copied and pickled (a subclass's instance with its attributes), to resume a "
                       "document later or in another process. One converter belongs to one thread at a "
                       "time; separate converters convert in parallel."},
    {Py_tp_new, (void*)PyType_GenericNew},
    {Py_tp_init, (void*)converter_init},
    {Py_tp_dealloc, (void*)converter_dealloc},
    {Py_tp_repr, (void*)converter_repr},
    {Py_tp_methods, converter_methods},
    {Py_tp_getset, converter_properties},
    {0, NULL},
};

#ifndef Py_TPFLAGS_IMMUTABLETYPE
#define Py_TPFLAGS_IMMUTABLETYPE 0
#endif

static PyType_Spec converter_spec = {
    .name = "tagcase.Converter",
    .basicsize = sizeof(Converter),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    .slots = converter_slots,
};

/* --- The module -------------------------------------------------------- */

static PyObject* module_convert(PyObject* Py_UNUSED(module), PyObject* data) {
    tagcase_state state = TAGCASE_STATE_INIT;
    return convert_any(&state, data);
}

static PyObject* module_convert_in_place(PyObject* Py_UNUSED(module), PyObject* data) {
    tagcase_state state = TAGCASE_STATE_INIT;
    return convert_in_place(&state, data);
}

/* The next pieces of a converter's document, converted into one bytes
   object: a whole file read a piece at a time becomes one result with no
   join after (a copy of it all, which Ctrl+C would wait for). The converter
   moves only if all of it converts. */
static PyObject* module_convert_joined(PyObject* Py_UNUSED(module), PyObject* args) {
    PyObject* converter = NULL;
    PyObject* pieces = NULL;
    if (!PyArg_ParseTuple(args, "OO:_convert_joined", &converter, &pieces)) {
        return NULL;
    }
    if (!PyObject_TypeCheck(converter, (PyTypeObject*)converter_type) || !PyList_Check(pieces)) {
        return PyErr_Format(PyExc_TypeError, "_convert_joined() expects a Converter and a list");
    }
    const Py_ssize_t count = PyList_Size(pieces);
    Py_ssize_t total = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_buffer view;
        if (get_buffer(PyList_GetItem(pieces, i), &view, 0) < 0) {
            return NULL;
        }
        total += view.len;
        PyBuffer_Release(&view);
    }
    PyObject* result = PyBytes_FromStringAndSize(NULL, total);
    if (result == NULL) {
        return NULL;
    }
    char* output = PyBytes_AsString(result);
    prefer_huge_pages(output, total);
    tagcase_state state = as_converter(converter)->state;
    Py_ssize_t done = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_buffer view;
        /* The list is ours alone, but a piece's length is taken again. */
        if (get_buffer(PyList_GetItem(pieces, i), &view, 0) < 0) {
            Py_DECREF(result);
            return NULL;
        }
        const int fits = view.len <= total - done && (i + 1 < count || view.len == total - done);
        const int stopped = fits ? convert_units(&state, 1, view.buf, output + done, view.len) : 0;
        done += view.len;
        PyBuffer_Release(&view);
        /* Between pieces too: a piece of one slice has no check inside. */
        if (!fits || stopped < 0 || (i + 1 < count && PyErr_CheckSignals() < 0)) {
            if (!fits) {
                PyErr_SetString(PyExc_ValueError, "_convert_joined(): a piece changed its length");
            }
            Py_DECREF(result);
            return NULL;
        }
    }
    as_converter(converter)->state = state;
    return result;
}

/* An instance of a subclass of Converter, pickled or copied: made by the
   subclass's __new__ (not its __init__, which may want other arguments),
   with the flags it had. */
static PyObject* module_restore_converter(PyObject* Py_UNUSED(module), PyObject* args) {
    PyObject* type = NULL;
    int in_tag = 0;
    int in_quote = 0;
    if (!PyArg_ParseTuple(args, "Opp:_restore_converter", &type, &in_tag, &in_quote)) {
        return NULL;
    }
    if (!PyType_Check(type) || !PyType_IsSubtype((PyTypeObject*)type, (PyTypeObject*)converter_type)) {
        return PyErr_Format(PyExc_TypeError, "_restore_converter() expects a subclass of tagcase.Converter");
    }
    PyObject* converter = PyObject_CallMethod(type, "__new__", "O", type);
    if (converter == NULL) {
        return NULL;
    }
    if (!PyObject_TypeCheck(converter, (PyTypeObject*)converter_type)) {
        Py_DECREF(converter);
        return PyErr_Format(PyExc_TypeError, "__new__ of a subclass of tagcase.Converter gave no Converter");
    }
    as_converter(converter)->state.in_tag = (unsigned char)in_tag;
    as_converter(converter)->state.in_quote = (unsigned char)in_quote;
    return converter;
}

static PyMethodDef module_methods[] = {
    {"convert", module_convert, METH_O,
     "convert($module, data, /)\n--\n\nConverts a whole document: a str gives a str (converted by code "
     "points), bytes and any other object with the buffer protocol give bytes. The input is left as it is."},
    {"convert_in_place", module_convert_in_place, METH_O,
     "convert_in_place($module, buffer, /)\n--\n\nConverts a whole document in a writable contiguous buffer "
     "(bytearray, memoryview, mmap of a file opened for writing, a NumPy array) in place. A read-only buffer "
     "is refused with a TypeError and left as it is. Stopped by Ctrl+C, it leaves the buffer converted up to "
     "some point: call it again to finish (converting converted text changes nothing)."},
    {"_convert_joined", module_convert_joined, METH_VARARGS,
     "_convert_joined($module, converter, pieces, /)\n--\n\nConverts the next pieces of a converter's "
     "document (a list of buffers) into one bytes object, Ctrl+C answered between slices."},
    {"_restore_converter", module_restore_converter, METH_VARARGS,
     "_restore_converter($module, cls, in_tag, in_quote, /)\n--\n\nRestores a pickled or copied instance "
     "of a subclass of Converter."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    .m_name = "tagcase._tagcase",
    .m_doc = "The tagcase library's conversion, for the tagcase package.",
    .m_size = -1,
    .m_methods = module_methods,
};

/* The package's version, as Python spells it: the build that makes the wheel
   sets it (a snapshot's differs from the library's); elsewhere the library's. */
#ifndef TAGCASE_PYTHON_VERSION
#define TAGCASE_PYTHON_VERSION TAGCASE_VERSION_STRING
#endif

PyMODINIT_FUNC PyInit__tagcase(void) {
    PyObject* module = PyModule_Create(&module_definition);
    if (module == NULL) {
        return NULL;
    }
#ifdef Py_LIMITED_API
    /* Only a debug build has sys.gettotalrefcount. */
    str_content_checked = PySys_GetObject("gettotalrefcount") != NULL;
    if (str_isascii == NULL) {
        str_isascii = PyObject_GetAttrString((PyObject*)&PyUnicode_Type, "isascii");
        if (str_isascii == NULL) {
            Py_DECREF(module);
            return NULL;
        }
    }
#endif
    /* Made once: the module is made once per process (m_size -1). */
    if (converter_type == NULL) {
        converter_type = PyType_FromSpec(&converter_spec);
        restore_function = PyObject_GetAttrString(module, "_restore_converter");
        if (converter_type == NULL || restore_function == NULL) {
            Py_CLEAR(converter_type);
            Py_CLEAR(restore_function);
            Py_DECREF(module);
            return NULL;
        }
    }
    Py_INCREF(converter_type);
    if (PyModule_AddObject(module, "Converter", converter_type) < 0) {
        Py_DECREF(converter_type);
        Py_DECREF(module);
        return NULL;
    }
    if (PyModule_AddStringConstant(module, "kernel", tagcase_kernel_name()) < 0 ||
        PyModule_AddStringConstant(module, "library_version", tagcase_version()) < 0 ||
        PyModule_AddStringConstant(module, "package_version", TAGCASE_PYTHON_VERSION) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
