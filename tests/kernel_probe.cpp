// Prints the name of the kernel tagcase picks on this CPU.
#include <cstdio>
#include <string_view>

#include <tagcase/tagcase.hpp>

int main() {
    const std::string_view name = tagcase::kernel_name();
    std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
}
