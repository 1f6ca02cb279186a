// What the WebAssembly module offers JavaScript: one buffer in the module's
// memory, through which the package converts any input, a piece at a time,
// with the library's C interface. The flags cross as one number (bit 0 in a
// tag, bit 1 in a quote), so that a call needs no memory for the state.
#include <cstddef>

#include <tagcase/tagcase.h>

namespace {

// Large enough that a call's cost vanishes beside the copy into the buffer
// and out of it; small enough that the module's memory stays two pages.
constexpr std::size_t buffer_size = 64 * 1024;
alignas(16) char buffer[buffer_size];

} // namespace

extern "C" {

__attribute__((export_name("buffer"))) char* wasm_buffer() {
    return buffer;
}

__attribute__((export_name("buffer_size"))) std::size_t wasm_buffer_size() {
    return buffer_size;
}

// Converts the first `size` bytes of the buffer in place, from `flags`, and
// returns the flags where they end.
__attribute__((export_name("convert"))) unsigned wasm_convert(unsigned flags, std::size_t size) {
    tagcase_state state = {static_cast<unsigned char>(flags & 1U),
                           static_cast<unsigned char>((flags >> 1) & 1U)};
    tagcase_convert(&state, buffer, size < buffer_size ? size : buffer_size);
    return static_cast<unsigned>(state.in_tag) | (static_cast<unsigned>(state.in_quote) << 1);
}

__attribute__((export_name("kernel_name"))) const char* wasm_kernel_name() {
    return tagcase_kernel_name();
}

__attribute__((export_name("version"))) const char* wasm_version() {
    return tagcase_version();
}

// The library is built without exceptions here: what would throw stops the
// module instead.
[[noreturn]] void abort() {
    __builtin_trap();
}

} // extern "C"
