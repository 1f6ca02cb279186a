// tagcase: raise a-z to A-Z inside markup tags and outside double-quoted values.
//
// The rule, byte by byte: '<' opens a tag and '>' closes it; a '"' inside a tag
// flips the in-quote flag, which the end of a tag leaves as it is; a letter a-z
// inside a tag and outside a quote becomes A-Z. Every other byte is unchanged,
// and the text keeps its length.
#pragma once

#include <span>
#include <string_view>

namespace tagcase {

// Converts a document handed over in pieces. The flags carry from one call to
// the next, so a document split anywhere comes out exactly as if whole.
class Converter {
public:
    // Converts `text` in place.
    void convert(std::span<char> text) noexcept;

    [[nodiscard]] bool in_tag() const noexcept { return in_tag_; }
    [[nodiscard]] bool in_quote() const noexcept { return in_quote_; }

private:
    bool in_tag_ = false;
    bool in_quote_ = false;
};

// The name of the conversion kernel this machine runs: "avx512", "avx2",
// "sse2", "neon" or "scalar".
[[nodiscard]] std::string_view kernel_name() noexcept;

} // namespace tagcase
