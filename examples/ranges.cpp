// Converts standard input on several threads: the document is cut into
// ranges, each range's effect on the flags is found in parallel, a scan in
// order gives each range its starting flags, and the ranges then convert in
// parallel, each exactly as it would within the whole.
#include <tagcase/tagcase.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <span>
#include <thread>
#include <vector>

namespace {

struct Flags {
    bool in_tag = false;
    bool in_quote = false;
};

// The flags after a range, from in_tag clear and from in_tag set (in_quote
// clear in both: a quote flips it, whatever it was).
struct Effect {
    Flags from_outside;
    Flags from_inside;
};

Effect effect_of(std::span<const char> range) {
    tagcase::Converter outside;
    tagcase::Converter inside(true, false);
    outside.advance(range);
    inside.advance(range);
    return {{outside.in_tag(), outside.in_quote()}, {inside.in_tag(), inside.in_quote()}};
}

} // namespace

int main() {
    std::vector<char> document{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
    const std::size_t count = std::max(2U, std::thread::hardware_concurrency());
    const std::size_t step = document.size() / count + 1;
    std::vector<std::span<char>> ranges;
    for (std::size_t start = 0; start < document.size(); start += step) {
        ranges.emplace_back(document.data() + start, std::min(step, document.size() - start));
    }

    std::vector<Effect> effects(ranges.size());
    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            threads.emplace_back([&, i] { effects[i] = effect_of(ranges[i]); });
        }
    }

    std::vector<Flags> starts(ranges.size());
    Flags flags;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        starts[i] = flags;
        const Flags& effect = flags.in_tag ? effects[i].from_inside : effects[i].from_outside;
        flags = {effect.in_tag, flags.in_quote != effect.in_quote};
    }

    {
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            threads.emplace_back([&, i] {
                tagcase::Converter converter(starts[i].in_tag, starts[i].in_quote);
                converter.convert(ranges[i]);
            });
        }
    }
    return std::fwrite(document.data(), 1, document.size(), stdout) == document.size() ? 0 : 1;
}
