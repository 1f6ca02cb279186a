/* The tagcase library for Python: the conversion on str, bytes and any
   object with the buffer protocol, whole, in place and in pieces, through the
   library's C interface and its kernels. The GIL is released while a large
   input converts, so that threads convert in parallel. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stdint.h>
#include <string.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <tagcase/tagcase.h>

/* Inputs this large convert without the GIL: below, taking it back costs
   more than the conversion. */
#define WITHOUT_GIL_FROM (64 * 1024)
/* A str of 2- or 4-byte code points converts through a byte buffer this
   large, one stretch at a time. */
#define STRETCH (16 * 1024)

static const char expected_input[] =
    "expected a str, bytes, or an object with the buffer protocol that is contiguous "
    "(bytearray, memoryview, array, mmap, a NumPy array)";

/* --- Conversions ------------------------------------------------------- */

/* Lets other threads run Python code while an input of `size` converts
   (NULL: it is too small to be worth it); take_gil_back ends that. */
static PyThreadState* release_gil_for(Py_ssize_t size) {
    return size >= WITHOUT_GIL_FROM ? PyEval_SaveThread() : NULL;
}

static void take_gil_back(PyThreadState* thread) {
    if (thread != NULL) {
        PyEval_RestoreThread(thread);
    }
}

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

static void convert_copy(tagcase_state* state, const char* input, char* output, Py_ssize_t size) {
    PyThreadState* thread = release_gil_for(size);
    tagcase_convert_copy(state, input, output, (size_t)size);
    take_gil_back(thread);
}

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
CONVERT_WIDE(convert_ucs2, Py_UCS2)
CONVERT_WIDE(convert_ucs4, Py_UCS4)

static PyObject* convert_str(tagcase_state* state, PyObject* text) {
    if (PyUnicode_READY(text) < 0) {
        return NULL;
    }
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    PyObject* result = PyUnicode_New(size, PyUnicode_MAX_CHAR_VALUE(text));
    if (result == NULL) {
        return NULL;
    }
    const void* input = PyUnicode_DATA(text);
    void* output = PyUnicode_DATA(result);
    prefer_huge_pages(output, size * kind);
    /* Latin-1 strings are their own bytes: code points below 256. */
    PyThreadState* thread = release_gil_for(size);
    if (kind == PyUnicode_1BYTE_KIND) {
        tagcase_convert_copy(state, input, output, (size_t)size);
    } else if (kind == PyUnicode_2BYTE_KIND) {
        convert_ucs2(state, input, output, size);
    } else {
        convert_ucs4(state, input, output, size);
    }
    take_gil_back(thread);
    return result;
}

/* Any input: str gives str, anything else with the buffer protocol bytes. */
static PyObject* convert_any(tagcase_state* state, PyObject* data) {
    if (PyUnicode_Check(data)) {
        return convert_str(state, data);
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return PyErr_Format(PyExc_TypeError, "%s, not %.200s", expected_input, Py_TYPE(data)->tp_name);
    }
    PyObject* result = PyBytes_FromStringAndSize(NULL, view.len);
    if (result != NULL) {
        prefer_huge_pages(PyBytes_AS_STRING(result), view.len);
        convert_copy(state, view.buf, PyBytes_AS_STRING(result), view.len);
    }
    PyBuffer_Release(&view);
    return result;
}

/* Moves the state over any input as converting it would; writes nothing. */
static PyObject* advance_any(tagcase_state* state, PyObject* data) {
    if (PyUnicode_Check(data)) {
        if (PyUnicode_READY(data) < 0) {
            return NULL;
        }
        const Py_ssize_t size = PyUnicode_GET_LENGTH(data);
        const int kind = PyUnicode_KIND(data);
        const void* input = PyUnicode_DATA(data);
        PyThreadState* thread = release_gil_for(size);
        if (kind == PyUnicode_1BYTE_KIND) {
            tagcase_advance(state, input, (size_t)size);
        } else if (kind == PyUnicode_2BYTE_KIND) {
            convert_ucs2(state, input, NULL, size);
        } else {
            convert_ucs4(state, input, NULL, size);
        }
        take_gil_back(thread);
        Py_RETURN_NONE;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        return PyErr_Format(PyExc_TypeError, "%s, not %.200s", expected_input, Py_TYPE(data)->tp_name);
    }
    PyThreadState* thread = release_gil_for(view.len);
    tagcase_advance(state, view.buf, (size_t)view.len);
    take_gil_back(thread);
    PyBuffer_Release(&view);
    Py_RETURN_NONE;
}

