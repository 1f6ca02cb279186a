/*
 * Converts one link in place and exits 0 only if names are uppercased and the quoted value is
 * untouched.
 */
#include <cstdio>
#include <string>

#include <tagcase/tagcase.hpp>

int main() {
    std::string page = R"(<a href="x.html">link</a>)";
    tagcase::Converter converter;
    converter.convert(page);
    std::printf("%s (kernel %.*s)\n", page.c_str(), static_cast<int>(tagcase::kernel_name().size()),
                tagcase::kernel_name().data());
    return page == R"(<A HREF="x.html">link</A>)" ? 0 : 1;
}
