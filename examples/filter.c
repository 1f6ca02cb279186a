/* Converts standard input to standard output, a piece at a time, through
   the C interface: one tagcase_state per document. */
#include <stdio.h>
#include <tagcase/tagcase.h>

int main(void) {
    static char buffer[65536];
    tagcase_state state = TAGCASE_STATE_INIT; /* outside tags and quotes */
    size_t size;
    while ((size = fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        tagcase_convert(&state, buffer, size); /* in place */
        if (fwrite(buffer, 1, size, stdout) != size) {
            return 1;
        }
    }
    return ferror(stdin) || fflush(stdout) != 0;
}
