/* tagcase: raise a-z to A-Z inside markup tags and outside double-quoted
   values. The C interface, for C programs and for every language that can
   call C; C++ programs may also use tagcase.hpp. Both run the same code.

   The rule, byte by byte: '<' opens a tag and '>' closes it; a '"' inside a
   tag flips the in-quote flag, which the end of a tag leaves as it is; a
   letter a-z inside a tag and outside a quote becomes A-Z. Every other byte is
   unchanged, and the text keeps its length. */
#ifndef TAGCASE_H
#define TAGCASE_H

#include <stdbool.h>
#include <stddef.h>

#include <tagcase/config.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where a document converted in pieces stands between two pieces. Start each
   document from TAGCASE_STATE_INIT (all false) and pass the same state with
   every piece: a document split anywhere comes out exactly as if whole. */
typedef struct tagcase_state {
    bool in_tag;
    bool in_quote;
} tagcase_state;

#define TAGCASE_STATE_INIT                                                                                   \
    { false, false }

/* Converts the `size` bytes at `text` in place. */
TAGCASE_API void tagcase_convert(tagcase_state* state, char* text, size_t size);

/* Converts the `size` bytes at `input` into `output`, in one pass, leaving
   the input as it is. The two are the same bytes or do not overlap. */
TAGCASE_API void tagcase_convert_copy(tagcase_state* state, const char* input, char* output, size_t size);

/* The name of the conversion kernel this machine runs: "avx512", "avx2",
   "sse2", "neon" or "scalar". */
TAGCASE_API const char* tagcase_kernel_name(void);

/* The version of the library running, such as "1.2.0": compare it with
   TAGCASE_VERSION_STRING, the version of the headers. */
TAGCASE_API const char* tagcase_version(void);

#ifdef __cplusplus
}
#endif

#endif
