// The C interface: the same kernels behind plain functions.
#include <tagcase/tagcase.h>

#include "kernels.hpp"

extern "C" {

void tagcase_convert(tagcase_state* state, char* text, size_t size) {
    tagcase_convert_copy(state, text, text, size);
}

void tagcase_convert_copy(tagcase_state* state, const char* input, char* output, size_t size) {
    tagcase::detail::convert_on_best_kernel(input, output, size, state->in_tag, state->in_quote);
}

// Kernel names are string literals, so their views end in a NUL.
const char* tagcase_kernel_name(void) {
    return tagcase::detail::best_kernel().name.data();
}

const char* tagcase_version(void) {
    return TAGCASE_VERSION_STRING;
}

} // extern "C"
