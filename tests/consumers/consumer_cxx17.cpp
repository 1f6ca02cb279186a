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
    // A UTF-8 literal is an array of char in C++17 (of char8_t from C++20).
    const char* greeting = u8"caf\u00e9";
    std::printf("C++17 consumer of the C interface: %s %s\n", text, greeting);
    return std::strcmp(text, "<P CLASS=X>") == 0 ? 0 : 1;
}
