// Conversion kernels: one signature, one implementation per instruction set.
// convert_bytewise states the rule plainly; every kernel must match it byte
// for byte.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tagcase::detail {

struct Flags {
    bool in_tag = false;
    bool in_quote = false;

    friend bool operator==(Flags, Flags) = default;
};

// Converts `size` bytes from `input` into `output`, starting in state `flags`,
// and returns the state the last byte left. `output` is `input` to convert in
// place; otherwise the two must not overlap. Each block is read whole before
// any of it is written, which is what makes in place work.
using KernelFunction = Flags (*)(const char* input, char* output, std::size_t size, Flags flags) noexcept;

struct Kernel {
    std::string_view name;
    KernelFunction convert;
};

Flags convert_bytewise(const char* input, char* output, std::size_t size, Flags flags) noexcept;

Flags convert_scalar(const char* input, char* output, std::size_t size, Flags flags) noexcept;
#if defined(__x86_64__) || defined(__i386__)
Flags convert_sse2(const char* input, char* output, std::size_t size, Flags flags) noexcept;
Flags convert_avx2(const char* input, char* output, std::size_t size, Flags flags) noexcept;
Flags convert_avx512(const char* input, char* output, std::size_t size, Flags flags) noexcept;
#endif
#if defined(__wasm_simd128__)
Flags convert_simd128(const char* input, char* output, std::size_t size, Flags flags) noexcept;
#endif
#if defined(__aarch64__)
Flags convert_neon(const char* input, char* output, std::size_t size, Flags flags) noexcept;
#endif

// The kernels this CPU and OS can run, best first; the scalar one is last
// (but for WebAssembly's SIMD module, which holds no other).
std::span<const Kernel> supported_kernels() noexcept;

// The first of supported_kernels(), chosen once.
const Kernel& best_kernel() noexcept;

// Moves `flags` over `size` bytes of `input` as `kernel` converting them
// would, writing nothing the caller sees.
Flags advance(const Kernel& kernel, const char* input, std::size_t size, Flags flags) noexcept;

// Converts on the best kernel from the flags given, and leaves them where the
// text ends: what both interfaces, C++ and C, do with their state.
inline void convert_on_best_kernel(const char* input, char* output, std::size_t size, bool& in_tag,
                                   bool& in_quote) noexcept {
    const Flags flags = best_kernel().convert(input, output, size, {in_tag, in_quote});
    in_tag = flags.in_tag;
    in_quote = flags.in_quote;
}

inline void advance_on_best_kernel(const char* input, std::size_t size, bool& in_tag,
                                   bool& in_quote) noexcept {
    const Flags flags = advance(best_kernel(), input, size, {in_tag, in_quote});
    in_tag = flags.in_tag;
    in_quote = flags.in_quote;
}

} // namespace tagcase::detail
