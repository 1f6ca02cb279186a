// Kernel throughput on buffers that stay in cache, one benchmark per kernel
// and input, named kernel/input.
#include <string>

#include <benchmark/benchmark.h>

#include "kernels.hpp"
#include "sample_markup.hpp"

namespace {

constexpr std::size_t sample_size = std::size_t{64} * 1024;

void convert_repeatedly(benchmark::State& state, tagcase::detail::Kernel kernel, const std::string& sample) {
    // Converting again what is already converted does the same work, since the
    // delimiters and so the states stay where they were, and no kernel
    // branches on the data. (A kernel that skipped blocks with nothing to
    // raise would need a fresh copy of the sample for every pass.)
    std::string buffer = sample;
    for (auto _ : state) {
        const auto flags = kernel.convert(buffer.data(), buffer.size(), {});
        benchmark::DoNotOptimize(flags);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sample.size()));
}

const struct {
    const char* name;
    std::string (*make)(std::size_t);
} inputs[] = {
    {"html", tagcase::bench::html_sample},
    {"dense", tagcase::bench::dense_sample},
    {"text", tagcase::bench::text_sample},
};

} // namespace

int main(int argc, char** argv) {
    for (const auto& kernel : tagcase::detail::supported_kernels()) {
        for (const auto& input : inputs) {
            const std::string name = std::string(kernel.name) + "/" + input.name;
            benchmark::RegisterBenchmark(name.c_str(), convert_repeatedly, kernel, input.make(sample_size));
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