static PyObject* convert_in_place(tagcase_state* state, PyObject* data) {
    Py_buffer view;
    if (PyUnicode_Check(data) || PyObject_GetBuffer(data, &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) {
        int readable = !PyUnicode_Check(data) && PyObject_CheckBuffer(data);
        PyErr_Clear();
        if (readable) {
            return PyErr_Format(PyExc_TypeError,
                                "convert_in_place() needs a writable contiguous buffer, and this %.200s is "
                                "read-only or not contiguous: use convert() for a converted copy",
                                Py_TYPE(data)->tp_name);
        }
        return PyErr_Format(PyExc_TypeError,
                            "convert_in_place() expects a writable contiguous buffer (bytearray, memoryview, "
                            "mmap, a NumPy array), not %.200s",
                            Py_TYPE(data)->tp_name);
    }
    PyThreadState* thread = release_gil_for(view.len);
    tagcase_convert(state, view.buf, (size_t)view.len);
    take_gil_back(thread);
    PyBuffer_Release(&view);
    Py_RETURN_NONE;
}

/* --- Converter --------------------------------------------------------- */

typedef struct {
    PyObject_HEAD tagcase_state state;
} Converter;

static int converter_init(Converter* self, PyObject* args, PyObject* kwargs) {
    static char* keywords[] = {"in_tag", "in_quote", NULL};
    int in_tag = 0;
    int in_quote = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|pp:Converter", keywords, &in_tag, &in_quote)) {
        return -1;
    }
    self->state.in_tag = (unsigned char)in_tag;
    self->state.in_quote = (unsigned char)in_quote;
    return 0;
}

static PyObject* converter_convert(Converter* self, PyObject* data) {
    return convert_any(&self->state, data);
}

static PyObject* converter_convert_in_place(Converter* self, PyObject* data) {
    return convert_in_place(&self->state, data);
}

static PyObject* converter_advance(Converter* self, PyObject* data) {
    return advance_any(&self->state, data);
}

static PyObject* converter_reset(Converter* self, PyObject* Py_UNUSED(ignored)) {
    tagcase_reset(&self->state);
    Py_RETURN_NONE;
}

static PyObject* converter_copy(Converter* self, PyObject* Py_UNUSED(ignored)) {
    Converter* copy = PyObject_New(Converter, Py_TYPE(self));
    if (copy != NULL) {
        copy->state = self->state;
    }
    return (PyObject*)copy;
}

static PyObject* converter_deepcopy(Converter* self, PyObject* Py_UNUSED(memo)) {
    return converter_copy(self, NULL);
}

/* Pickled as the call that makes the same converter. */
static PyObject* converter_reduce(Converter* self, PyObject* Py_UNUSED(ignored)) {
    return Py_BuildValue("O(NN)", (PyObject*)Py_TYPE(self), PyBool_FromLong(self->state.in_tag),
                         PyBool_FromLong(self->state.in_quote));
}

static PyObject* converter_repr(Converter* self) {
    return PyUnicode_FromFormat("tagcase.Converter(in_tag=%s, in_quote=%s)",
                                self->state.in_tag ? "True" : "False",
                                self->state.in_quote ? "True" : "False");
}

static PyObject* converter_in_tag(Converter* self, void* Py_UNUSED(closure)) {
    return PyBool_FromLong(self->state.in_tag);
}

static PyObject* converter_in_quote(Converter* self, void* Py_UNUSED(closure)) {
    return PyBool_FromLong(self->state.in_quote);
}

