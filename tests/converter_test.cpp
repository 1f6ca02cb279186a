/*
 * Checks the public C++ and C interfaces by converting text and comparing the bytes and the final
 * flags with fixture expectations, literals or model_convert, the state-table model. The property
 * under test is that cutting a document into pieces does not change its conversion. Two flags,
 * in_tag and in_quote, carry the context from one piece to the next, so one converter or
 * tagcase_state must see the pieces in order. Random tests seed their generators with constants,
 * so the round or size in a failure message leads back to the same input on the same standard
 * library.
 */
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tagcase/tagcase.h>
#include <tagcase/tagcase.hpp>

#include "support/edge_cases.hpp"
#include "support/random_markup.hpp"
#include "support/reference_model.hpp"

namespace tagcase::testing {
namespace {

// Converts `input` in pieces cut at `cuts` (ascending offsets).
std::string convert_in_pieces(std::string input, const std::vector<std::size_t>& cuts, Converter& converter) {
    // The cuts must ascend and stay within the input: cut - start is unsigned and would wrap on a
    // step backwards. Equal cuts are fine and give an empty piece. For cuts {2, 2} on five bytes
    // the pieces are 2, 0 and 3 bytes long.
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        converter.convert(std::span<char>(input).subspan(start, cut - start));
        start = cut;
    }
    // The tail after the last cut, or the whole text when there are no cuts. It is empty when the
    // last cut is at the end.
    converter.convert(std::span<char>(input).subspan(start));
    return input;
}

// For callers that need only the text: the converter starts fresh and its final flags are dropped.
std::string convert_in_pieces(std::string input, const std::vector<std::size_t>& cuts) {
    Converter converter;
    return convert_in_pieces(std::move(input), cuts, converter);
}

TEST(Converter, StartsOutsideTagsAndQuotes) {
    const Converter converter;
    EXPECT_FALSE(converter.in_tag());
    EXPECT_FALSE(converter.in_quote());
}

TEST(EdgeCases, TheSharedFixtureIsRead) {
    // Stops the test before index 13 is read from a shorter list. An empty fixture would also let
    // the loop in the next test pass without checking anything.
    ASSERT_GE(edge_cases().size(), 17U);
    // The explicit length 10 keeps the bytes after the NUL, where a plain C string would end. The
    // literal is split after \x1A and \xFF because the hex escapes would otherwise take in the c
    // and d that follow.
    EXPECT_EQ(edge_cases()[13].input, std::string("<a\0b\x1A"
                                                  "c\xFF"
                                                  "d>e",
                                                  10));
}

TEST(Converter, EdgeCasesWholeSplitAnywhereAndByteByByte) {
    for (const auto& [input, expected] : edge_cases()) {
        SCOPED_TRACE(std::string(input));
        EXPECT_EQ(convert_in_pieces(std::string(input), {}), expected);
        // Both ends are included, so an empty first piece and an empty last piece are tried too.
        for (std::size_t cut = 0; cut <= input.size(); ++cut) {
            EXPECT_EQ(convert_in_pieces(std::string(input), {cut}), expected) << "cut at " << cut;
        }
        std::vector<std::size_t> every_byte;
        // Cuts at 1 to size - 1 make every piece one byte long: four bytes give the cuts 1, 2, 3.
        for (std::size_t cut = 1; cut < input.size(); ++cut) {
            every_byte.push_back(cut);
        }
        EXPECT_EQ(convert_in_pieces(std::string(input), every_byte), expected);
    }
}

TEST(Converter, FlagsReportWhereTheTextLeftOff) {
    struct Expected {
        std::string_view input;
        bool in_tag;
        bool in_quote;
    };
    // The flags are independent. In the third case the third quote mark opens a quote, the > ends
    // the tag but leaves in_quote set, and <br> holds no quote mark to clear it, so the end is
    // {false, true}. In the last case a quote mark outside a tag sets nothing.
    const Expected cases[] = {
        {"text <abc", true, false},
        {"<a>", false, false},
        {R"(<input value="a"b">ok<br>)", false, true},
        {R"(<a title="x)", true, true},
        {R"(x"y)", false, false},
    };
    for (const auto& [input, in_tag, in_quote] : cases) {
        Converter converter;
        std::string text(input);
        converter.convert(text);
        EXPECT_EQ(converter.in_tag(), in_tag) << input;
        EXPECT_EQ(converter.in_quote(), in_quote) << input;
    }
}

TEST(Converter, MatchesTheStateTableOnRandomInputSplitAtRandom) {
    std::mt19937_64 random(20261215);
    for (int round = 0; round < 2000; ++round) {
        // Every tenth round may be up to 5000 bytes long, the others up to 300.
        std::uniform_int_distribution<std::size_t> length(0, round % 10 == 0 ? 5000 : 300);
        const std::string input = random_markup(random, length(random));
        std::uniform_int_distribution<std::size_t> position(0, input.size());
        std::vector<std::size_t> cuts(std::uniform_int_distribution<std::size_t>(0, 4)(random));
        for (auto& cut : cuts) {
            cut = position(random);
        }
        // The positions are drawn in any order, and convert_in_pieces needs them ascending.
        std::sort(cuts.begin(), cuts.end());

        // model_convert moves this state along to the end of the input; the four states then map
        // onto the two flags below.
        State model_state = State::text;
        const std::string expected = model_convert(input, model_state);
        Converter converter;
        const std::string output = convert_in_pieces(input, cuts, converter);
        ASSERT_EQ(output.size(), input.size());
        ASSERT_EQ(output, expected) << "round " << round;
        EXPECT_EQ(converter.in_tag(), model_state == State::tag || model_state == State::quoted_in_tag);
        EXPECT_EQ(converter.in_quote(),
                  model_state == State::quoted_in_tag || model_state == State::quoted_in_text);
    }
}

// The same document split at the same places, converted in place by the C++
// interface, into another buffer by the C++ interface, and both ways by the
// C interface: four equal results, and the input read-only where it is one.
TEST(Converter, EveryFormGivesTheSameResultOnTheSamePieces) {
    std::mt19937_64 random(14);
    for (int round = 0; round < 300; ++round) {
        const std::string input = random_markup(random, round % 10 == 0 ? 3000 : 300);
        std::vector<std::size_t> cuts(3);
        for (auto& cut : cuts) {
            cut = std::uniform_int_distribution<std::size_t>(0, input.size())(random);
        }
        std::sort(cuts.begin(), cuts.end());
        // Added after sorting, so the order holds and the loop below also converts the tail: three
        // random cuts make four pieces.
        cuts.push_back(input.size());
        const std::string expected = model_convert(input);

        Converter in_place;
        Converter copying;
        tagcase_state c_in_place = TAGCASE_STATE_INIT;
        tagcase_state c_copying = TAGCASE_STATE_INIT;
        std::string in_place_text = input;
        std::string copied(input.size(), '\0');
        std::string c_in_place_text = input;
        std::string c_copied(input.size(), '\0');
        const std::string_view read_only = input;
        std::size_t start = 0;
        for (const std::size_t cut : cuts) {
            const std::size_t size = cut - start;
            in_place.convert(std::span<char>(in_place_text).subspan(start, size));
            // The output span runs to the end of the buffer and is usually longer than the piece,
            // which convert accepts; only a shorter one is refused.
            copying.convert(read_only.substr(start, size), std::span<char>(copied).subspan(start));
            tagcase_convert(&c_in_place, c_in_place_text.data() + start, size);
            tagcase_convert_copy(&c_copying, input.data() + start, c_copied.data() + start, size);
            // Comparing after every piece shows a drift in the flags at the piece where it starts.
            // The C flags must equal exactly 0 or 1 here, since they are compared with bool as
            // integers.
            ASSERT_EQ(copying.in_tag(), in_place.in_tag());
            ASSERT_EQ(copying.in_quote(), in_place.in_quote());
            ASSERT_EQ(c_in_place.in_tag, in_place.in_tag());
            ASSERT_EQ(c_in_place.in_quote, in_place.in_quote());
            ASSERT_EQ(c_copying.in_tag, in_place.in_tag());
            ASSERT_EQ(c_copying.in_quote, in_place.in_quote());
            start = cut;
        }
        ASSERT_EQ(in_place_text, expected) << "round " << round;
        ASSERT_EQ(copied, expected) << "round " << round;
        ASSERT_EQ(c_in_place_text, expected) << "round " << round;
        ASSERT_EQ(c_copied, expected) << "round " << round;
    }
}

TEST(Converter, RefusesAnOutputShorterThanTheInput) {
    Converter converter;
    const std::string_view input = "<a>";
    std::string output = "..";
    EXPECT_THROW(converter.convert(input, output), std::length_error);
    EXPECT_EQ(output, "..");
    // Converting just the two bytes that fit, "<a", would have left in_tag set.
    EXPECT_FALSE(converter.in_tag()) << "the state moved";
}

TEST(Converter, AdvancesWithoutWritingAndResumesWhereAnotherStood) {
    // The front of a document only advanced over, the rest converted by a
    // converter made from the flags it reached: the rest comes out as in
    // the whole, and the front as it was.
    std::mt19937_64 random(9);
    for (int round = 0; round < 300; ++round) {
        const std::string input = random_markup(random, 3000);
        const std::size_t cut = std::uniform_int_distribution<std::size_t>(0, input.size())(random);
        std::string whole = input;
        Converter converter;
        converter.convert(whole);
        const std::string front = input.substr(0, cut);
        Converter scanner;
        scanner.advance(front);
        std::string rest = input.substr(cut);
        // The two flags are all that is handed over, so this also shows that a converter holds no
        // other context that matters.
        Converter resumed(scanner.in_tag(), scanner.in_quote());
        resumed.convert(rest);
        ASSERT_EQ(rest, whole.substr(cut)) << "cut at " << cut;
        ASSERT_EQ(front, input.substr(0, cut));
        ASSERT_EQ(resumed.in_tag(), converter.in_tag());
        ASSERT_EQ(resumed.in_quote(), converter.in_quote());
    }
}

// The C state as another language may hand it over: any non-zero byte is a
// set flag, whatever the length of the text and so whatever the kernel's
// path; the flags come back as 0 or 1.
TEST(CState, AnyNonZeroFlagIsSet) {
    // Two bytes with no padding and no alignment demand, so other languages can lay the state out
    // as a plain byte pair.
    static_assert(sizeof(tagcase_state) == 2 && alignof(tagcase_state) == 1);
    struct Start {
        unsigned char in_tag;
        unsigned char in_quote;
        State model;
    };
    // The values 2, 0xfe, 0x80 and 0x40 have a clear lowest bit, so code that tested only that bit
    // would take them for unset.
    const Start starts[] = {
        {2, 0, State::tag},
        {1, 0xfe, State::quoted_in_tag},
        {0xff, 0xff, State::quoted_in_tag},
        {0, 0x80, State::quoted_in_text},
        {0x40, 0, State::tag},
    };
    std::mt19937_64 random(5);
    // Size 0 counts as well: even an empty text must turn {2, 0} into {1, 0}.
    for (std::size_t size = 0; size <= 200; ++size) {
        const std::string input = random_markup(random, size);
        for (const auto& start : starts) {
            // A fresh copy for each start, because model_convert changes it.
            State model_state = start.model;
            const std::string expected = model_convert(input, model_state);
            tagcase_state in_place{start.in_tag, start.in_quote};
            tagcase_state copying{start.in_tag, start.in_quote};
            tagcase_state advanced{start.in_tag, start.in_quote};
            std::string text = input;
            std::string copied(size, '\0');
            tagcase_convert(&in_place, text.data(), size);
            tagcase_convert_copy(&copying, input.data(), copied.data(), size);
            tagcase_advance(&advanced, input.data(), size);
            const unsigned char in_tag = model_state == State::tag || model_state == State::quoted_in_tag;
            const unsigned char in_quote =
                model_state == State::quoted_in_tag || model_state == State::quoted_in_text;
            // int{} makes the flags print as numbers; an unsigned char would be streamed as a
            // character.
            ASSERT_EQ(text, expected)
                << "size " << size << ", from {" << int{start.in_tag} << ", " << int{start.in_quote} << "}";
            ASSERT_EQ(copied, expected) << "size " << size;
            for (const tagcase_state& after : {in_place, copying, advanced}) {
                ASSERT_EQ(after.in_tag, in_tag) << "size " << size;
                ASSERT_EQ(after.in_quote, in_quote) << "size " << size;
            }
        }
    }
}

TEST(CState, ResetAndEmptyTextsWithoutBuffers) {
    // Both flags start set, so a call that cleared them on an empty text would show, and the reset
    // has something to clear.
    tagcase_state state{1, 1};
    tagcase_convert(&state, nullptr, 0);
    tagcase_convert_copy(&state, nullptr, nullptr, 0);
    tagcase_advance(&state, nullptr, 0);
    EXPECT_EQ(state.in_tag, 1);
    EXPECT_EQ(state.in_quote, 1);
    tagcase_reset(&state);
    EXPECT_EQ(state.in_tag, 0);
    EXPECT_EQ(state.in_quote, 0);
    const tagcase_state initial = TAGCASE_STATE_INIT;
    EXPECT_EQ(initial.in_tag, 0);
    EXPECT_EQ(initial.in_quote, 0);
}

TEST(Version, TheLibraryAndItsHeadersAgree) {
    EXPECT_EQ(version(), TAGCASE_VERSION_STRING);
    // STREQ compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(tagcase_version(), TAGCASE_VERSION_STRING);
    EXPECT_EQ(std::string(TAGCASE_VERSION_STRING), std::to_string(TAGCASE_VERSION_MAJOR) + "." +
                                                       std::to_string(TAGCASE_VERSION_MINOR) + "." +
                                                       std::to_string(TAGCASE_VERSION_PATCH));
    EXPECT_EQ(kernel_name(), tagcase_kernel_name());
    // Two decimal digits each for minor and patch: 1.2.3 gives 10000 + 200 + 3 = 10203.
    EXPECT_EQ(TAGCASE_VERSION_NUMBER,
              TAGCASE_VERSION_MAJOR * 10000L + TAGCASE_VERSION_MINOR * 100L + TAGCASE_VERSION_PATCH);
    // The function answers for the linked library and the macro for the header, so a mismatched
    // pair fails here.
    EXPECT_EQ(tagcase_version_number(), TAGCASE_VERSION_NUMBER);
}

} // namespace
} // namespace tagcase::testing
