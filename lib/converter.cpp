/*
 * Passes a converter's two flags by reference to the best kernel's conversion or scan, which
 * leaves in them the state the next piece starts from.
 */
#include <tagcase/tagcase.hpp>

#include "kernels.hpp"

namespace tagcase {

using detail::convert_on_best_kernel;

void Converter::convert(std::span<char> text) noexcept {
    convert_on_best_kernel(text.data(), text.data(), text.size(), in_tag_, in_quote_);
}

// Has no view of the output's length, so callers must compare the sizes first, as try_convert
// does.
void Converter::convert_between(const char* input, char* output, std::size_t size) noexcept {
    convert_on_best_kernel(input, output, size, in_tag_, in_quote_);
}

void Converter::advance(std::span<const char> text) noexcept {
    detail::advance_on_best_kernel(text.data(), text.size(), in_tag_, in_quote_);
}

std::string_view kernel_name() noexcept {
    return detail::best_kernel().name;
}

std::string_view version() noexcept {
    return TAGCASE_VERSION_STRING;
}

} // namespace tagcase
