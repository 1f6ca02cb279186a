// A plug-in: a shared object that links the static library in and exports
// a function of its own. Nothing of the library's insides may be visible from
// outside it.
#include <tagcase/tagcase.hpp>

extern "C" int plugin_raise(char* text, unsigned long size) {
    tagcase::Converter converter;
    converter.convert(std::span<char>(text, size));
    return converter.in_tag() ? 1 : 0;
}
