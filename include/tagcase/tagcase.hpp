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
#include <stdexcept>
#include <string_view>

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
    // Converts `text` in place.
    TAGCASE_API void convert(std::span<char> text) noexcept;

    // Converts `input` into the first input.size() bytes of `output`, in one
    // pass; the input is left as it is. The two are the same bytes (in place)
    // or do not overlap. Throws std::length_error, converting nothing, when
    // `output` is shorter than `input`.
#ifndef TAGCASE_KEEP_1_2_ABI
    // Inline, so that the exception is thrown and caught on the caller's side:
    // an exception never has to unwind out of the library, which a Windows
    // DLL with its own C++ runtime cannot do reliably.
    void convert(std::span<const char> input, std::span<char> output) {
        if (output.size() < input.size()) {
            throw std::length_error("tagcase::Converter::convert: output shorter than input");
        }
        convert_between(input.data(), output.data(), input.size());
    }
#else
    // Programs built against 1.2 call an out-of-line copy, which the shared
    // library keeps for them.
    TAGCASE_API void convert(std::span<const char> input, std::span<char> output);
#endif

    [[nodiscard]] bool in_tag() const noexcept {
        return in_tag_;
    }
    [[nodiscard]] bool in_quote() const noexcept {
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