static PyMethodDef converter_methods[] = {
    {"convert", (PyCFunction)converter_convert, METH_O,
     "convert(data, /)\n--\n\nConverts the next piece of a document: a str gives a str, anything else with "
     "the "
     "buffer protocol gives bytes. Pieces may be split anywhere, also inside a UTF-8 character."},
    {"convert_in_place", (PyCFunction)converter_convert_in_place, METH_O,
     "convert_in_place(buffer, /)\n--\n\nConverts the next piece of a document in a writable contiguous "
     "buffer "
     "(bytearray, memoryview, mmap, a NumPy array) in place."},
    {"advance", (PyCFunction)converter_advance, METH_O,
     "advance(data, /)\n--\n\nMoves the flags over the next piece as converting it would, and converts "
     "nothing: where a document split into ranges stands at each range's start, so that each range "
     "converts apart (in another thread, process or machine) exactly as in the whole. The flags "
     "compose: after a range, in_tag is set by its last '<' or '>' (or is in_tag before, if it has "
     "neither), and in_quote is in_quote before, flipped by the range's quotes inside tags, which "
     "depend only on in_tag at its start. So the ranges can be advanced in parallel from "
     "(False, False) and (True, False), and their effects scanned in order (see "
     "tagcase.range_states)."},
    {"reset", (PyCFunction)converter_reset, METH_NOARGS,
     "reset()\n--\n\nBack to the start of a document, outside tags and quotes."},
    {"__copy__", (PyCFunction)converter_copy, METH_NOARGS, NULL},
    {"__deepcopy__", (PyCFunction)converter_deepcopy, METH_O, NULL},
    {"__reduce__", (PyCFunction)converter_reduce, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef converter_properties[] = {
    {"in_tag", (getter)converter_in_tag, NULL, "True after a '<' and up to the next '>'.", NULL},
    {"in_quote", (getter)converter_in_quote, NULL,
     "True inside a double-quoted value, which the end of a tag leaves open.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject ConverterType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "tagcase.Converter",
    .tp_doc =
        PyDoc_STR("Converter(in_tag=False, in_quote=False)\n--\n\n"
                  "Converts a document handed over in pieces, split anywhere: the two flags carry from one "
                  "piece to the next, so the pieces come out as the whole would. A converter can be copied "
                  "and pickled, to resume a document later or in another process. One converter belongs "
                  "to one thread at a time; separate converters convert in parallel."),
    .tp_basicsize = sizeof(Converter),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_new = PyType_GenericNew,
    .tp_init = (initproc)converter_init,
    .tp_repr = (reprfunc)converter_repr,
    .tp_methods = converter_methods,
    .tp_getset = converter_properties,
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

static PyMethodDef module_methods[] = {
    {"convert", module_convert, METH_O,
     "convert(data, /)\n--\n\nConverts a whole document: a str gives a str (converted by code points), bytes "
     "and "
     "any other object with the buffer protocol give bytes. The input is left as it is."},
    {"convert_in_place", module_convert_in_place, METH_O,
     "convert_in_place(buffer, /)\n--\n\nConverts a whole document in a writable contiguous buffer "
     "(bytearray, "
     "memoryview, mmap of a file opened for writing, a NumPy array) in place. A read-only buffer is refused "
     "with "
     "a TypeError and left as it is."},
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
    if (PyType_Ready(&ConverterType) < 0) {
        return NULL;
    }
    PyObject* module = PyModule_Create(&module_definition);
    if (module == NULL) {
        return NULL;
    }
    Py_INCREF(&ConverterType);
    if (PyModule_AddObject(module, "Converter", (PyObject*)&ConverterType) < 0 ||
        PyModule_AddStringConstant(module, "kernel", tagcase_kernel_name()) < 0 ||
        PyModule_AddStringConstant(module, "library_version", tagcase_version()) < 0 ||
        PyModule_AddStringConstant(module, "package_version", TAGCASE_PYTHON_VERSION) < 0) {
        Py_DECREF(&ConverterType);
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
