// What changes when a standard stream is a Windows console. Plain functions,
// so that every platform's tests check them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace tagcase::app {

// Ctrl+Z typed at a console ends the input, as it does for every program on
// the C runtime. Files and pipes stay binary: there 0x1A is data.
inline constexpr char console_end_of_input = '\x1A';

// How many bytes of one console read are input: those before its first
// Ctrl+Z, or all of them. The rest of that read is dropped.
constexpr std::size_t console_input_length(std::span<const char> read) noexcept {
    return static_cast<std::size_t>(std::ranges::find(read, console_end_of_input) - read.begin());
}

// Windows 7 fails console writes much larger than 64 KiB.
inline constexpr std::size_t console_write_limit = std::size_t{32} * 1024;

// How much of `remaining` to hand to one write: at most `console_write_limit`
// to a console, at most `other_limit` elsewhere.
constexpr std::size_t write_size(std::size_t remaining, bool to_console, std::size_t other_limit) noexcept {
    return std::min(remaining, to_console ? console_write_limit : other_limit);
}

} // namespace tagcase::app
