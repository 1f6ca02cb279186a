// The rules the Windows program follows at a console, checked on every
// platform.
#include <string_view>

#include <gtest/gtest.h>

#include "console_rules.hpp"

namespace tagcase::app {
namespace {

TEST(ConsoleRules, InputEndsAtTheFirstCtrlZOfARead) {
    struct Case {
        std::string_view read;
        std::size_t input;
    };
    const Case cases[] = {
        {"ab <cd>ef\r\n", 11},    // no Ctrl+Z: all of it
        {"\x1A\r\n", 0},          // Ctrl+Z at the start of a line
        {"ab <cd>ef\x1A\r\n", 9}, // after text on the same line
        {"a\x1A"
         "b\x1A\r\n",
         1}, // the first one counts; the rest is dropped
        {"", 0},
        {std::string_view("\0\xFF\x1B\x19", 4), 4}, // its neighbours are data
    };
    for (const auto& [read, input] : cases) {
        EXPECT_EQ(console_input_length(read), input) << testing::PrintToString(read);
    }
}

TEST(ConsoleRules, ConsoleWritesComeInPiecesOfAtMost32KiB) {
    constexpr std::size_t kib = 1024;
    constexpr std::size_t other_limit = std::size_t{1} << 30;
    EXPECT_EQ(write_size(256 * kib, true, other_limit), 32 * kib);
    EXPECT_EQ(write_size(32 * kib + 1, true, other_limit), 32 * kib);
    EXPECT_EQ(write_size(100, true, other_limit), 100U);
    // Files and pipes keep the large writes.
    EXPECT_EQ(write_size(256 * kib, false, other_limit), 256 * kib);
    EXPECT_EQ(write_size(std::size_t{3} << 30, false, other_limit), other_limit);
}

} // namespace
} // namespace tagcase::app
