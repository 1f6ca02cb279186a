/* Stands in for a library older than the one a program was built against:
   the same SONAME, with the first version node only. */
#include <stddef.h>

typedef struct tagcase_state tagcase_state;

void tagcase_convert(tagcase_state* state, char* text, size_t size);
void tagcase_convert_copy(tagcase_state* state, const char* input, char* output, size_t size);
const char* tagcase_kernel_name(void);
const char* tagcase_version(void);

void tagcase_convert(tagcase_state* state, char* text, size_t size) {
    (void)state;
    (void)text;
    (void)size;
}
void tagcase_convert_copy(tagcase_state* state, const char* input, char* output, size_t size) {
    (void)state;
    (void)input;
    (void)output;
    (void)size;
}
const char* tagcase_kernel_name(void) {
    return "scalar";
}
const char* tagcase_version(void) {
    return "1.2.0";
}
