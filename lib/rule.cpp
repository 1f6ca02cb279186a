#include "kernels.hpp"

namespace tagcase::detail {

// The whole rule, one byte at a time: the reference for every kernel, and
// the tail of each. Written without branches on the data, since markup mixes
// delimiters and letters too irregularly to predict.
Flags convert_bytewise(const char* input, char* output, std::size_t size, Flags flags) noexcept {
    bool in_tag = flags.in_tag;
    bool in_quote = flags.in_quote;
    for (std::size_t i = 0; i < size; ++i) {
        const auto byte = static_cast<unsigned char>(input[i]);
        in_tag = byte == '<' || (in_tag && byte != '>');
        in_quote = in_quote != (in_tag && byte == '"');
        const bool is_lower = static_cast<unsigned char>(byte - 'a') < 26;
        const bool raise = in_tag && !in_quote && is_lower;
        output[i] = static_cast<char>(byte - (raise ? 0x20 : 0));
    }
    return {in_tag, in_quote};
}

} // namespace tagcase::detail
