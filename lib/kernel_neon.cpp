// NEON kernel: the ARM64 baseline, so it needs no run-time check.
#include <arm_neon.h>

#include "block.hpp"

namespace tagcase::detail {
namespace {

struct Quarters {
    uint8x16_t part[4];
};

// NEON has no movemask. Weight each lane of the comparisons by its bit within
// its byte of the mask (1, 2, ..., 128), then three rounds of pairwise
// addition fold 64 lanes into 8 bytes, byte k holding lanes 8k to 8k+7.
std::uint64_t mask_of(const Quarters& tested) {
    const uint8x16_t bit_of_lane = vreinterpretq_u8_u64(vdupq_n_u64(0x8040201008040201));
    const uint8x16_t sum01 =
        vpaddq_u8(vandq_u8(tested.part[0], bit_of_lane), vandq_u8(tested.part[1], bit_of_lane));
    const uint8x16_t sum23 =
        vpaddq_u8(vandq_u8(tested.part[2], bit_of_lane), vandq_u8(tested.part[3], bit_of_lane));
    const uint8x16_t sum0123 = vpaddq_u8(sum01, sum23);
    return vgetq_lane_u64(vreinterpretq_u64_u8(vpaddq_u8(sum0123, sum0123)), 0);
}

template <typename Test> std::uint64_t mask_of(const Quarters& bytes, Test test) {
    return mask_of(
        Quarters{{test(bytes.part[0]), test(bytes.part[1]), test(bytes.part[2]), test(bytes.part[3])}});
}

// Byte i of the result is 0x20 where bit i of the 16-bit `mask` is set, else 0.
uint8x16_t case_bits_for(std::uint32_t mask) {
    const uint8x16_t spread = vcombine_u8(vdup_n_u8(static_cast<std::uint8_t>(mask)),
                                          vdup_n_u8(static_cast<std::uint8_t>(mask >> 8)));
    const uint8x16_t bit_of_lane = vreinterpretq_u8_u64(vdupq_n_u64(0x8040201008040201));
    return vandq_u8(vtstq_u8(spread, bit_of_lane), vdupq_n_u8(0x20));
}

} // namespace

Flags convert_neon(const char* input, char* output, std::size_t size, Flags flags) noexcept {
    BlockState state(flags);
    const uint8x16_t open = vdupq_n_u8('<');
    const uint8x16_t close = vdupq_n_u8('>');
    const uint8x16_t quote = vdupq_n_u8('"');
    const uint8x16_t a = vdupq_n_u8('a');
    const uint8x16_t alphabet_size = vdupq_n_u8(26);

    std::size_t offset = 0;
    for (; offset + block_size <= size; offset += block_size) {
        const auto* source = reinterpret_cast<const std::uint8_t*>(input + offset);
        auto* target = reinterpret_cast<std::uint8_t*>(output + offset);
        Quarters bytes{};
        for (int k = 0; k < 4; ++k) {
            bytes.part[k] = vld1q_u8(source + 16 * k);
        }
        const BlockMasks block{
            mask_of(bytes, [&](uint8x16_t v) { return vceqq_u8(v, open); }),
            mask_of(bytes, [&](uint8x16_t v) { return vceqq_u8(v, close); }),
            mask_of(bytes, [&](uint8x16_t v) { return vceqq_u8(v, quote); }),
            // 'a' to 'z' are the bytes whose distance above 'a' is below 26, unsigned.
            mask_of(bytes, [&](uint8x16_t v) { return vcltq_u8(vsubq_u8(v, a), alphabet_size); }),
        };
        const std::uint64_t raise = letters_to_raise<prefix_xor_by_shifts>(block, state);
        for (int k = 0; k < 4; ++k) {
            const auto quarter_mask = static_cast<std::uint32_t>((raise >> (16 * k)) & 0xFFFF);
            vst1q_u8(target + 16 * k, vsubq_u8(bytes.part[k], case_bits_for(quarter_mask)));
        }
    }
    return convert_bytewise(input + offset, output + offset, size - offset, state.flags());
}

} // namespace tagcase::detail
