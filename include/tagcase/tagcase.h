/* tagcase: raise a-z to A-Z inside markup tags and outside double-quoted
   values. The C interface, for C programs and for every language that can
   call C; C++ programs may also use tagcase.hpp. Both run the same code.

   The rule, byte by byte: '<' opens a tag and '>' closes it; a '"' inside a
   tag flips the in-quote flag, which the end of a tag leaves as it is; a
   letter a-z inside a tag and outside a quote becomes A-Z. Every other byte is
   unchanged, and the text keeps its length.

   This header is C89 and C++ alike, and needs nothing beyond <stddef.h>.

   Threads: each state belongs to one conversion at a time; separate states
   convert concurrently, from any threads. The kernel is chosen once, at the
   first call of any function here, safely when several threads make it
   together. No function here allocates, fails, or throws. */
#ifndef TAGCASE_H
#define TAGCASE_H

#include <stddef.h>

#include <tagcase/config.h>

/* The state, always the first parameter, is never NULL: GCC and Clang warn
   at a call that passes a literal NULL (-Wnonnull, in -Wall). */
#if defined(__GNUC__) || defined(__clang__)
#define TAGCASE_STATE_NONNULL __attribute__((__nonnull__(1)))
#else
#define TAGCASE_STATE_NONNULL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Where a document converted in pieces stands between two pieces. Start each
   document from TAGCASE_STATE_INIT or tagcase_reset() and pass the same state
   with every piece: a document split anywhere comes out exactly as if whole.

   Each flag is one byte: zero is clear, and any other value is set (the
   functions here store 1). An FFI may declare both as uint8, or as a
   one-byte bool. The size (2 bytes, alignment 1) and layout are part of the
   interface of libtagcase.so.1. */
typedef struct tagcase_state {
    unsigned char in_tag;   /* inside a tag: after a '<', up to the next '>' */
    unsigned char in_quote; /* inside a double-quoted value */
} tagcase_state;

/* For a declaration: tagcase_state state = TAGCASE_STATE_INIT; */
#define TAGCASE_STATE_INIT                                                                                   \
    { 0, 0 }

/* Sets `state` (never NULL) to the start of a document, outside tags and
   quotes. */
TAGCASE_API void tagcase_reset(tagcase_state* state) TAGCASE_STATE_NONNULL;

/* Converts the `size` bytes at `text` in place. `state` points to a state
   (never NULL); `text` may be NULL only when `size` is 0. */
TAGCASE_API void tagcase_convert(tagcase_state* state, char* text, size_t size) TAGCASE_STATE_NONNULL;

/* Converts the `size` bytes at `input` into the `size` bytes at `output`, in
   one pass, leaving the input as it is. The two are the same bytes (which
   converts in place) or do not overlap at all; a partial overlap gives
   undefined output. `state` is never NULL; `input` and `output` may be NULL
   only when `size` is 0. */
TAGCASE_API void tagcase_convert_copy(tagcase_state* state, const char* input, char* output,
                                      size_t size) TAGCASE_STATE_NONNULL;

/* Moves `state` over the `size` bytes at `text` as converting them would, and
   writes nothing: where a document split into ranges stands at each range's
   start, so that the ranges convert apart (in other threads, processes or
   machines) exactly as the whole would. As fast as converting, or faster.
   `state` points to a state (never NULL); `text` may be NULL only when
   `size` is 0.

   The state also composes, which lets the ranges be scanned in parallel:
   after a range, in_tag is set by the range's last '<' or '>' ('<' sets it,
   '>' clears it), or is in_tag before the range if it holds neither; in_quote
   is in_quote before, flipped once by each '"' that stands inside a tag, and
   which of the range's quotes stand inside a tag depends only on in_tag at
   its start. So a range advanced from {0, 0} and from {1, 0} gives its effect
   from either start, E0 and E1; from the state S before the range, with E
   the effect for S.in_tag, the state after it is {E.in_tag, S.in_quote ^
   E.in_quote}. Scanning the ranges' effects left to right from the document's
   start gives every range's starting state. */
TAGCASE_API void tagcase_advance(tagcase_state* state, const char* text, size_t size) TAGCASE_STATE_NONNULL;

/* The name of the conversion kernel this machine runs: "avx512", "avx2",
   "sse2", "neon", "simd128" (WebAssembly) or "scalar". A static string. */
TAGCASE_API const char* tagcase_kernel_name(void);

/* The version of the library running, such as "1.5.0", and the same as a
   number (major * 10000 + minor * 100 + patch): compare them with
   TAGCASE_VERSION_STRING and TAGCASE_VERSION_NUMBER, the version of the
   headers a program was built with. */
TAGCASE_API const char* tagcase_version(void);
TAGCASE_API long tagcase_version_number(void);

#ifdef __cplusplus
}
#endif

#endif
