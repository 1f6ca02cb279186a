// An independent statement of the rule for checking conversions: the state
// table, one row per state, with nothing shared with the library's kernels.
#pragma once

#include <string>
#include <string_view>

namespace tagcase::testing {

enum class State { text, tag, quoted_in_tag, quoted_in_text };

inline std::string model_convert(std::string_view input, State& state) {
    std::string output(input);
    for (char& c : output) {
        switch (state) {
        case State::text:
            state = c == '<' ? State::tag : State::text;
            break;
        case State::tag:
            if (c == '>') {
                state = State::text;
            } else if (c == '"') {
                state = State::quoted_in_tag;
            } else if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
            break;
        case State::quoted_in_tag:
            state = c == '>' ? State::quoted_in_text : c == '"' ? State::tag : State::quoted_in_tag;
            break;
        case State::quoted_in_text:
            state = c == '<' ? State::quoted_in_tag : State::quoted_in_text;
            break;
        }
    }
    return output;
}

inline std::string model_convert(std::string_view input) {
    State state = State::text;
    return model_convert(input, state);
}

} // namespace tagcase::testing
