// tagcase: copies standard input to standard output, raising a-z to A-Z inside
// markup tags and outside double-quoted values. Arguments are ignored.
#include <cstdio>
#include <span>

#include <tagcase/tagcase.hpp>

#include "streams.hpp"

namespace {

constexpr std::size_t buffer_size = std::size_t{256} * 1024;

// One buffer for the whole run: memory stays flat whatever the input size.
char buffer[buffer_size];

int fail(const char* what, int error) {
    const std::string reason = tagcase::app::describe_error(error);
    std::fprintf(stderr, "tagcase: %s: %s\n", what, reason.c_str());
    return 1;
}

} // namespace

int main() {
    const std::size_t chunk = tagcase::app::prepare_standard_streams(buffer_size);
    tagcase::Converter converter;
    for (;;) {
        const auto [bytes, read_error] = tagcase::app::read_input({buffer, chunk});
        if (read_error != 0) {
            return fail("read error", read_error);
        }
        if (bytes == 0) {
            return 0;
        }
        const std::span<char> text{buffer, bytes};
        converter.convert(text);
        // Whatever has arrived goes out before the next read waits for more.
        const int write_error = tagcase::app::write_output(text).error;
        if (write_error != 0) {
            // A reader that went away is no news to report; SIGPIPE usually
            // ends the program before this on POSIX.
            return tagcase::app::is_broken_pipe(write_error) ? 1 : fail("write error", write_error);
        }
    }
}
