// A program using the installed library as any C++ project would: converts a
// document whole and split at every position, in place and into another
// buffer, and compares each result with the expected one.
// Usage: consumer DOCUMENT EXPECTED
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <tagcase/tagcase.hpp>

#ifdef TAGCASE_EXPECT_CXX23
// The library's flags must leave the project's own standard alone.
static_assert(__cplusplus > 202002L, "the build moved this program below C++23");
#endif

#ifdef TAGCASE_PARENT_WORDS
// Built as a parent project's program, which also needs its own library.
const char* parent_words();
#endif

namespace {

std::string read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Converts `document` in two pieces cut at `cut`, in place or not.
std::string convert_split(const std::string& document, std::size_t cut, bool in_place) {
    tagcase::Converter converter;
    const std::string_view input = document;
    std::string output = in_place ? document : std::string(document.size(), '\0');
    for (const auto& [start, size] :
         {std::pair{std::size_t{0}, cut}, std::pair{cut, document.size() - cut}}) {
        if (in_place) {
            converter.convert(std::span<char>(output).subspan(start, size));
        } else {
            converter.convert(input.substr(start, size), std::span<char>(output).subspan(start, size));
        }
    }
    return output;
}

// A short output throws std::length_error, which this program catches like
// any exception of its own, twice, converting nothing; afterwards no
// exception is in flight. (An exception thrown inside a DLL with a runtime of
// its own could be caught only by chance.)
int check_short_output() {
    int failures = 0;
    tagcase::Converter converter;
    const std::string_view input = "<a href=x>";
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string output = "....";
        bool caught = false;
        try {
            converter.convert(input, output);
        } catch (const std::length_error&) {
            caught = true;
        }
        if (!caught || output != "...." || converter.in_tag() || std::uncaught_exceptions() != 0) {
            std::fprintf(stderr, "consumer: short output %d: caught %d, output \"%s\", %d uncaught\n",
                         attempt, caught ? 1 : 0, output.c_str(), std::uncaught_exceptions());
            ++failures;
        }
    }
    return failures;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: consumer DOCUMENT EXPECTED\n", stderr);
        return 2;
    }
    const std::string document = read_file(argv[1]);
    const std::string expected = read_file(argv[2]);
    if (document.empty() || document.size() != expected.size()) {
        std::fputs("consumer: the document or the expected result is missing\n", stderr);
        return 2;
    }
    int failures = 0;
    for (std::size_t cut = 0; cut <= document.size(); ++cut) {
        for (const bool in_place : {true, false}) {
            if (convert_split(document, cut, in_place) != expected) {
                std::fprintf(stderr, "consumer: wrong result %s, cut at %zu\n",
                             in_place ? "in place" : "between buffers", cut);
                ++failures;
            }
        }
    }
    failures += check_short_output();
#ifdef TAGCASE_PARENT_WORDS
    std::printf("with %s\n", parent_words());
#endif
    if (tagcase::version() != TAGCASE_VERSION_STRING) {
        std::fprintf(stderr, "consumer: headers of %s, library of %.*s\n", TAGCASE_VERSION_STRING,
                     static_cast<int>(tagcase::version().size()), tagcase::version().data());
        ++failures;
    }
    std::printf("C++ consumer: tagcase %.*s, kernel %.*s, %d failures\n",
                static_cast<int>(tagcase::version().size()), tagcase::version().data(),
                static_cast<int>(tagcase::kernel_name().size()), tagcase::kernel_name().data(), failures);
    return failures == 0 ? 0 : 1;
}
