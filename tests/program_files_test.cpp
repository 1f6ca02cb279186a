// The built program with one file as both its input and its output, and with
// faults that only a network or user-space file system gives, injected from
// outside at the system-call level.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/random_markup.hpp"
#include "support/reference_model.hpp"
#include "support/temporary_file.hpp"

namespace tagcase::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kibibyte = 1024;

// A program that ran away writing stops at this size instead of filling the disk.
constexpr std::uint64_t file_size_limit = std::uint64_t{64} << 20;

// Runs the program with the given descriptors as its input and output, and
// closes them. The program may write up to `size_limit` into any file.
RunResult run_with(int input_fd, int output_fd, std::uint64_t size_limit = file_size_limit) {
    ChildSetup setup;
    setup.input_fd = input_fd;
    setup.output_fd = output_fd;
    setup.file_size_limit = size_limit;
    RunResult result = run("", setup, 60s);
    ::close(input_fd);
    if (output_fd != input_fd) {
        ::close(output_fd);
    }
    return result;
}

// Runs the program with its input and output both on `file`, each from the
// start of the file: in place.
RunResult run_in_place(const TemporaryFile& file) {
    return run_with(file.open_for_reading(), file.open(O_RDWR));
}

TEST(SameFile, RefusedWithTheFileUnchangedWhereWritesWouldOvertakeReads) {
    std::mt19937_64 random(21);
    const std::string document = random_markup(random, 64 * kibibyte);
    struct Case {
        const char* name;
        int output_flags;
        off_t output_at; // -1: the end of the file
        bool share_one_descriptor;
    };
    std::vector<Case> cases = {
        {"output opened, then moved to the end (cmd's >>)", O_WRONLY, -1, false},
        {"output ahead of the input", O_RDWR, 1000, false},
        {"input and output sharing one position (<>file >&0)", O_RDWR, 0, true},
    };
    // A Windows program cannot see that the host opened its output for
    // appending; cmd's >> is the row above.
    if (!runs_windows_program()) {
        cases.push_back({"output appending (>>)", O_WRONLY | O_APPEND, 0, false});
    }
    for (const auto& [name, output_flags, output_at, share_one_descriptor] : cases) {
        const TemporaryFile file(document);
        const int input_fd = share_one_descriptor ? file.open(O_RDWR) : file.open_for_reading();
        const int output_fd = share_one_descriptor ? input_fd : file.open(output_flags);
        ASSERT_GE(output_fd, 0) << name;
        ::lseek(output_fd, output_at, output_at < 0 ? SEEK_END : SEEK_SET);
        const RunResult result = run_with(input_fd, output_fd);
        EXPECT_TRUE(result.exit.exited) << name;
        EXPECT_EQ(result.exit.code, 1) << name;
        // The Windows C runtime ends the line with CR LF on a redirected stream.
        const std::string line_end = runs_windows_program() ? "\r\n" : "\n";
        EXPECT_EQ(result.error, "tagcase: input file is output file" + line_end) << name;
        EXPECT_TRUE(file.content() == document) << name << ": the file changed";
    }
}

TEST(SameFile, ConvertedInPlaceOrBehindTheInputAndBetweenTwoFiles) {
    std::mt19937_64 random(22);
    // Several of the program's buffers long.
    const std::string document = random_markup(random, 1100 * kibibyte);
    const std::string converted = model_convert(document);

    const TemporaryFile in_place(document);
    const RunResult in_place_run = run_in_place(in_place);
    expect_success(in_place_run);
    EXPECT_TRUE(in_place.content() == converted) << "converted in place";

    // Input from byte 1000 on, output from the start: the converted rest
    // moves to the front and the last 1000 bytes stay as they were.
    const TemporaryFile behind(document);
    const int input_fd = behind.open_for_reading();
    ::lseek(input_fd, 1000, SEEK_SET);
    expect_success(run_with(input_fd, behind.open(O_RDWR)));
    EXPECT_TRUE(behind.content() ==
                model_convert(document.substr(1000)) + document.substr(document.size() - 1000))
        << "output behind the input";

    // Appending to another file is no conflict.
    const TemporaryFile source(document);
    const TemporaryFile target("kept\n");
    expect_success(run_with(source.open_for_reading(), target.open(O_WRONLY | O_APPEND)));
    EXPECT_TRUE(target.content() == "kept\n" + converted) << "appended to another file";
    EXPECT_TRUE(source.content() == document) << "the input file changed";
}

