// Random test inputs, weighted towards the bytes the rule turns on.
#pragma once

#include <random>
#include <string>

namespace tagcase::testing {

// Dense input changes state every few bytes; sparse input has long tags,
// quotes and text, so that states run across many vector blocks.
enum class Density { dense, sparse };

inline std::string random_markup(std::mt19937_64& random, std::size_t size,
                                 Density density = Density::dense) {
    static constexpr char favoured[] = {'<', '>', '"', '<', '>', '"',  'a',  'q',    'z',    'A',
                                        'Z', '`', '{', ' ', '=', '\'', '\0', '\x1A', '\x80', '\xFF'};
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof favoured) + 7);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::string text(size, '\0');
    std::uniform_int_distribution<int> one_in_sixty(0, 59);
    std::uniform_int_distribution<int> letter('a', 'z');
    for (char& c : text) {
        if (density == Density::sparse && one_in_sixty(random) != 0) {
            c = static_cast<char>(letter(random));
            continue;
        }
        const int choice = pick(random);
        c = choice < static_cast<int>(sizeof favoured) ? favoured[choice]
                                                       : static_cast<char>(any_byte(random));
    }
    return text;
}

} // namespace tagcase::testing
