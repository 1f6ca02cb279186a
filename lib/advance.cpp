#include <algorithm>
#include <array>

#include "kernels.hpp"

namespace tagcase::detail {

// The kernel converts into a scratch block that stays in the first-level
// cache, a block at a time: the flags come out exactly as converting gives
// them, on every kernel, at the kernel's speed (the stores go nowhere
// further), with no second statement of the rule to keep in step.
Flags advance(const Kernel& kernel, const char* input, std::size_t size, Flags flags) noexcept {
    std::array<char, std::size_t{8} * 1024> scratch;
    while (size > 0) {
        const std::size_t block = std::min(size, scratch.size());
        flags = kernel.convert(input, scratch.data(), block, flags);
        input += block;
        size -= block;
    }
    return flags;
}

} // namespace tagcase::detail
