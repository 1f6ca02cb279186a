// Portable kernel: the block step on plain 64-bit integers, eight bytes at a
// time, for machines without a vector kernel.
#include <bit>
#include <cstring>

#include "block.hpp"

namespace tagcase::detail {
namespace {

constexpr std::uint64_t every_byte(std::uint8_t value) {
    return std::uint64_t{0x0101010101010101} * value;
}

constexpr std::uint64_t high_bits = every_byte(0x80);
constexpr std::uint64_t low_seven_bits = every_byte(0x7F);

// High bit of each byte set where that byte of `word` is zero. Adding 0x7F to
// the low seven bits sets the high bit for every nonzero byte without a carry
// into the next byte; OR-ing in the word covers bytes with the high bit set.
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
    return ~(((word & low_seven_bits) + low_seven_bits) | word) & high_bits;
}

constexpr std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t value) {
    return zero_bytes(word ^ every_byte(value));
}

// High bit of each byte set where that byte is 'a' to 'z'. On the low seven
// bits, adding 0x80 - 'a' sets the high bit from 'a' up, and adding
// 0x80 - ('z' + 1) sets it from past 'z' up; bytes from 0x80 up are excluded.
constexpr std::uint64_t lower_case_bytes(std::uint64_t word) {
    const std::uint64_t low = word & low_seven_bits;
    const std::uint64_t from_a = low + every_byte(0x80 - 'a');
    const std::uint64_t past_z = low + every_byte(0x80 - ('z' + 1));
    return from_a & ~past_z & ~word & high_bits;
}

// Packs the high bit of each byte into 8 bits, byte i to bit i: shifted down
// to bit 8i, the multiplication adds up copies that put bit 8i at bit 56 + i;
// every other copy lands above bit 63 or below bit 56.
constexpr std::uint64_t pack_high_bits(std::uint64_t bytes) {
    return ((bytes >> 7) * 0x0102040810204080) >> 56;
}

// For each 8-bit mask, 0x20 in each byte whose bit is set. A plain array,
// whose index no libstdc++ assertion checks (see dispatch.cpp).
struct CaseBits {
    std::uint64_t for_mask[256];
};
constexpr CaseBits case_bits = [] {
    CaseBits table{};
    for (std::size_t mask = 0; mask < 256; ++mask) {
        for (std::size_t byte = 0; byte < 8; ++byte) {
            if ((mask >> byte & 1) != 0) {
                table.for_mask[mask] |= std::uint64_t{0x20} << (8 * byte);
            }
        }
    }
    return table;
}();

constexpr std::size_t words_per_block = block_size / 8;

} // namespace

Flags convert_scalar(const char* input, char* output, std::size_t size, Flags flags) noexcept {
    if constexpr (std::endian::native != std::endian::little) {
        return convert_bytewise(input, output, size, flags); // the word layout below is little-endian
    }
    BlockState state(flags);
    std::size_t offset = 0;
    for (; offset + block_size <= size; offset += block_size) {
        std::uint64_t words[words_per_block];
        std::memcpy(words, input + offset, block_size);
        BlockMasks block{0, 0, 0, 0};
        for (std::size_t k = 0; k < words_per_block; ++k) {
            const std::size_t shift = 8 * k;
            block.open |= pack_high_bits(bytes_equal(words[k], '<')) << shift;
            block.close |= pack_high_bits(bytes_equal(words[k], '>')) << shift;
            block.quote |= pack_high_bits(bytes_equal(words[k], '"')) << shift;
            block.lower |= pack_high_bits(lower_case_bytes(words[k])) << shift;
        }
        const std::uint64_t raise = letters_to_raise<prefix_xor_by_shifts>(block, state);
        for (std::size_t k = 0; k < words_per_block; ++k) {
            words[k] -= case_bits.for_mask[(raise >> (8 * k)) & 0xFF];
        }
        std::memcpy(output + offset, words, block_size);
    }
    return convert_bytewise(input + offset, output + offset, size - offset, state.flags());
}

} // namespace tagcase::detail
