// libFuzzer target: every kernel this machine runs must match the bytewise
// rule on any input, split at any point, from any starting state, in place
// and from one buffer into another.
#include <cstdint>
#include <string>

#include "kernels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // First byte: the starting flags; second: where to split, as a fraction.
    const tagcase::detail::Flags start{(data[0] & 1) != 0, (data[0] & 2) != 0};
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::size_t cut = input.size() * data[1] / 255;

    std::string expected = input;
    const auto expected_flags =
        tagcase::detail::convert_bytewise(expected.data(), expected.data(), expected.size(), start);

    for (const auto& kernel : tagcase::detail::supported_kernels()) {
        // The first piece in place, the second into another buffer.
        std::string output = input;
        const auto middle = kernel.convert(output.data(), output.data(), cut, start);
        const auto end = kernel.convert(input.data() + cut, output.data() + cut, output.size() - cut, middle);
        if (output != expected || end != expected_flags) {
            __builtin_trap();
        }
    }
    return 0;
}
