#include <tagcase/tagcase.hpp>

#include "kernels.hpp"

namespace tagcase {

void Converter::convert(std::span<char> text) noexcept {
    const detail::Flags flags = detail::best_kernel().convert(text.data(), text.size(), {in_tag_, in_quote_});
    in_tag_ = flags.in_tag;
    in_quote_ = flags.in_quote;
}

std::string_view kernel_name() noexcept {
    return detail::best_kernel().name;
}

} // namespace tagcase
