// Standard input and output as raw binary streams, on each platform's own
// interface: no stdio buffering, no text-mode translation.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace tagcase::app {

// What a transfer did: `error` is 0 on success, else the system's error code.
struct Transfer {
    std::size_t bytes = 0;
    int error = 0;
};

// Puts both streams in binary mode and, where it helps and is allowed, sizes
// pipes for `buffer_size`. Returns how many bytes to read at a time, at most
// `buffer_size`.
std::size_t prepare_standard_streams(std::size_t buffer_size) noexcept;

// Reads what is available, waiting for at least one byte; 0 bytes and no
// error means the input has ended.
Transfer read_input(std::span<char> buffer) noexcept;

// Writes all of `data` unless an error stops it first.
Transfer write_output(std::span<const char> data) noexcept;

// True for the error of writing to a pipe whose reader has gone away.
bool is_broken_pipe(int error) noexcept;

// The system's own description of `error`.
std::string describe_error(int error);

} // namespace tagcase::app