// A Windows path for a file of this machine, as Wine maps it (drive Z: is /).
std::string windows_path(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

// Windows programs get their output handle from a launcher of our own
// (tests/launcher.cpp), the way a task runner or logger that appends to a file
// passes one on.
TEST(SameFile, WindowsOutputHandleThatAppendsIsRefused) {
    const char* launcher = std::getenv("TAGCASE_LAUNCHER");
    if (launcher == nullptr || *launcher == '\0') {
        GTEST_SKIP() << "for the Windows programs, which the launcher starts";
    }
    std::mt19937_64 random(25);
    const std::string document = random_markup(random, 64 * kibibyte);
    struct Case {
        const char* mode;
        bool refused;
    };
    for (const auto& [mode, refused] : {Case{"append", true}, Case{"end", true}, Case{"in-place", false}}) {
        const TemporaryFile file(document);
        ChildSetup setup;
        setup.command = program_command();
        const std::string program = setup.command.back();
        setup.command.back() = launcher;
        setup.command.insert(setup.command.end(), {mode, windows_path(file.path()), windows_path(program)});
        setup.file_size_limit = file_size_limit;
        const RunResult result = run("", setup, 60s);
        EXPECT_TRUE(result.exit.exited) << mode;
        if (refused) {
            EXPECT_EQ(result.exit.code, 1) << mode;
            EXPECT_EQ(result.error, "tagcase: input file is output file\r\n") << mode;
            EXPECT_TRUE(file.content() == document) << mode << ": the file changed";
        } else {
            expect_success(result);
            EXPECT_TRUE(file.content() == model_convert(document)) << mode << ": not converted in place";
        }
    }
}

// Converting a converted document changes nothing, and a run cut short
// leaves a converted front and an untouched rest: running again completes it.
TEST(SameFile, InPlaceConversionCanBeRepeatedOrResumed) {
    std::mt19937_64 random(23);
    for (const Density density : {Density::dense, Density::sparse}) {
        const std::string document = random_markup(random, 600 * kibibyte, density);
        const std::string converted = model_convert(document);

        const TemporaryFile file(document);
        expect_success(run_in_place(file));
        ASSERT_TRUE(file.content() == converted);
        expect_success(run_in_place(file));
        EXPECT_TRUE(file.content() == converted) << "converting twice differs from converting once";

        std::uniform_int_distribution<std::size_t> cut(0, document.size());
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::size_t done = cut(random);
            const TemporaryFile cut_short(converted.substr(0, done) + document.substr(done));
            expect_success(run_in_place(cut_short));
            EXPECT_TRUE(cut_short.content() == converted) << "resumed after " << done << " bytes";
        }
    }
}

// Files past 2 GiB, sparse so that they take no room on disk: the edge where
// 32-bit file offsets give out.
constexpr off_t two_gibibytes = off_t{1} << 31;

