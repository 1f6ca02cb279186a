// Kernel throughput on buffers that stay in cache, one benchmark per kernel
// and input, named kernel/input; and, per kernel, a read-only input converted
// into another buffer, in one pass (kernel/html/into-buffer) and as a copy
// followed by conversion in place (kernel/html/copy-then-convert).
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "kernels.hpp"
#include "sample_markup.hpp"

namespace {

constexpr std::size_t sample_size = std::size_t{64} * 1024;

enum class Form { in_place, into_buffer, copy_then_convert };

void convert_repeatedly(benchmark::State& state, tagcase::detail::Kernel kernel, const std::string& sample,
                        Form form) {
    // Converting again what is already converted does the same work, since the
    // delimiters and so the states stay where they were, and no kernel
    // branches on the data. (A kernel that skipped blocks with nothing to
    // raise would need a fresh copy of the sample for every pass.)
    std::string buffer = sample;
    std::string output(sample.size(), '\0');
    for (auto _ : state) {
        tagcase::detail::Flags flags;
        switch (form) {
        case Form::in_place:
            flags = kernel.convert(buffer.data(), buffer.data(), buffer.size(), {});
            break;
        case Form::into_buffer:
            flags = kernel.convert(sample.data(), output.data(), sample.size(), {});
            break;
        case Form::copy_then_convert:
            std::memcpy(output.data(), sample.data(), sample.size());
            flags = kernel.convert(output.data(), output.data(), output.size(), {});
            break;
        }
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
            benchmark::RegisterBenchmark(name.c_str(), convert_repeatedly, kernel, input.make(sample_size),
                                         Form::in_place);
        }
        const std::string html = tagcase::bench::html_sample(sample_size);
        const std::string prefix = std::string(kernel.name) + "/html/";
        benchmark::RegisterBenchmark((prefix + "into-buffer").c_str(), convert_repeatedly, kernel, html,
                                     Form::into_buffer);
        benchmark::RegisterBenchmark((prefix + "copy-then-convert").c_str(), convert_repeatedly, kernel, html,
                                     Form::copy_then_convert);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
