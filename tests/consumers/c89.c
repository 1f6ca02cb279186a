/* The C header in strict C89: declarations, the initialiser and the reset. */
#include <tagcase/tagcase.h>

int c89_convert(char* text, size_t size) {
    tagcase_state state = TAGCASE_STATE_INIT;
    tagcase_reset(&state);
    tagcase_convert(&state, text, size);
    return state.in_tag != 0 && tagcase_version_number() >= TAGCASE_VERSION_NUMBER;
}
