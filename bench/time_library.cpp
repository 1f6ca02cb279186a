// Times the library's C interface on the first SIZE bytes of a file held in
// memory, the way a C program calls it: in place, and into a buffer it
// allocates for each call (as a language binding that returns a new object
// must). Prints one line per way: its name and the
// median of REPEATS samples in nanoseconds per call, a sample being as many
// calls as make 64 MiB (one call of 64 MiB, 64 of 1 MiB), after one sample
// unmeasured. The yardstick for the bindings' benchmarks (bench/py_bench.py),
// which time their calls on the same bytes in the same way.
//
// usage: tagcase_time_library FILE SIZE REPEATS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <tagcase/tagcase.h>

namespace {

template <typename Call> long long median_nanoseconds(long repeats, std::size_t calls, Call call) {
    std::vector<long long> times;
    for (long i = -1; i < repeats; ++i) {
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t k = 0; k < calls; ++k) {
            call();
        }
        const auto stop = std::chrono::steady_clock::now();
        if (i >= 0) {
            const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
            times.push_back(total / static_cast<long long>(calls));
        }
    }
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: tagcase_time_library FILE SIZE REPEATS\n", stderr);
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::string document((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto size = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
    const long repeats = std::strtol(argv[3], nullptr, 10);
    if (!file || size == 0 || size > document.size() || repeats <= 0) {
        std::fprintf(stderr, "tagcase_time_library: cannot read %zu bytes from %s, or no repeats\n", size,
                     argv[1]);
        return 1;
    }
    document.resize(size);
    tagcase_state state{};
    const std::size_t calls = std::max(std::size_t{1}, (std::size_t{64} << 20) / size);

    const long long in_place = median_nanoseconds(repeats, calls, [&] {
        tagcase_reset(&state);
        tagcase_convert(&state, document.data(), size);
    });
    const long long fresh = median_nanoseconds(repeats, calls, [&] {
        // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): malloc, as a C binding allocates
        const std::unique_ptr<char, decltype(&std::free)> buffer(static_cast<char*>(std::malloc(size)),
                                                                 std::free);
        if (!buffer) {
            std::fputs("tagcase_time_library: out of memory\n", stderr);
            std::exit(1);
        }
        tagcase_reset(&state);
        tagcase_convert_copy(&state, document.data(), buffer.get(), size);
        // Keeps the compiler from dropping the unread buffer.
        asm volatile("" : : "r"(buffer.get()) : "memory");
    });
    std::printf("in_place %lld\ninto_new_buffer %lld\n", in_place, fresh);
    return 0;
}
