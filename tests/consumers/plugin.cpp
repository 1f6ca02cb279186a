// A plug-in: a shared object that links the static library in and exports
// functions of its own. None of the library's symbols may be visible from
// outside it, so that its calls run its own copy even in a process that has
// loaded another tagcase.
#include <tagcase/tagcase.hpp>

extern "C" int plugin_raise(char* text, unsigned long size) {
    tagcase::Converter converter;
    converter.convert(std::span<char>(text, size));
    return converter.in_tag() ? 1 : 0;
}

extern "C" const char* plugin_library_version() {
    static const std::string_view version = tagcase::version();
    return version.data(); // a string literal in the library, so NUL-terminated
}
