#include <stdexcept>

#include <tagcase/tagcase.hpp>

#include "kernels.hpp"

namespace tagcase {

using detail::convert_on_best_kernel;

void Converter::convert(std::span<char> text) noexcept {
    convert_on_best_kernel(text.data(), text.data(), text.size(), in_tag_, in_quote_);
}

void Converter::convert(std::span<const char> input, std::span<char> output) {
    if (output.size() < input.size()) {
        throw std::length_error("tagcase::Converter::convert: output shorter than input");
    }
    convert_on_best_kernel(input.data(), output.data(), input.size(), in_tag_, in_quote_);
}

std::string_view kernel_name() noexcept {
    return detail::best_kernel().name;
}

std::string_view version() noexcept {
    return TAGCASE_VERSION_STRING;
}

} // namespace tagcase
