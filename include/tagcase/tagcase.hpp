// tagcase: raise a-z to A-Z inside markup tags and outside double-quoted values.
//
// The rule, byte by byte: '<' opens a tag and '>' closes it; a '"' inside a tag
// flips the in-quote flag, which the end of a tag leaves as it is; a letter a-z
// inside a tag and outside a quote becomes A-Z. Every other byte is unchanged,
// and the text keeps its length.
//
// C programs, and other languages through a C interface, use tagcase.h.
#pragma once

// One clear message below C++20, instead of a trail of errors about std::span.
#if __cplusplus < 202002L && !(defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)
#error "tagcase.hpp needs C++20 (-std=c++20 or later); from older C++ or from C, use tagcase/tagcase.h"
#else

#include <cstddef>
#include <span>
#include <string_view>

// Code built without exceptions (-fno-exceptions) gets no throwing call:
// try_convert reports a short output instead.
#if defined(__cpp_exceptions) || defined(_CPPUNWIND)
#define TAGCASE_EXCEPTIONS 1
#include <stdexcept>
#else
#define TAGCASE_EXCEPTIONS 0
#endif

// The header's inline members stay inside each program or library that uses
// them, also where the compiler emits them out of line (-O0): a plug-in's
// copy must never stand in for another's, or for the shared library's.
#if defined(__GNUC__) && !defined(_WIN32)
#define TAGCASE_INLINE __attribute__((visibility("hidden"))) inline
#else
#define TAGCASE_INLINE inline
#endif

#include <tagcase/config.h>

namespace tagcase {

// Converts a document handed over in pieces. The flags carry from one call to
// the next, so a document split anywhere comes out exactly as if whole.
//
// The two flags are the whole object (two bools, 2 bytes): the shared
// library's interface relies on that layout. Separate converters convert
// concurrently; one converter belongs to one thread at a time.
class Converter {
public:
    // At the start of a document. Marked as the other inline members are:
    // with its member initialisers it is a function that clang emits at -O0.
    TAGCASE_INLINE Converter() noexcept = default;

    // Where a conversion stood: the in_tag() and in_quote() of another
    // converter, or of the state computed for a range (see advance()).
    TAGCASE_INLINE Converter(bool in_tag, bool in_quote) noexcept : in_tag_(in_tag), in_quote_(in_quote) {}

    // Converts `text` in place.
    TAGCASE_API void convert(std::span<char> text) noexcept;

    // Converts `input` into the first input.size() bytes of `output`, in one
    // pass; the input is left as it is. The two are the same bytes (in place)
    // or do not overlap. Returns false, converting nothing, when `output` is
    // shorter than `input`.
    [[nodiscard]] TAGCASE_INLINE bool try_convert(std::span<const char> input,
                                                  std::span<char> output) noexcept {
        if (output.size() < input.size()) {
            return false;
        }
        convert_between(input.data(), output.data(), input.size());
        return true;
    }

#if defined(TAGCASE_KEEP_1_2_ABI)
    // Programs built against 1.2 call an out-of-line copy, which the shared
    // library keeps for them.
    TAGCASE_API void convert(std::span<const char> input, std::span<char> output);
#elif TAGCASE_EXCEPTIONS
    // The same, throwing std::length_error, converting nothing, when `output`
    // is shorter than `input`. Inline, so that the exception is thrown and
    // caught on the caller's side: an exception never has to unwind out of
    // the library, which a Windows DLL with its own C++ runtime cannot do
    // reliably. Not declared where exceptions are off: use try_convert.
    TAGCASE_INLINE void convert(std::span<const char> input, std::span<char> output) {
        if (!try_convert(input, output)) {
            throw std::length_error("tagcase::Converter::convert: output shorter than input");
        }
    }
#endif

    // Moves the flags over `text` as converting it would, and writes nothing:
    // where a document split into ranges stands at each range's start, so
    // that the ranges convert apart exactly as the whole would. How the
    // flags compose, to scan ranges in parallel: tagcase_advance in tagcase.h.
    TAGCASE_API void advance(std::span<const char> text) noexcept;

    [[nodiscard]] TAGCASE_INLINE bool in_tag() const noexcept {
        return in_tag_;
    }
    [[nodiscard]] TAGCASE_INLINE bool in_quote() const noexcept {
        return in_quote_;
    }

private:
    TAGCASE_API void convert_between(const char* input, char* output, std::size_t size) noexcept;

    bool in_tag_ = false;
    bool in_quote_ = false;
};

// The name of the conversion kernel this machine runs: "avx512", "avx2",
// "sse2", "neon", "simd128" (WebAssembly) or "scalar".
[[nodiscard]] TAGCASE_API std::string_view kernel_name() noexcept;

// The version of the library running, which may differ from that of the
// headers a program was built with (TAGCASE_VERSION_STRING) when it loads
// a shared library.
[[nodiscard]] TAGCASE_API std::string_view version() noexcept;

} // namespace tagcase

#endif
