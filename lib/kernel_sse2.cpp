// SSE2 kernel: the x86 baseline. Compiled with -msse2 (already the default on
// x86-64); run on 32-bit x86 only where the CPU has SSE2.
#include <emmintrin.h>

#include "block.hpp"

namespace tagcase::detail {
namespace {

struct Quarters {
    __m128i part[4];
};

template <typename Test> std::uint64_t mask_of(const Quarters& bytes, Test test) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(test(bytes.part[k])));
        mask |= std::uint64_t{bits} << (16 * k);
    }
    return mask;
}

// Byte i of the result is 0x20 where bit i of the 16-bit `mask` is set, else 0.
__m128i case_bits_for(std::uint32_t mask) {
    // Three unpacks copy mask byte 0 into lanes 0-7 and byte 1 into lanes
    // 8-15; then keep the lanes whose own bit is set.
    __m128i spread = _mm_cvtsi32_si128(static_cast<int>(mask));
    spread = _mm_unpacklo_epi8(spread, spread);
    spread = _mm_unpacklo_epi16(spread, spread);
    spread = _mm_unpacklo_epi32(spread, spread);
    const __m128i bit_of_lane = _mm_set1_epi64x(static_cast<long long>(0x8040201008040201));
    const __m128i selected = _mm_cmpeq_epi8(_mm_and_si128(spread, bit_of_lane), bit_of_lane);
    return _mm_and_si128(selected, _mm_set1_epi8(0x20));
}

} // namespace

Flags convert_sse2(const char* input, char* output, std::size_t size, Flags flags) noexcept {
    BlockState state(flags);
    const __m128i open = _mm_set1_epi8('<');
    const __m128i close = _mm_set1_epi8('>');
    const __m128i quote = _mm_set1_epi8('"');
    // SSE2 compares only signed bytes: shifting 'a' to -128 makes 'a' to 'z'
    // exactly the bytes below -128 + 26.
    const __m128i shift_a_to_min = _mm_set1_epi8(static_cast<char>(0x80 - 'a'));
    const __m128i past_z = _mm_set1_epi8(static_cast<char>(-128 + 26));

    std::size_t offset = 0;
    for (; offset + block_size <= size; offset += block_size) {
        const auto* source = reinterpret_cast<const __m128i*>(input + offset);
        auto* target = reinterpret_cast<__m128i*>(output + offset);
        Quarters bytes{};
        for (int k = 0; k < 4; ++k) {
            bytes.part[k] = _mm_loadu_si128(source + k);
        }
        const BlockMasks block{
            mask_of(bytes, [&](__m128i v) { return _mm_cmpeq_epi8(v, open); }),
            mask_of(bytes, [&](__m128i v) { return _mm_cmpeq_epi8(v, close); }),
            mask_of(bytes, [&](__m128i v) { return _mm_cmpeq_epi8(v, quote); }),
            mask_of(bytes,
                    [&](__m128i v) { return _mm_cmplt_epi8(_mm_add_epi8(v, shift_a_to_min), past_z); }),
        };
        const std::uint64_t raise = letters_to_raise<prefix_xor_by_shifts>(block, state);
        for (int k = 0; k < 4; ++k) {
            const auto quarter_mask = static_cast<std::uint32_t>((raise >> (16 * k)) & 0xFFFF);
            _mm_storeu_si128(target + k, _mm_sub_epi8(bytes.part[k], case_bits_for(quarter_mask)));
        }
    }
    return convert_bytewise(input + offset, output + offset, size - offset, state.flags());
}

} // namespace tagcase::detail
