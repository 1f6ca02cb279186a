// Writes a realistic HTML document of the given size in MiB to standard
// output, for timing whole pipelines.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sample_markup.hpp"

int main(int argc, char** argv) {
    const long mebibytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
    if (mebibytes <= 0) {
        std::fputs("usage: tagcase_make_document [MiB]\n", stderr);
        return 2;
    }
    // One distinct MiB, repeated: enough variety for the branch predictors.
    const std::string mebibyte = tagcase::bench::html_sample(std::size_t{1} << 20);
    for (long i = 0; i < mebibytes; ++i) {
        if (std::fwrite(mebibyte.data(), 1, mebibyte.size(), stdout) != mebibyte.size()) {
            std::perror("tagcase_make_document");
            return 1;
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
