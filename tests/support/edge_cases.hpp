// The rule's cases known by hand, read from tests/cases.txt, which the
// JavaScript tests read too.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tagcase::testing {

struct EdgeCase {
    std::string input;
    std::string expected;
};

namespace fixture {

// The bytes a fixture line stands for: \n \r \t \0 \\ and \xHH.
inline std::string unescape(const std::string& line) {
    std::string bytes;
    for (std::size_t i = 0; i < line.size(); ++i) {
        // A backslash that ends the line has no code after it and is kept as it is.
        if (line[i] != '\\' || i + 1 == line.size()) {
            bytes += line[i];
            continue;
        }
        const char code = line[++i];
        switch (code) {
        case 'n':
            bytes += '\n';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 't':
            bytes += '\t';
            break;
        case '0':
            bytes += '\0';
            break;
        case 'x':
            // For \x41, i is at the x, so the two digits after it give 65, 'A'. Adding 2 leaves i
            // on the last digit, and the loop steps past it.
            bytes += static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16));
            i += 2;
            break;
        default:
            bytes += code;
            break;
        }
    }
    return bytes;
}

inline std::vector<EdgeCase> read_edge_cases() {
    std::FILE* file = std::fopen(TAGCASE_CASES_FILE, "rb");
    if (file == nullptr) {
        throw std::runtime_error("cannot open " TAGCASE_CASES_FILE);
    }
    std::vector<EdgeCase> cases;
    std::string line;
    // An int keeps EOF distinct from the byte 0xFF. EOF also completes a line, so a last line
    // without a newline still counts.
    for (int c = 0; c != EOF;) {
        c = std::fgetc(file);
        if (c != '\n' && c != EOF) {
            line += static_cast<char>(c);
            continue;
        }
        // Nothing is trimmed after the colon, so a space there is part of the input. Lines with
        // neither prefix are skipped, and a case without an "out:" line expects empty output.
        if (line.rfind("in:", 0) == 0) {
            cases.push_back({unescape(line.substr(3)), {}});
        } else if (line.rfind("out:", 0) == 0 && !cases.empty()) {
            cases.back().expected = unescape(line.substr(4));
        }
        line.clear();
    }
    std::fclose(file);
    return cases;
}

} // namespace fixture

// Reads the file on the first call only; later calls return the same vector.
inline const std::vector<EdgeCase>& edge_cases() {
    static const std::vector<EdgeCase> cases = fixture::read_edge_cases();
    return cases;
}

} // namespace tagcase::testing
