// A C++17 program that uses the C interface: linking the library must not
// move it to another standard.
#include <cstdio>
#include <cstring>

#include <tagcase/tagcase.h>

static_assert(__cplusplus == 201703L, "the library's package changed this program's standard");

int main() {
    char text[] = "<p class=x>";
    tagcase_state state = TAGCASE_STATE_INIT;
    tagcase_convert(&state, text, std::strlen(text));
    std::printf("C++17 consumer of the C interface: %s\n", text);
    return std::strcmp(text, "<P CLASS=X>") == 0 ? 0 : 1;
}
