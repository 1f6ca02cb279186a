// The rule for a 64-byte block, on bit masks (bit i stands for byte i).
// Shared by the vector kernels; each compiles it with its own instruction set,
// so everything here has internal linkage.
#pragma once

#include <cstdint>

#if defined(__PCLMUL__)
#include <immintrin.h>
#endif

#include "kernels.hpp"

namespace tagcase::detail {
namespace {

constexpr std::size_t block_size = 64;

struct BlockMasks {
    std::uint64_t open;  // '<'
    std::uint64_t close; // '>'
    std::uint64_t quote; // '"'
    std::uint64_t lower; // 'a' to 'z'
};

// The flags between blocks, in the form the block step wants them.
struct BlockState {
    std::uint64_t in_tag;   // 0 or 1
    std::uint64_t in_quote; // 0 or all ones

    explicit BlockState(Flags flags)
        : in_tag(flags.in_tag ? 1 : 0), in_quote(flags.in_quote ? ~std::uint64_t{0} : 0) {}

    [[nodiscard]] Flags flags() const { return {in_tag != 0, in_quote != 0}; }
};

// Bit i of the result is the XOR of bits 0 to i: which bytes stand after an
// odd number of quotes. Portable form: six doubling steps.
inline std::uint64_t prefix_xor_by_shifts(std::uint64_t bits) {
    bits ^= bits << 1;
    bits ^= bits << 2;
    bits ^= bits << 4;
    bits ^= bits << 8;
    bits ^= bits << 16;
    bits ^= bits << 32;
    return bits;
}

#if defined(__PCLMUL__)
// The same in one instruction: a carry-less multiply by all ones XORs every
// bit into each bit above it.
inline std::uint64_t prefix_xor_by_clmul(std::uint64_t bits) {
    const __m128i product =
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
    std::uint64_t low = 0;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(&low), product); // also fine in 32-bit mode
    return low;
}
#endif

// Returns the mask of letters to raise in one block and moves `state` past it.
template <std::uint64_t (*PrefixXor)(std::uint64_t)>
inline std::uint64_t letters_to_raise(const BlockMasks& block, BlockState& state) {
    // In-tag by one addition. `others` has a one at every byte that is not a
    // delimiter. Adding a one just above each '<' (and at bit 0 when a tag is
    // open on entry) starts a carry that runs through the ones of `others` and
    // dies at the next delimiter. Where it runs the sum bit is 0, elsewhere
    // `others` keeps its 1, so the complement of the sum is the in-tag mask
    // at every byte that is not a delimiter: the only bytes read below.
    // A carry never passes a delimiter, so one leaving bit 63 means the block
    // ends inside a tag, as does a last byte '<'.
    const std::uint64_t others = ~(block.open | block.close);
    const std::uint64_t sum = others + ((block.open << 1) | state.in_tag);
    const std::uint64_t in_tag = ~sum;
    state.in_tag = (block.open >> 63) | (sum < others ? 1 : 0);

    // Only quotes inside a tag flip the in-quote flag.
    const std::uint64_t in_quote = PrefixXor(block.quote & in_tag) ^ state.in_quote;
    state.in_quote = 0 - (in_quote >> 63);

    return block.lower & in_tag & ~in_quote;
}

} // namespace
} // namespace tagcase::detail
