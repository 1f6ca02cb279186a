// Every kernel this machine can run must match the bytewise rule exactly.
#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tagcase/tagcase.hpp>

#include "kernels.hpp"
#include "support/edge_cases.hpp"
#include "support/random_markup.hpp"
#include "support/reference_model.hpp"

namespace tagcase::detail {
// Names the kernel in test output.
void PrintTo(const Kernel& kernel, std::ostream* out) {
    *out << kernel.name;
}
} // namespace tagcase::detail

namespace tagcase::testing {
namespace {

using detail::Flags;
using detail::Kernel;

class KernelTest : public ::testing::TestWithParam<Kernel> {};

enum class Placement { in_place, separate };

// Runs `kernel` on `input` placed at `alignment` bytes into a buffer, either
// in place or into another buffer at another alignment, which must then come
// out whole while the input stays as it was.
std::pair<std::string, Flags> run_kernel(const Kernel& kernel, std::string_view input, std::size_t alignment,
                                         Flags flags, Placement placement = Placement::in_place) {
    std::string buffer(alignment, '\0');
    buffer.append(input);
    if (placement == Placement::in_place) {
        const Flags after =
            kernel.convert(buffer.data() + alignment, buffer.data() + alignment, input.size(), flags);
        return {buffer.substr(alignment), after};
    }
    const std::size_t output_alignment = (alignment + 13) % 64;
    const std::size_t guard = 16; // bytes past the end that must stay untouched
    std::string output(output_alignment + input.size() + guard, '#');
    const Flags after =
        kernel.convert(buffer.data() + alignment, output.data() + output_alignment, input.size(), flags);
    EXPECT_EQ(buffer.substr(alignment), input) << "the input changed";
    EXPECT_EQ(output.substr(0, output_alignment) + output.substr(output_alignment + input.size()),
              std::string(output_alignment + guard, '#'))
        << "written outside the output";
    return {output.substr(output_alignment, input.size()), after};
}

TEST_P(KernelTest, EdgeCasesAtEveryPlaceInABlock) {
    // Digits neither change nor change anything, so padding keeps each case's
    // expected output while moving it across block boundaries.
    for (const auto& [input, expected] : edge_cases()) {
        for (std::size_t before = 0; before < 70; ++before) {
            const auto padded = [before](std::string_view middle) {
                std::string text(before, '0');
                text.append(middle).append(140 - before, '0');
                return text;
            };
            for (const Placement placement : {Placement::in_place, Placement::separate}) {
                const auto [output, flags] = run_kernel(GetParam(), padded(input), before % 7, {}, placement);
                ASSERT_EQ(output, padded(expected))
                    << "input " << std::string(input) << " after " << before << " bytes"
                    << (placement == Placement::separate ? ", into another buffer" : "");
            }
        }
    }
}

TEST_P(KernelTest, MatchesTheRuleOnRandomInput) {
    const Kernel& kernel = GetParam();
    std::mt19937_64 random(64);
    std::uniform_int_distribution<std::size_t> short_length(0, 300);
    std::uniform_int_distribution<std::size_t> long_length(300, 20000);
    std::uniform_int_distribution<int> coin(0, 1);
    for (int round = 0; round < 3000; ++round) {
        const std::size_t length = round % 20 == 0 ? long_length(random) : short_length(random);
        const auto density = coin(random) != 0 ? Density::dense : Density::sparse;
        const std::string input = random_markup(random, length, density);
        const Flags flags{coin(random) != 0, coin(random) != 0};
        const std::size_t alignment = static_cast<std::size_t>(round) % 64;

        std::string expected = input;
        const Flags expected_flags =
            detail::convert_bytewise(expected.data(), expected.data(), expected.size(), flags);
        const auto placement = round % 2 == 0 ? Placement::in_place : Placement::separate;
        const auto [output, output_flags] = run_kernel(kernel, input, alignment, flags, placement);
        ASSERT_EQ(output, expected) << "round " << round << ", length " << length;
        ASSERT_EQ(output_flags, expected_flags) << "round " << round;
    }
}

TEST_P(KernelTest, CarriesFlagsAcrossCalls) {
    // A document converted in pieces by one kernel comes out as if whole.
    const Kernel& kernel = GetParam();
    std::mt19937_64 random(7);
    for (int round = 0; round < 300; ++round) {
        const std::string input =
            random_markup(random, 1000, round % 2 == 0 ? Density::dense : Density::sparse);
        std::string whole = input;
        const Flags whole_flags = detail::convert_bytewise(whole.data(), whole.data(), whole.size(), {});
        // The first piece in place, the second into another buffer.
        std::string pieces = input;
        const std::size_t cut = std::uniform_int_distribution<std::size_t>(0, input.size())(random);
        const Flags middle = kernel.convert(pieces.data(), pieces.data(), cut, {});
        const Flags end =
            kernel.convert(input.data() + cut, pieces.data() + cut, pieces.size() - cut, middle);
        ASSERT_EQ(pieces, whole) << "cut at " << cut;
        ASSERT_EQ(end, whole_flags);
    }
}

TEST_P(KernelTest, RangesConvertFromTheirScannedStatesExactlyAsTheWhole) {
    // A document cut into 1 to 64 ranges (some empty). Each range advanced
    // from both in-tag starts gives its effect; scanning the effects left to
    // right gives each range's starting state, the same that advancing range
    // after range reaches; every range converted from its state gives
    // exactly the whole's conversion.
    const Kernel& kernel = GetParam();
    std::mt19937_64 random(28);
    for (int round = 0; round < 300; ++round) {
        const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 20000)(random);
        const std::string input =
            random_markup(random, length, round % 2 == 0 ? Density::dense : Density::sparse);
        std::string whole = input;
        const Flags whole_flags = detail::convert_bytewise(whole.data(), whole.data(), whole.size(), {});

        std::vector<std::size_t> cuts{0, input.size()};
        const std::size_t ranges = std::uniform_int_distribution<std::size_t>(1, 64)(random);
        for (std::size_t k = 1; k < ranges; ++k) {
            cuts.push_back(std::uniform_int_distribution<std::size_t>(0, input.size())(random));
        }
        std::sort(cuts.begin(), cuts.end());

        std::string converted(input.size(), '\0');
        Flags scanned{};
        Flags sequential{};
        for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
            const char* range = input.data() + cuts[k];
            const std::size_t size = cuts[k + 1] - cuts[k];
            const std::array<Flags, 2> effect{detail::advance(kernel, range, size, {false, false}),
                                              detail::advance(kernel, range, size, {true, false})};
            ASSERT_EQ(scanned, sequential) << "range " << k;
            kernel.convert(range, converted.data() + cuts[k], size, scanned);
            const Flags& from_here = effect[scanned.in_tag ? 1 : 0];
            scanned = {from_here.in_tag, scanned.in_quote != from_here.in_quote};
            sequential = detail::advance(kernel, range, size, sequential);
        }
        ASSERT_EQ(converted, whole) << ranges << " ranges";
        ASSERT_EQ(scanned, whole_flags);
        ASSERT_EQ(sequential, whole_flags);
    }
}

INSTANTIATE_TEST_SUITE_P(Supported, KernelTest,
                         ::testing::ValuesIn(detail::supported_kernels().begin(),
                                             detail::supported_kernels().end()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Bytewise, MatchesTheStateTable) {
    std::mt19937_64 random(1);
    for (int round = 0; round < 1000; ++round) {
        const std::string input =
            random_markup(random, 200, round % 2 == 0 ? Density::dense : Density::sparse);
        std::string output = input;
        detail::convert_bytewise(output.data(), output.data(), output.size(), {});
        ASSERT_EQ(output, model_convert(input)) << "round " << round;
    }
}

TEST(KernelSelection, UsesTheBestSupportedKernel) {
    const auto kernels = detail::supported_kernels();
    ASSERT_FALSE(kernels.empty());
    EXPECT_EQ(kernels.back().name, "scalar");
    EXPECT_EQ(kernel_name(), kernels.front().name);
}

} // namespace
} // namespace tagcase::testing
