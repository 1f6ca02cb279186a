// AVX-512BW kernel. Compiled with -mavx512bw -mpclmul; run only where the CPU
// and OS support both.
#include <immintrin.h>

#include "block.hpp"

namespace tagcase::detail {

Flags convert_avx512(const char* input, char* output, std::size_t size, Flags flags) noexcept {
    BlockState state(flags);
    const __m512i open = _mm512_set1_epi8('<');
    const __m512i close = _mm512_set1_epi8('>');
    const __m512i quote = _mm512_set1_epi8('"');
    const __m512i a = _mm512_set1_epi8('a');
    const __m512i alphabet_size = _mm512_set1_epi8(26);
    const __m512i case_bit = _mm512_set1_epi8(0x20);

    std::size_t offset = 0;
    for (; offset + block_size <= size; offset += block_size) {
        const __m512i bytes = _mm512_loadu_si512(input + offset);
        const BlockMasks block{
            _mm512_cmpeq_epi8_mask(bytes, open),
            _mm512_cmpeq_epi8_mask(bytes, close),
            _mm512_cmpeq_epi8_mask(bytes, quote),
            // 'a' to 'z' are the bytes whose distance above 'a' is below 26, unsigned.
            _mm512_cmplt_epu8_mask(_mm512_sub_epi8(bytes, a), alphabet_size),
        };
        const __mmask64 raise = letters_to_raise<prefix_xor_by_clmul>(block, state);
        _mm512_storeu_si512(output + offset, _mm512_mask_sub_epi8(bytes, raise, bytes, case_bit));
    }
    return convert_bytewise(input + offset, output + offset, size - offset, state.flags());
}

} // namespace tagcase::detail
