// Sample inputs for the benchmarks, generated so that runs are repeatable.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

namespace tagcase::bench {

// Markup shaped like a real page: nested elements, quoted and unquoted
// attributes, runs of prose, the odd comment and entity.
inline std::string html_sample(std::size_t size) {
    static constexpr std::string_view words[] = {
        "the",   "report",  "shows",  "sales", "in",      "every",  "region", "rose", "by",
        "four",  "percent", "while",  "costs", "held",    "steady", "across", "our",  "stores",
        "&amp;", "online",  "orders", "grew",  "quickly", "during", "spring", "and",  "summer"};
    static constexpr std::string_view openings[] = {
        R"(<p class="body">)",
        R"(<a href="/articles/2026/12/report.html" title="Read the full report">)",
        "<em>",
        "<strong>",
        R"(<span class="note" data-id="4711">)",
        "<td align=right>",
        R"(<img src="/images/chart.png" alt="Sales by region" width=640 height=480>)",
        R"(<div id="main" class="content wide">)",
        "<li>",
        "<!-- updated weekly -->",
        R"(<input type="text" name="query" value="search">)",
    };
    std::mt19937 random(42);
    std::uniform_int_distribution<std::size_t> pick_word(0, std::size(words) - 1);
    std::uniform_int_distribution<std::size_t> pick_opening(0, std::size(openings) - 1);
    std::uniform_int_distribution<int> run_length(2, 14);
    std::string text;
    text.reserve(size + 256);
    while (text.size() < size) {
        text += openings[pick_opening(random)];
        for (int n = run_length(random); n > 0; --n) {
            text += words[pick_word(random)];
            text += ' ';
        }
        text += "</p>\n";
    }
    text.resize(size);
    return text;
}

// Tags and quotes at nearly every turn: the kernels' state changes most.
inline std::string dense_sample(std::size_t size) {
    static constexpr std::string_view pieces[] = {"<a", ">", "\"", "x", "y=", "\"z\"", " ", "<b c=d>", "e"};
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
    std::string text;
    text.reserve(size + 16);
    while (text.size() < size) {
        text += pieces[pick(random)];
    }
    text.resize(size);
    return text;
}

// Prose with no tag at all.
inline std::string text_sample(std::size_t size) {
    static constexpr std::string_view line =
        "It was the best of times, it was the worst of times; and so on.\n";
    std::string text;
    text.reserve(size + line.size());
    while (text.size() < size) {
        text += line;
    }
    text.resize(size);
    return text;
}

} // namespace tagcase::bench
