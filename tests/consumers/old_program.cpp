// A program that uses all that the 1.2 library offered, to be built against
// 1.2's headers and library and then run with a newer library: what 1.2
// exported must still be there and work the same.
// Usage: old-program EXPECTED_LIBRARY_VERSION
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <tagcase/tagcase.h>
#include <tagcase/tagcase.hpp>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: old-program EXPECTED_LIBRARY_VERSION\n", stderr);
        return 2;
    }
    const std::string input = "<a href=\"Page\" class=nav>Home</a> <td align=left>";
    const std::string expected = "<A HREF=\"Page\" CLASS=NAV>Home</A> <TD ALIGN=LEFT>";
    int failures = 0;

    tagcase::Converter in_place;
    std::string text = input;
    in_place.convert(std::span<char>(text));
    failures += text != expected;

    tagcase::Converter copying;
    std::string copied(input.size(), '.');
    copying.convert(std::span<const char>(input), std::span<char>(copied));
    failures += copied != expected;
    std::string short_output = "..";
    try {
        copying.convert(std::span<const char>(input), std::span<char>(short_output));
        ++failures;
    } catch (const std::length_error&) {
    }

    tagcase_state state = TAGCASE_STATE_INIT;
    std::string c_text = input;
    tagcase_convert(&state, c_text.data(), c_text.size());
    failures += c_text != expected;
    std::string c_copied(input.size(), '.');
    tagcase_state copy_state = TAGCASE_STATE_INIT;
    tagcase_convert_copy(&copy_state, input.data(), c_copied.data(), input.size());
    failures += c_copied != expected;

    failures += tagcase::version() != argv[1] || std::strcmp(tagcase_version(), argv[1]) != 0;
    failures += tagcase::kernel_name() != tagcase_kernel_name();
    std::printf("program built against %s, running tagcase %s (kernel %s): %d failures\n",
                TAGCASE_VERSION_STRING, tagcase_version(), tagcase_kernel_name(), failures);
    return failures == 0 ? 0 : 1;
}
