// Standard input and output as raw binary streams, on each platform's own
// interface: no stdio buffering, no text-mode translation.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tagcase::app {

// What a transfer did: `error` is 0 on success, else the system's error code.
struct Transfer {
    std::size_t bytes = 0;
    int error = 0;
};

// True when standard input and standard output are the same regular file and
// the writes would land on bytes not yet read: the output appends, stands
// ahead of the input, or shares the input's position. Converting in place
// (same file, separate positions, both at the start) is not refused: every
// byte is then written where it was just read.
bool output_overtakes_input() noexcept;

// Puts both streams in binary mode and, where it helps and is allowed, sizes
// pipes for `buffer_size`. Returns how many bytes to read at a time, at most
// `buffer_size`.
std::size_t prepare_standard_streams(std::size_t buffer_size) noexcept;

// Reads what is available, waiting for at least one byte; 0 bytes and no
// error means the input has ended.
Transfer read_input(std::span<char> buffer) noexcept;

// Writes all of `data` unless an error stops it first.
Transfer write_output(std::span<const char> data) noexcept;

// Closes standard output and returns 0 or the error the system reports then:
// network and user-space file systems may report a failed write only here.
int close_output() noexcept;

// True for the error of writing to a pipe whose reader has gone away.
bool is_broken_pipe(int error) noexcept;

// Writes "tagcase: <what>" on standard error as one line, followed by
// ": <the system's reason>" when `error` is not 0.
void report(std::string_view what, int error) noexcept;

} // namespace tagcase::app
