// The library's C interface called as a C program calls it, for
// bench/py_bench.py to time through ctypes in its own process, interleaved
// with the Python package on the same buffers: in place, and into memory
// fresh from the allocator, with the advice the package gives its results
// (huge pages for the interior of 8 MiB and more), as a binding that
// returns a new object must.
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <tagcase/tagcase.h>

#define TIME_LIBRARY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
constexpr std::size_t huge_pages_from = std::size_t{8} << 20;

void prefer_huge_pages(const char* memory, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (size >= huge_pages_from) {
        const auto begin = (reinterpret_cast<std::uintptr_t>(memory) + huge_page - 1) & ~(huge_page - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(memory) + size) & ~(huge_page - 1);
        if (end > begin) {
            // NOLINTNEXTLINE(performance-no-int-to-ptr): the address madvise takes
            (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
        }
    }
#else
    (void)memory;
    (void)size;
#endif
}

} // namespace

// Converts SIZE bytes at TEXT in place, from the start of a document.
TIME_LIBRARY_EXPORT void time_library_in_place(char* text, std::size_t size) {
    tagcase_state state{};
    tagcase_convert(&state, text, size);
}

// Converts SIZE bytes at INPUT into a buffer allocated for the call, then
// freed; 0, or -1 when out of memory.
TIME_LIBRARY_EXPORT int time_library_into_new_buffer(const char* input, std::size_t size) {
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-no-malloc): malloc, as a C binding
    // allocates
    auto* output = static_cast<char*>(std::malloc(size));
    if (output == nullptr) {
        return -1;
    }
    prefer_huge_pages(output, size);
    tagcase_state state{};
    tagcase_convert_copy(&state, input, output, size);
    // Keeps the compiler from dropping the unread buffer.
    asm volatile("" : : "r"(output) : "memory");
    std::free(output); // NOLINT(cppcoreguidelines-owning-memory,cppcoreguidelines-no-malloc)
    return 0;
}
