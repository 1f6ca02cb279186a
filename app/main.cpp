// tagcase: copies standard input to standard output, raising a-z to A-Z inside
// markup tags and outside double-quoted values. Arguments are ignored.
#include <span>

#include <tagcase/tagcase.hpp>

#include "streams.hpp"

namespace {

constexpr std::size_t buffer_size = std::size_t{256} * 1024;

// One buffer for the whole run: memory stays flat whatever the input size.
char buffer[buffer_size];

int fail(std::string_view what, int error) {
    tagcase::app::report(what, error);
    return 1;
}

} // namespace

int main() {
    // Checked before the first read, so a refused run leaves the file as it was.
    if (tagcase::app::output_overtakes_input()) {
        return fail("input file is output file", 0);
    }
    const std::size_t chunk = tagcase::app::prepare_standard_streams(buffer_size);
    tagcase::Converter converter;
    for (;;) {
        const auto [bytes, read_error] = tagcase::app::read_input({buffer, chunk});
        if (read_error != 0) {
            return fail("read error", read_error);
        }
        if (bytes == 0) {
            break;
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
    const int close_error = tagcase::app::close_output();
    return close_error == 0 ? 0 : fail("write error", close_error);
}
