// WebAssembly SIMD kernel (128-bit vectors). Compiled with -msimd128 into
// the module that JavaScript loads where the runtime validates SIMD.
#include <wasm_simd128.h>

#include "block.hpp"

namespace tagcase::detail {
namespace {

struct Quarters {
    v128_t part[4];
};

template <typename Test> std::uint64_t mask_of(const Quarters& bytes, Test test) {
    std::uint64_t mask = 0;
    for (int k = 0; k < 4; ++k) {
        mask |= std::uint64_t{wasm_i8x16_bitmask(test(bytes.part[k]))} << (16 * k);
    }
    return mask;
}

// Byte i of the result is 0x20 where bit i of the 16-bit `mask` is set, else 0.
v128_t case_bits_for(std::uint32_t mask) {
    // Copy mask byte 0 into lanes 0-7 and byte 1 into lanes 8-15, then keep
    // the lanes whose own bit is set.
    const v128_t spread =
        wasm_i8x16_swizzle(wasm_i16x8_splat(static_cast<std::int16_t>(mask)),
                           wasm_i8x16_const(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1));
    const v128_t bit_of_lane = wasm_i64x2_const_splat(static_cast<std::int64_t>(0x8040201008040201));
    const v128_t selected = wasm_i8x16_eq(wasm_v128_and(spread, bit_of_lane), bit_of_lane);
    return wasm_v128_and(selected, wasm_i8x16_const_splat(0x20));
}

} // namespace

Flags convert_simd128(const char* input, char* output, std::size_t size, Flags flags) noexcept {
    BlockState state(flags);
    const v128_t open = wasm_i8x16_const_splat('<');
    const v128_t close = wasm_i8x16_const_splat('>');
    const v128_t quote = wasm_i8x16_const_splat('"');
    const v128_t a = wasm_i8x16_const_splat('a');
    const v128_t letters = wasm_i8x16_const_splat(26);

    std::size_t offset = 0;
    for (; offset + block_size <= size; offset += block_size) {
        Quarters bytes{};
        for (int k = 0; k < 4; ++k) {
            bytes.part[k] = wasm_v128_load(input + offset + 16 * k);
        }
        const BlockMasks block{
            mask_of(bytes, [&](v128_t v) { return wasm_i8x16_eq(v, open); }),
            mask_of(bytes, [&](v128_t v) { return wasm_i8x16_eq(v, close); }),
            mask_of(bytes, [&](v128_t v) { return wasm_i8x16_eq(v, quote); }),
            // Unsigned: 'a' to 'z' are the bytes less than 26 once 'a' is 0.
            mask_of(bytes, [&](v128_t v) { return wasm_u8x16_lt(wasm_i8x16_sub(v, a), letters); }),
        };
        const std::uint64_t raise = letters_to_raise<prefix_xor_by_shifts>(block, state);
        for (int k = 0; k < 4; ++k) {
            const auto quarter_mask = static_cast<std::uint32_t>((raise >> (16 * k)) & 0xFFFF);
            wasm_v128_store(output + offset + 16 * k,
                            wasm_i8x16_sub(bytes.part[k], case_bits_for(quarter_mask)));
        }
    }
    return convert_bytewise(input + offset, output + offset, size - offset, state.flags());
}

} // namespace tagcase::detail
