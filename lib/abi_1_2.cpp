// What the shared library exported in 1.2 and no longer declares for new
// programs: kept so that programs built against 1.2 run with this library.
#define TAGCASE_KEEP_1_2_ABI
#include <tagcase/tagcase.hpp>

namespace tagcase {

// 1.2's out-of-line conversion between buffers. Programs built since call
// the inline one in the header, which throws on their side.
void Converter::convert(std::span<const char> input, std::span<char> output) {
    if (output.size() < input.size()) {
        throw std::length_error("tagcase::Converter::convert: output shorter than input");
    }
    convert_between(input.data(), output.data(), input.size());
}

} // namespace tagcase
