// Runs the built tagcase program as a child process, optionally through a
// runner such as an emulator, with its standard streams wired as a test needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tagcase::testing {

// The program under test and the runner in front of it, from the
// environment the test was started with (TAGCASE_PROGRAM, TAGCASE_RUNNER).
std::vector<std::string> program_command();

// True when the program runs through a runner (an emulator).
bool has_runner();

// True when the program under test is a Windows program (run under Wine).
bool runs_windows_program();

struct ExitInfo {
    bool exited = false; // ended by returning or exit(); else by a signal
    int code = -1;       // exit status when `exited`
    int signal = 0;      // the signal when not `exited`
    long peak_memory_kib = 0;
};

struct ChildSetup {
    // The command to run instead of program_command(), for other programs.
    std::vector<std::string> command;
    std::vector<std::string> arguments;
    // Each stream is a pipe to the test unless a descriptor is given here;
    // closed_stream leaves it closed in the child.
    int input_fd = pipe_stream;
    int output_fd = pipe_stream;
    bool ignore_sigpipe = false;
    // Puts the child's ends of its input and output pipes in non-blocking
    // mode, as a parent may hand them over.
    bool nonblocking_pipes = false;
    // When not 0, the child may write no file beyond this many bytes
    // (RLIMIT_FSIZE): a runaway write ends in SIGXFSZ instead of a full disk.
    std::uint64_t file_size_limit = 0;

    static constexpr int pipe_stream = -1;
    static constexpr int closed_stream = -2;
};

class Child {
public:
    explicit Child(const ChildSetup& setup);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Ends of the pipes on the test's side, or -1 when not piped.
    [[nodiscard]] int input() const { return input_; }
    [[nodiscard]] int output() const { return output_; }
    [[nodiscard]] int error() const { return error_; }
    void close_input();
    void close_output();
    void close_error();

    // Waits up to `limit` for the child to end; kills it when the limit passes
    // and returns nothing.
    std::optional<ExitInfo> wait(std::chrono::milliseconds limit);

private:
    int pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
};

struct RunResult {
    std::string output;
    std::string error;
    ExitInfo exit;
};

// Runs the program on `input` (through a pipe unless `setup` says otherwise),
// collecting everything it writes. Fails the test on a time-out.
RunResult run(std::string_view input, const ChildSetup& setup = {},
              std::chrono::milliseconds limit = std::chrono::minutes(2));

// Expects that the program ended with status 0 and said nothing.
void expect_success(const RunResult& result);

// Reads from `fd` until `count` bytes arrived, the stream ended or `limit`
// passed; returns what arrived.
std::string read_some(int fd, std::size_t count, std::chrono::milliseconds limit);

} // namespace tagcase::testing
