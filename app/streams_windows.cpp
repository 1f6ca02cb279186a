// Windows: the data path uses the standard handles directly. The C runtime's
// text mode, which would stop at 0x1A and rewrite line ends, never sees a byte.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>

#include "streams.hpp"

namespace tagcase::app {
namespace {

// ReadFile and WriteFile count in DWORDs; stay well inside them.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

DWORD clamp_size(std::size_t size) noexcept {
    return static_cast<DWORD>(std::min(size, max_transfer));
}

} // namespace

std::size_t prepare_standard_streams(std::size_t buffer_size) noexcept {
    return buffer_size;
}

Transfer read_input(std::span<char> buffer) noexcept {
    DWORD got = 0;
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer.data(), clamp_size(buffer.size()), &got, nullptr)) {
        return {got, 0};
    }
    const DWORD error = GetLastError();
    // A pipe whose writer has closed reports its end as an error.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
        return {0, 0};
    }
    return {0, static_cast<int>(error)};
}

Transfer write_output(std::span<const char> data) noexcept {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD put = 0;
        if (!WriteFile(output, data.data() + done, clamp_size(data.size() - done), &put, nullptr)) {
            return {done, static_cast<int>(GetLastError())};
        }
        done += put;
    }
    return {done, 0};
}

// Windows reports a pipe without reader as "being closed"; Wine, which maps
// the POSIX EPIPE, as "not connected".
bool is_broken_pipe(int error) noexcept {
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

std::string describe_error(int error) {
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string reason(text, length);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
        reason.pop_back();
    }
    return reason.empty() ? "system error " + std::to_string(error) : reason;
}

} // namespace tagcase::app
