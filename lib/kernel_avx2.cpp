// AVX2 kernel. Compiled with -mavx2 -mpclmul; run only where the CPU and OS
// support both.
#include <immintrin.h>

#include "block.hpp"

namespace tagcase::detail {
namespace {

std::uint64_t mask_of(__m256i low_half, __m256i high_half) {
    const auto low = static_cast<std::uint32_t>(_mm256_movemask_epi8(low_half));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(high_half));
    return low | (std::uint64_t{high} << 32);
}

// Byte i of the result is 0x20 where bit i of `mask` is set, else 0.
__m256i case_bits_for(std::uint32_t mask) {
    // Copy mask byte k into lanes 8k to 8k+7 (the shuffle works within each
    // 128-bit lane, so the high lane picks bytes 2 and 3 of its own copy),
    // then keep the lanes whose own bit is set.
    const __m256i spread =
        _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(mask)),
                            _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2,
                                             2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
    const __m256i bit_of_lane = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201));
    const __m256i selected = _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit_of_lane), bit_of_lane);
    return _mm256_and_si256(selected, _mm256_set1_epi8(0x20));
}

} // namespace

Flags convert_avx2(const char* input, char* output, std::size_t size, Flags flags) noexcept {
    BlockState state(flags);
    const __m256i open = _mm256_set1_epi8('<');
    const __m256i close = _mm256_set1_epi8('>');
    const __m256i quote = _mm256_set1_epi8('"');
    // AVX2 compares only signed bytes: shifting 'a' to -128 makes 'a' to 'z'
    // exactly the bytes below -128 + 26.
    const __m256i shift_a_to_min = _mm256_set1_epi8(static_cast<char>(0x80 - 'a'));
    const __m256i past_z = _mm256_set1_epi8(static_cast<char>(-128 + 26));

    std::size_t offset = 0;
    for (; offset + block_size <= size; offset += block_size) {
        const auto* source = reinterpret_cast<const __m256i*>(input + offset);
        auto* target = reinterpret_cast<__m256i*>(output + offset);
        const __m256i low = _mm256_loadu_si256(source);
        const __m256i high = _mm256_loadu_si256(source + 1);
        const BlockMasks block{
            mask_of(_mm256_cmpeq_epi8(low, open), _mm256_cmpeq_epi8(high, open)),
            mask_of(_mm256_cmpeq_epi8(low, close), _mm256_cmpeq_epi8(high, close)),
            mask_of(_mm256_cmpeq_epi8(low, quote), _mm256_cmpeq_epi8(high, quote)),
            mask_of(_mm256_cmpgt_epi8(past_z, _mm256_add_epi8(low, shift_a_to_min)),
                    _mm256_cmpgt_epi8(past_z, _mm256_add_epi8(high, shift_a_to_min))),
        };
        const std::uint64_t raise = letters_to_raise<prefix_xor_by_clmul>(block, state);
        _mm256_storeu_si256(target, _mm256_sub_epi8(low, case_bits_for(static_cast<std::uint32_t>(raise))));
        _mm256_storeu_si256(target + 1,
                            _mm256_sub_epi8(high, case_bits_for(static_cast<std::uint32_t>(raise >> 32))));
    }
    return convert_bytewise(input + offset, output + offset, size - offset, state.flags());
}

} // namespace tagcase::detail
