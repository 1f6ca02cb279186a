// A program built without exceptions (-fno-exceptions), as games, embedded
// code and many large codebases are: the header compiles, converts, and
// reports a short output through try_convert, the throwing call being
// absent.
// Usage: consumer-no-exceptions DOCUMENT EXPECTED
#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include <tagcase/tagcase.hpp>

#if defined(__cpp_exceptions)
#error "built with exceptions: this program must be built with -fno-exceptions"
#endif

template <typename C>
concept converts_with_a_throw = requires(C converter, std::span<const char> input, std::span<char> output) {
    converter.convert(input, output);
};
static_assert(!converts_with_a_throw<tagcase::Converter>,
              "the throwing convert is declared without exceptions");

namespace {

std::string read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer-no-exceptions DOCUMENT EXPECTED\n");
        return 2;
    }
    const std::string document = read_file(argv[1]);
    const std::string expected = read_file(argv[2]);
    int failures = 0;
    for (std::size_t cut = 0; cut <= document.size(); ++cut) {
        tagcase::Converter converter;
        std::string output(document.size(), '\0');
        const std::string_view input = document;
        const bool whole = converter.try_convert(input.substr(0, cut), std::span<char>(output).first(cut)) &&
                           converter.try_convert(input.substr(cut), std::span<char>(output).subspan(cut));
        if (!whole || output != expected) {
            std::fprintf(stderr, "consumer-no-exceptions: cut at %zu differs\n", cut);
            ++failures;
        }
    }
    // A short output: false, nothing converted, the flags where they were.
    tagcase::Converter converter;
    std::string output = "....";
    if (converter.try_convert("<a href=x>", output) || output != "...." || converter.in_tag()) {
        std::fprintf(stderr, "consumer-no-exceptions: a short output was not reported\n");
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
