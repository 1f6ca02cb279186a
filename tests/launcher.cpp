// A Windows launcher, as a task runner or logger is one: it opens a file, then
// starts a program with the file as standard input and, through a handle of
// the kind named, as standard output. Exits with the program's status, or 125
// when it cannot start it.
//
//   launcher append|end|in-place FILE PROGRAM
//
//   append    FILE_APPEND_DATA | SYNCHRONIZE: how programs open a file to
//             append to it; every write lands at the end whatever the position
//   end       GENERIC_WRITE, moved to the end of the file (cmd's >>)
//   in-place  GENERIC_READ | GENERIC_WRITE at the start of the file
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr int cannot_start = 125;

int fail(const char* what) {
    std::fprintf(stderr, "launcher: %s failed, error %lu\n", what, GetLastError());
    return cannot_start;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fputs("usage: launcher append|end|in-place FILE PROGRAM\n", stderr);
        return cannot_start;
    }
    const std::string mode = argv[1];
    DWORD access = 0;
    if (mode == "append") {
        access = FILE_APPEND_DATA | SYNCHRONIZE;
    } else if (mode == "end") {
        access = GENERIC_WRITE;
    } else if (mode == "in-place") {
        access = GENERIC_READ | GENERIC_WRITE;
    } else {
        std::fprintf(stderr, "launcher: unknown mode %s\n", argv[1]);
        return cannot_start;
    }

    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    const HANDLE input = CreateFileA(argv[2], GENERIC_READ, share, &inherited, OPEN_EXISTING, 0, nullptr);
    const HANDLE output = CreateFileA(argv[2], access, share, &inherited, OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE) {
        return fail("CreateFile");
    }
    if (mode == "end" && !SetFilePointerEx(output, LARGE_INTEGER{}, nullptr, FILE_END)) {
        return fail("SetFilePointerEx");
    }
    HANDLE error = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &error, 0,
                         TRUE, DUPLICATE_SAME_ACCESS)) {
        return fail("DuplicateHandle");
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = output;
    startup.hStdError = error;
    std::string command_line = std::string("\"") + argv[3] + "\"";
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return fail("CreateProcess");
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = cannot_start;
    GetExitCodeProcess(process.hProcess, &status);
    return static_cast<int>(status);
}
