#include <atomic>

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
    // Room for every kernel detect_kernels() can add on any one target. A
    // plain array: std::array's and std::span's accessors check their index
    // under -D_GLIBCXX_ASSERTIONS (distributions' default flags) by calling
    // into libstdc++, which the static library must not need.
    Kernel kernels[4]{};
    std::size_t count = 0;

    void add(Kernel kernel) { kernels[count++] = kernel; }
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

// Detected once, by the first thread to ask; threads that ask meanwhile wait
// the microseconds it takes. Atomics rather than a function's static, whose
// guard would come from the C++ runtime: the static library needs none, so
// that C programs link it with the C compiler alone.
namespace {
constinit KernelList detected;
enum : int { not_detected, detecting, ready };
#if defined(__GNUC__)
// GCC's and Clang's builtins: std::atomic's members check their memory order
// with an assertion under -D_GLIBCXX_ASSERTIONS, a call into libstdc++ where
// nothing is inlined (-O0).
constinit int detection = not_detected;
int detection_now() noexcept {
    return __atomic_load_n(&detection, __ATOMIC_ACQUIRE);
}
bool claim_detection() noexcept {
    int expected = not_detected;
    return __atomic_compare_exchange_n(&detection, &expected, detecting, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}
void detection_done() noexcept {
    __atomic_store_n(&detection, ready, __ATOMIC_RELEASE);
}
#else
constinit std::atomic<int> detection{not_detected};
int detection_now() noexcept {
    return detection.load(std::memory_order_acquire);
}
bool claim_detection() noexcept {
    int expected = not_detected;
    return detection.compare_exchange_strong(expected, detecting, std::memory_order_acquire);
}
void detection_done() noexcept {
    detection.store(ready, std::memory_order_release);
}
#endif
} // namespace

std::span<const Kernel> supported_kernels() noexcept {
    if (detection_now() != ready) {
        if (claim_detection()) {
            detected = detect_kernels();
            detection_done();
        } else {
            while (detection_now() != ready) {
            }
        }
    }
    return {detected.kernels, detected.count};
}

const Kernel& best_kernel() noexcept {
    // The list always ends with the portable kernel, so it is never empty.
    return *supported_kernels().data();
}

} // namespace tagcase::detail