void write_at(const TemporaryFile& file, off_t offset, std::string_view text) {
    const int fd = file.open(O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string read_at(const TemporaryFile& file, off_t offset, std::size_t size) {
    std::string text(size, '\0');
    const int fd = file.open_for_reading();
    const ssize_t got = ::pread(fd, text.data(), size, offset);
    ::close(fd);
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return text;
}

off_t size_of(const TemporaryFile& file) {
    struct stat status {};
    return ::stat(file.path().c_str(), &status) == 0 ? status.st_size : -1;
}

TEST(LargeFile, RefusedOrConvertedInPlacePastTwoGibibytes) {
    std::mt19937_64 random(24);
    // Markup across the 2 GiB mark, on a file that ends just past it.
    const std::string document = random_markup(random, 8 * kibibyte);
    const off_t document_at = two_gibibytes - static_cast<off_t>(4 * kibibyte);
    const auto make_large_file = [&](off_t size) {
        auto file = std::make_unique<TemporaryFile>("");
        write_at(*file, document_at, document);
        EXPECT_EQ(::truncate(file->path().c_str(), size), 0);
        return file;
    };
    const std::string line_end = runs_windows_program() ? "\r\n" : "\n";

    // Appended to itself: a 2.2 GB file. (A Windows program cannot see that
    // the host opened its output for appending.)
    if (!runs_windows_program()) {
        const off_t size = 2'200'000'000;
        const auto file = make_large_file(size);
        const RunResult result = run_with(file->open_for_reading(), file->open(O_WRONLY | O_APPEND));
        EXPECT_TRUE(result.exit.exited && result.exit.code == 1) << "appended past 2 GiB";
        EXPECT_EQ(result.error, "tagcase: input file is output file" + line_end);
        EXPECT_EQ(size_of(*file), size) << "the appended file grew";
        EXPECT_TRUE(read_at(*file, document_at, document.size()) == document) << "the appended file changed";
    }

    // A small file read from its start while the output stands at 3 GiB.
    {
        const std::string small = "<p>sixteen bytes";
        const TemporaryFile file(small);
        const int output_fd = file.open(O_RDWR);
        ASSERT_GE(output_fd, 0);
        ::lseek(output_fd, 3 * (two_gibibytes / 2), SEEK_SET);
        const RunResult result = run_with(file.open_for_reading(), output_fd);
        EXPECT_TRUE(result.exit.exited && result.exit.code == 1) << "output at 3 GiB";
        EXPECT_EQ(result.error, "tagcase: input file is output file" + line_end);
        EXPECT_TRUE(file.content() == small) << "the file with its output at 3 GiB changed";
    }

    // In place across the 2 GiB mark, from 4 KiB before it: both positions
    // start there, and the file may not grow.
    {
        const off_t size = document_at + static_cast<off_t>(document.size());
        const auto file = make_large_file(size);
        const int input_fd = file->open_for_reading();
        const int output_fd = file->open(O_RDWR);
        ASSERT_GE(output_fd, 0);
        ::lseek(input_fd, document_at, SEEK_SET);
        ::lseek(output_fd, document_at, SEEK_SET);
        expect_success(run_with(input_fd, output_fd, static_cast<std::uint64_t>(size)));
        EXPECT_TRUE(read_at(*file, document_at, document.size()) == model_convert(document))
            << "not converted in place across 2 GiB";
        EXPECT_EQ(size_of(*file), size);
    }
}

// Faults are injected into the program's system calls by strace, where it is
// installed and allowed to trace: a fixture that skips where it is not.
class InjectedFault : public ::testing::Test {
protected:
    void SetUp() override {
        if (has_runner()) {
            GTEST_SKIP() << "faults injected by strace would hit the emulator's own calls, not the program's";
        }
        ChildSetup setup;
        setup.command = {"strace", "-o", "/dev/null", "true"};
        bool can_trace = false;
        try {
            const RunResult result = run("", setup, 60s);
            can_trace = result.exit.exited && result.exit.code == 0;
        } catch (const std::exception&) {
            // not installed
        }
        if (!can_trace) {
            GTEST_SKIP() << "strace is missing or may not trace here (Debian package strace)";
        }
    }

    // strace with `options`, in front of the program. LeakSanitizer cannot
    // work under ptrace: a sanitized build checks for leaks in the other tests.
    static std::vector<std::string> strace_command(const std::vector<std::string>& options) {
        std::vector<std::string> command = {"strace", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(program_command().back());
        return command;
    }
};

TEST_F(InjectedFault, AWriteThatAcceptsNothingOrAFailedCloseIsReported) {
    const std::string input = R"(<a href="x">link</a>)";
    const std::string converted = R"(<A HREF="x">link</A>)";
    struct Case {
        const char* name;
        std::vector<std::string> strace_options;
        bool output_only; // the fault hits the output file only, not standard error
        std::string error;
        std::string file_content;
        int status;
    };
    const std::vector<std::string> write_returns_0 = {"-e", "trace=write", "-e", "inject=write:retval=0"};
    const Case cases[] = {
        {"no fault (the control)", {}, true, "", converted, 0},
        {"write returns 0", write_returns_0, true, "tagcase: write error: No space left on device\n", "", 1},
        // The message cannot be written either: the program must still end.
        {"every write returns 0, the message's too", write_returns_0, false, "", "", 1},
        {"close fails",
         {"-e", "trace=close", "-e", "inject=close:error=EIO"},
         true,
         "tagcase: write error: Input/output error\n",
         converted,
         1},
    };
    for (const auto& [name, strace_options, output_only, error, file_content, status] : cases) {
        const TemporaryFile output("");
        std::vector<std::string> options = strace_options;
        if (output_only) {
            options.insert(options.begin(), {"-P", output.path()});
        }
        ChildSetup setup;
        setup.command = strace_command(options);
        setup.output_fd = output.open(O_WRONLY);
        const RunResult result = run(input, setup, 60s);
        ::close(setup.output_fd);
        EXPECT_TRUE(result.exit.exited) << name;
        EXPECT_EQ(result.exit.code, status) << name;
        EXPECT_EQ(result.error, error) << name;
        EXPECT_EQ(output.content(), file_content) << name;
    }
}

// Where the positions cannot be learnt, a file that is its own output is
// refused rather than risked.
TEST_F(InjectedFault, SameFileWithoutPositionsIsRefused) {
    const std::string document = R"(<a href="x">link</a>)";
    const TemporaryFile file(document);
    ChildSetup setup;
    setup.command = strace_command({"-e", "trace=lseek", "-e", "inject=lseek:error=EOVERFLOW"});
    setup.input_fd = file.open_for_reading();
    setup.output_fd = file.open(O_RDWR);
    setup.file_size_limit = file_size_limit;
    const RunResult result = run("", setup, 60s);
    ::close(setup.input_fd);
    ::close(setup.output_fd);
    EXPECT_TRUE(result.exit.exited && result.exit.code == 1);
    EXPECT_EQ(result.error, "tagcase: input file is output file\n");
    EXPECT_TRUE(file.content() == document) << "the file changed";
}

} // namespace
} // namespace tagcase::testing
