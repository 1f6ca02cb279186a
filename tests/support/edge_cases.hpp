// Inputs whose conversion is known by hand, each with the reason it matters.
#pragma once

#include <string_view>

namespace tagcase::testing {

struct EdgeCase {
    std::string_view input;
    std::string_view expected;
};

inline constexpr EdgeCase edge_cases[] = {
    {"", ""},
    {R"(<html><body bgcolor="white">Hello, world</body></html>)",
     R"(<HTML><BODY BGCOLOR="white">Hello, world</BODY></HTML>)"},
    // Only the double quote quotes.
    {"<a href='page.htm'>x</a>", "<A HREF='PAGE.HTM'>x</A>"},
    {"<td align=center>", "<TD ALIGN=CENTER>"},
    {R"(<A HREF="X">)", R"(<A HREF="X">)"},
    // No markup syntax beyond the three delimiters.
    {"<!-- note -->", "<!-- NOTE -->"},
    {"<p>1 < 2 and 3 > 2</p>", "<P>1 < 2 AND 3 > 2</P>"},
    {"a > b &amp; c", "a > b &amp; c"},
    {"text <abc", "text <ABC"},
    // '>' ends a tag inside a quote, and the quote stays open past it.
    {R"(<a title="x>y">z</a><b c="d">e</b>)", R"(<A TITLE="x>y">z</a><b c="D">e</b>)"},
    {R"(<input value="a"b">ok<br>)", R"(<INPUT VALUE="a"B">ok<br>)"},
    // Quotes outside tags flip nothing.
    {R"(x"y<p>)", R"(x"y<P>)"},
    // Bytes from 0x80 up, NUL, 0x1A and 0xFF are data like any other.
    {"<p\xC3\xA9q>\xC3\xA9", "<P\xC3\xA9Q>\xC3\xA9"},
    {std::string_view("<a\0b\x1A"
                      "c\xFF"
                      "d>e",
                      10),
     std::string_view("<A\0B\x1A"
                      "C\xFF"
                      "D>e",
                      10)},
    // Letters next to the range stay: '`' and '{' sit either side of a-z.
    {"<`az{@AZ[>", "<`AZ{@AZ[>"},
    {"\r\n<br>\r\n\n<a\r\nb>", "\r\n<BR>\r\n\n<A\r\nB>"},
};

} // namespace tagcase::testing
