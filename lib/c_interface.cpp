// The C interface: the same kernels behind plain functions.
#include <tagcase/tagcase.h>

#include "kernels.hpp"

extern "C" {

void tagcase_reset(tagcase_state* state) {
    state->in_tag = 0;
    state->in_quote = 0;
}

void tagcase_convert(tagcase_state* state, char* text, size_t size) {
    tagcase_convert_copy(state, text, text, size);
}

void tagcase_convert_copy(tagcase_state* state, const char* input, char* output, size_t size) {
    // Any non-zero byte is set: an FFI or an uninitialised struct may hold 2
    // or 0xFF, which the kernels' bit arithmetic must never see.
    bool in_tag = state->in_tag != 0;
    bool in_quote = state->in_quote != 0;
    tagcase::detail::convert_on_best_kernel(input, output, size, in_tag, in_quote);
    state->in_tag = in_tag ? 1 : 0;
    state->in_quote = in_quote ? 1 : 0;
}

void tagcase_advance(tagcase_state* state, const char* text, size_t size) {
    bool in_tag = state->in_tag != 0;
    bool in_quote = state->in_quote != 0;
    tagcase::detail::advance_on_best_kernel(text, size, in_tag, in_quote);
    state->in_tag = in_tag ? 1 : 0;
    state->in_quote = in_quote ? 1 : 0;
}

// Kernel names are string literals, so their views end in a NUL.
const char* tagcase_kernel_name(void) {
    return tagcase::detail::best_kernel().name.data();
}

const char* tagcase_version(void) {
    return TAGCASE_VERSION_STRING;
}

long tagcase_version_number(void) {
    return TAGCASE_VERSION_NUMBER;
}

} // extern "C"
