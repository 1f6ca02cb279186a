#include <array>

#include "kernels.hpp"

namespace tagcase::detail {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// __builtin_cpu_supports also checks that the OS saves the wider registers.
bool cpu_runs_avx512() {
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("pclmul");
}
bool cpu_runs_avx2() {
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
}
bool cpu_runs_sse2() {
    return __builtin_cpu_supports("sse2");
}
#endif

struct KernelList {
    std::array<Kernel, 4> kernels{};
    std::size_t count = 0;

    void add(Kernel kernel) { kernels.at(count++) = kernel; }
};

KernelList detect_kernels() {
    KernelList list;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (cpu_runs_avx512()) {
        list.add({"avx512", convert_avx512});
    }
    if (cpu_runs_avx2()) {
        list.add({"avx2", convert_avx2});
    }
    if (cpu_runs_sse2()) {
        list.add({"sse2", convert_sse2});
    }
#elif defined(__aarch64__)
    list.add({"neon", convert_neon});
#elif defined(__wasm_simd128__)
    // The WebAssembly module with SIMD is loaded only where the runtime has
    // it, and carries no other kernel: the one without SIMD is another module.
    list.add({"simd128", convert_simd128});
    return list;
#endif
    list.add({"scalar", convert_scalar});
    return list;
}

} // namespace

std::span<const Kernel> supported_kernels() noexcept {
    static const KernelList list = detect_kernels();
    return {list.kernels.data(), list.count};
}

const Kernel& best_kernel() noexcept {
    static const Kernel& best = supported_kernels().front();
    return best;
}

} // namespace tagcase::detail
