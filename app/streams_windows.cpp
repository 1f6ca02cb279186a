// Windows: the data path uses the standard handles directly. The C runtime's
// text mode, which would stop at 0x1A and rewrite line ends, never sees a byte.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "console_rules.hpp"
#include "streams.hpp"

namespace tagcase::app {
namespace {

// ReadFile and WriteFile count in DWORDs; stay well inside them.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

bool input_is_console = false;
bool output_is_console = false;
bool input_ended = false; // by a Ctrl+Z typed at the console

bool is_console(HANDLE handle) noexcept {
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

// FileIdInfo, Windows 8's way to name a file, which the headers keep from a
// build for Windows 7. Wine answers only this one for the handles it was
// given by the host system.
struct FileIdInformation {
    ULONGLONG volume_serial;
    BYTE file_id[16];
};
constexpr auto file_id_info = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

bool is_same_disk_file(HANDLE first, HANDLE second) noexcept {
    if (GetFileType(first) != FILE_TYPE_DISK || GetFileType(second) != FILE_TYPE_DISK) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION one{};
    BY_HANDLE_FILE_INFORMATION other{};
    if (GetFileInformationByHandle(first, &one) && GetFileInformationByHandle(second, &other)) {
        return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
               one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
    }
    FileIdInformation first_id{};
    FileIdInformation second_id{};
    return GetFileInformationByHandleEx(first, file_id_info, &first_id, sizeof first_id) &&
           GetFileInformationByHandleEx(second, file_id_info, &second_id, sizeof second_id) &&
           first_id.volume_serial == second_id.volume_serial &&
           std::memcmp(first_id.file_id, second_id.file_id, sizeof first_id.file_id) == 0;
}

bool position_of(HANDLE file, LONGLONG& position) noexcept {
    LARGE_INTEGER now{};
    if (!SetFilePointerEx(file, LARGE_INTEGER{}, &now, FILE_CURRENT)) {
        return false;
    }
    position = now.QuadPart;
    return true;
}

bool move_to(HANDLE file, LONGLONG position) noexcept {
    LARGE_INTEGER target{};
    target.QuadPart = position;
    return SetFilePointerEx(file, target, nullptr, FILE_BEGIN) != 0;
}

// Handles duplicated from one another share one position: moving one moves
// the other. Probe that, then put the position back. A probe that cannot be
// made proves nothing, and counts as shared.
bool may_share_position(HANDLE first, HANDLE second, LONGLONG position) noexcept {
    if (!move_to(second, position + 1)) {
        return true;
    }
    LONGLONG seen = -1;
    const bool shared = !position_of(first, seen) || seen == position + 1;
    (void)move_to(second, position);
    return shared;
}

// A handle opened for appending (FILE_APPEND_DATA without FILE_WRITE_DATA)
// writes at the end of the file whatever its position says, so only the
// access it was granted tells. Also true when that cannot be learnt.
bool may_append(HANDLE file) noexcept {
    IO_STATUS_BLOCK status{};
    FILE_ACCESS_INFORMATION access{};
    if (!NT_SUCCESS(NtQueryInformationFile(file, &status, &access, sizeof access, FileAccessInformation))) {
        return true;
    }
    return (access.AccessFlags & FILE_APPEND_DATA) != 0 && (access.AccessFlags & FILE_WRITE_DATA) == 0;
}

// Writes `text` on `stream` with as few calls as it takes. A message is
// best-effort: a stream that accepts nothing must not keep the program from
// ending.
void write_message(HANDLE stream, const char* text, std::size_t size) noexcept {
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(stream, text, static_cast<DWORD>(size), &put, nullptr) || put == 0) {
            return;
        }
        text += put;
        size -= put;
    }
}

// The system's description of `error`, without its line end.
template <typename Char, typename Format>
std::basic_string<Char> describe_error(int error, Format format_message) {
    Char text[512] = {};
    const DWORD length =
        format_message(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(error), 0, text, static_cast<DWORD>(std::size(text)), nullptr);
    std::basic_string<Char> reason(text, length);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ')) {
        reason.pop_back();
    }
    if (reason.empty()) {
        const std::string number = "system error " + std::to_string(error);
        reason.assign(number.begin(), number.end());
    }
    return reason;
}

} // namespace

bool output_overtakes_input() noexcept {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!is_same_disk_file(input, output)) {
        return false;
    }
    // From here on the file is known to be its own output: where a question
    // gets no answer, refuse rather than risk growing the file without end.
    if (may_append(output)) {
        return true;
    }
    // cmd's >> opens the file and moves to its end, which the positions show.
    LONGLONG read_at = 0;
    LONGLONG write_at = 0;
    if (!position_of(input, read_at) || !position_of(output, write_at)) {
        return true;
    }
    return write_at > read_at || (write_at == read_at && may_share_position(input, output, read_at));
}

std::size_t prepare_standard_streams(std::size_t buffer_size) noexcept {
    input_is_console = is_console(GetStdHandle(STD_INPUT_HANDLE));
    output_is_console = is_console(GetStdHandle(STD_OUTPUT_HANDLE));
    return buffer_size;
}

Transfer read_input(std::span<char> buffer) noexcept {
    if (input_ended) {
        return {0, 0};
    }
    DWORD got = 0;
    if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer.data(),
                  static_cast<DWORD>(std::min(buffer.size(), max_transfer)), &got, nullptr)) {
        const DWORD error = GetLastError();
        // A pipe whose writer has closed reports its end as an error.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
            return {0, 0};
        }
        return {0, static_cast<int>(error)};
    }
    if (input_is_console) {
        const std::size_t length = console_input_length(buffer.first(got));
        input_ended = length < got;
        return {length, 0};
    }
    return {got, 0};
}

Transfer write_output(std::span<const char> data) noexcept {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    std::size_t done = 0;
    while (done < data.size()) {
        const auto piece =
            static_cast<DWORD>(write_size(data.size() - done, output_is_console, max_transfer));
        DWORD put = 0;
        if (!WriteFile(output, data.data() + done, piece, &put, nullptr)) {
            return {done, static_cast<int>(GetLastError())};
        }
        if (put == 0) {
            // Nothing accepted and no reason given: retrying could go on
            // forever. Take it for a full disk, as other tools do.
            return {done, ERROR_DISK_FULL};
        }
        done += put;
    }
    return {done, 0};
}

// Closing is where a network share may report a write it could not make.
int close_output() noexcept {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return 0;
    }
    return CloseHandle(output) ? 0 : static_cast<int>(GetLastError());
}

// Windows reports a pipe without reader as "being closed"; Wine, which maps
// the POSIX EPIPE, as "not connected".
bool is_broken_pipe(int error) noexcept {
    return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

void report(std::string_view what, int error) noexcept {
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    if (is_console(stream)) {
        // The console shows UTF-16 as it is, whatever its code page; the ANSI
        // text of a localized message would come out garbled there.
        std::wstring line = L"tagcase: ";
        line.append(what.begin(), what.end()); // `what` is ASCII
        if (error != 0) {
            line += L": " + describe_error<wchar_t>(error, FormatMessageW);
        }
        line += L"\r\n";
        DWORD written = 0;
        (void)WriteConsoleW(stream, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return;
    }
    // Redirected: in the ANSI code page, as one line in one write.
    std::string line = "tagcase: ";
    line.append(what);
    if (error != 0) {
        line += ": " + describe_error<char>(error, FormatMessageA);
    }
    line += "\r\n";
    write_message(stream, line.data(), line.size());
}

} // namespace tagcase::app
