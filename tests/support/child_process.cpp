/*
 * Starts a program with posix_spawnp and exchanges data with it over pipes. The Child constructor
 * builds the pipes and spawns; run() then feeds input and collects both output streams through
 * poll() until they end, and only afterwards reaps the child with wait(). A descriptor or pid of
 * -1 means nothing is left to close or reap, so the close functions can be repeated and the
 * destructor handles whatever remains. Failures passed to check() become exceptions, while
 * time-outs in run() become test failures.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tagcase::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it directly on the result of the failing call, before anything else can
// overwrite the value.
void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    }
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Resetting the caller's variable to -1 keeps a second call from closing an unrelated descriptor
// that has since received the same number.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

} // namespace

std::vector<std::string> program_command() {
    std::vector<std::string> command;
    if (const char* runner = std::getenv("TAGCASE_RUNNER"); runner != nullptr) {
        std::istringstream words(runner);
        // Splits at whitespace only, so "emulator -v" gives two words; quotes do not hold a word
        // together.
        for (std::string word; words >> word;) {
            command.push_back(word);
        }
    }
    const char* program = std::getenv("TAGCASE_PROGRAM");
    if (program == nullptr) {
        throw std::runtime_error("TAGCASE_PROGRAM does not name the program under test");
    }
    command.emplace_back(program);
    return command;
}

bool has_runner() {
    const char* runner = std::getenv("TAGCASE_RUNNER");
    return runner != nullptr && *runner != '\0';
}

bool runs_windows_program() {
    // The program is added after any runner words, so it is the last one.
    return program_command().back().ends_with(".exe");
}

Child::Child(const ChildSetup& setup) {
    // The test writes to pipes whose reader may be gone: let that be EPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Indexed by the child's descriptor number, 0 to 2. These must be closed here after the spawn:
    // a write end left open in this process would keep the child's output from ever reaching end
    // of file.
    int child_ends[3] = {-1, -1, -1};
    const auto wire = [&](int target, int given, int& parent_end) {
        if (given == ChildSetup::closed_stream) {
            posix_spawn_file_actions_addclose(&actions, target);
            return;
        }
        if (given >= 0) {
            posix_spawn_file_actions_adddup2(&actions, given, target);
            return;
        }
        int ends[2];
        // O_CLOEXEC keeps the original descriptors out of the executed program, while the copy
        // made by dup2 stays open. Otherwise the child would hold the write end of its own input
        // and never see end of file.
        check(pipe2(ends, O_CLOEXEC) == 0, "pipe");
        const bool child_reads = target == STDIN_FILENO;
        child_ends[target] = child_reads ? ends[0] : ends[1];
        // The flag belongs to the open file description, which the dup2 copy shares, so setting it
        // here reaches the child. The parent's end is a separate description and is unaffected.
        if (setup.nonblocking_pipes && target != STDERR_FILENO) {
            check(::fcntl(child_ends[target], F_SETFL, O_NONBLOCK) == 0, "fcntl");
        }
        parent_end = child_reads ? ends[1] : ends[0];
        posix_spawn_file_actions_adddup2(&actions, child_ends[target], target);
    };
    wire(STDIN_FILENO, setup.input_fd, input_);
    wire(STDOUT_FILENO, setup.output_fd, output_);
    wire(STDERR_FILENO, ChildSetup::pipe_stream, error_);

    // SIGPIPE as the test asks: ignored is inherited through exec, default
    // must be restored since this process ignores it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t to_default;
    sigemptyset(&to_default);
    if (!setup.ignore_sigpipe) {
        sigaddset(&to_default, SIGPIPE);
    }
    posix_spawnattr_setsigdefault(&attributes, &to_default);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> command = setup.command.empty() ? program_command() : setup.command;
    command.insert(command.end(), setup.arguments.begin(), setup.arguments.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of `command`, which must stay unchanged until the spawn.
    argv.reserve(command.size() + 1);
    for (auto& word : command) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // The child inherits the limits in force when it starts; this process
    // keeps its own.
    rlimit own_limit{};
    check(::getrlimit(RLIMIT_FSIZE, &own_limit) == 0, "getrlimit");
    if (setup.file_size_limit != 0) {
        rlimit child_limit = own_limit;
        // Only the soft limit changes; with the hard limit left alone, the old value can be put
        // back after the spawn.
        child_limit.rlim_cur = static_cast<rlim_t>(setup.file_size_limit);
        check(::setrlimit(RLIMIT_FSIZE, &child_limit) == 0, "setrlimit");
    }
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    if (setup.file_size_limit != 0) {
        check(::setrlimit(RLIMIT_FSIZE, &own_limit) == 0, "setrlimit");
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int& end : child_ends) {
        close_fd(end);
    }
    // posix_spawnp returns its error number, so it is copied to errno for check() to report.
    if (spawned != 0) {
        errno = spawned;
        check(false, "posix_spawn");
    }
    pid_ = pid;
}

Child::~Child() {
    close_input();
    close_output();
    close_fd(error_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Child::close_input() {
    close_fd(input_);
}
void Child::close_output() {
    close_fd(output_);
}
void Child::close_error() {
    close_fd(error_);
}

// Polls with WNOHANG, since wait4 has no time-out. The child is checked before the deadline, so a
// limit of 0 still reports one that has already ended. Call it only while pid_ is set: wait4 takes
// -1 as any child.
std::optional<ExitInfo> Child::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            pid_ = -1;
            ExitInfo info;
            info.exited = WIFEXITED(status);
            info.code = info.exited ? WEXITSTATUS(status) : -1;
            info.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            // Linux gives ru_maxrss in KiB, so it needs no conversion.
            info.peak_memory_kib = usage.ru_maxrss;
            return info;
        }
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

RunResult run(std::string_view input, const ChildSetup& setup, std::chrono::milliseconds limit) {
    Child child(setup);
    // One deadline covers streaming and exit: of 120 s, 50 s spent streaming leave wait() about 70
    // s.
    const auto deadline = Clock::now() + limit;
    RunResult result;
    std::size_t written = 0;
    if (input.empty()) {
        child.close_input();
    } else if (child.input() >= 0) {
        // Write only what fits, so a full pipe never stops the reading below.
        ::fcntl(child.input(), F_SETFL, O_NONBLOCK);
    }
    // Read until the child's output and error streams end, feeding its input
    // meanwhile, so neither side can block the other.
    char chunk[65536];
    while (child.output() >= 0 || child.error() >= 0) {
        // poll() skips negative descriptors and sets their revents to 0, so closed streams can
        // stay in the array.
        pollfd watched[3] = {
            {child.input(), POLLOUT, 0}, {child.output(), POLLIN, 0}, {child.error(), POLLIN, 0}};
        const int ready = ::poll(watched, 3, remaining_ms(deadline));
        if (ready == 0) {
            ADD_FAILURE() << "the program did not finish in time";
            return result;
        }
        if (ready < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        // Any event counts, not just POLLOUT: when the reader is gone, the write fails and the
        // input is closed, while reading goes on. After a partial write of 65536 out of 100000
        // bytes, the next one offers the remaining 34464.
        if (watched[0].revents != 0) {
            const ssize_t put = ::write(child.input(), input.data() + written, input.size() - written);
            written += put > 0 ? static_cast<std::size_t>(put) : 0;
            if (put < 0 || written == input.size()) {
                child.close_input();
            }
        }
        if (watched[1].revents != 0) {
            const ssize_t got = ::read(child.output(), chunk, sizeof chunk);
            if (got > 0) {
                result.output.append(chunk, static_cast<std::size_t>(got));
            } else {
                child.close_output();
            }
        }
        if (watched[2].revents != 0) {
            const ssize_t got = ::read(child.error(), chunk, sizeof chunk);
            if (got > 0) {
                result.error.append(chunk, static_cast<std::size_t>(got));
            } else {
                child.close_error();
            }
        }
    }
    // A child may close its outputs and still be reading; end of file on its input lets it finish.
    child.close_input();
    const auto exit = child.wait(std::chrono::milliseconds(remaining_ms(deadline)));
    if (!exit) {
        ADD_FAILURE() << "the program did not exit in time";
        return result;
    }
    result.exit = *exit;
    return result;
}

// A child ended by a signal, or one that timed out, fails the first two checks, as `exited` is
// false and `code` is -1.
void expect_success(const RunResult& result) {
    EXPECT_TRUE(result.exit.exited);
    EXPECT_EQ(result.exit.code, 0);
    EXPECT_EQ(result.error, "");
}

std::string read_some(int fd, std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string got;
    char chunk[65536];
    while (got.size() < count) {
        pollfd watched{fd, POLLIN, 0};
        const int ready = ::poll(&watched, 1, remaining_ms(deadline));
        if (ready == 0) {
            break;
        }
        if (ready < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        // Never asks for more than is missing, so bytes beyond `count` stay in the stream for a
        // later call.
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, count - got.size()));
        if (n <= 0) {
            break;
        }
        got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
}

} // namespace tagcase::testing
