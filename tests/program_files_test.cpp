// The built program with one file as both its input and its output, and with
// faults that only a network or user-space file system gives, injected from
// outside at the system-call level.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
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
// closes them.
RunResult run_with(int input_fd, int output_fd) {
    ChildSetup setup;
    setup.input_fd = input_fd;
    setup.output_fd = output_fd;
    setup.file_size_limit = file_size_limit;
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

// strace, where it is installed and allowed to trace.
bool can_trace() {
    ChildSetup setup;
    setup.command = {"strace", "-o", "/dev/null", "true"};
    try {
        const RunResult result = run("", setup, 60s);
        return result.exit.exited && result.exit.code == 0;
    } catch (const std::exception&) {
        return false; // not installed
    }
}

TEST(InjectedFault, AWriteThatAcceptsNothingOrAFailedCloseIsReported) {
    if (has_runner()) {
        GTEST_SKIP() << "faults injected by strace would hit the emulator's own calls, not the program's";
    }
    if (!can_trace()) {
        GTEST_SKIP() << "strace is missing or may not trace here (Debian package strace)";
    }
    const std::string input = R"(<a href="x">link</a>)";
    const std::string converted = R"(<A HREF="x">link</A>)";
    struct Case {
        const char* name;
        std::vector<std::string> strace_options; // -P limits the fault to the output file
        std::string error;
        std::string file_content;
    };
    const Case cases[] = {
        {"no fault (the control)", {}, "", converted},
        {"write returns 0",
         {"-e", "trace=write", "-e", "inject=write:retval=0"},
         "tagcase: write error: No space left on device\n",
         ""},
        {"close fails",
         {"-e", "trace=close", "-e", "inject=close:error=EIO"},
         "tagcase: write error: Input/output error\n",
         converted},
    };
    for (const auto& [name, strace_options, error, file_content] : cases) {
        const TemporaryFile output("");
        ChildSetup setup;
        // LeakSanitizer cannot work under ptrace: a sanitized build checks
        // for leaks in the other tests.
        setup.command = {"strace", "-o",         "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0",
                         "-P",     output.path()};
        setup.command.insert(setup.command.end(), strace_options.begin(), strace_options.end());
        setup.command.push_back(program_command().back());
        setup.output_fd = output.open(O_WRONLY);
        const RunResult result = run(input, setup, 60s);
        ::close(setup.output_fd);
        EXPECT_TRUE(result.exit.exited) << name;
        EXPECT_EQ(result.exit.code, error.empty() ? 0 : 1) << name;
        EXPECT_EQ(result.error, error) << name;
        EXPECT_EQ(output.content(), file_content) << name;
    }
}

} // namespace
} // namespace tagcase::testing
