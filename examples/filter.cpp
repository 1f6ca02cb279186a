// Converts standard input to standard output, a piece at a time: the
// converter carries its flags from one piece to the next, so the pieces may
// end anywhere, even inside a tag or a quoted value.
#include <tagcase/tagcase.hpp>

#include <array>
#include <cstdio>
#include <span>

int main() {
    tagcase::Converter converter; // outside tags and quotes
    std::array<char, 65536> buffer{};
    std::size_t size = 0;
    while ((size = std::fread(buffer.data(), 1, buffer.size(), stdin)) > 0) {
        converter.convert(std::span(buffer.data(), size)); // in place
        if (std::fwrite(buffer.data(), 1, size, stdout) != size) {
            return 1;
        }
    }
    // The library says which kernel it chose for this CPU.
    std::fprintf(stderr, "tagcase %s, kernel %s\n", tagcase::version().data(), tagcase::kernel_name().data());
    return std::ferror(stdin) != 0 || std::fflush(stdout) != 0 ? 1 : 0;
}
