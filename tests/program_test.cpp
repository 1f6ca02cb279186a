// The built program as a user runs it: a child process with real pipes,
// files and devices on its standard streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/edge_cases.hpp"
#include "support/random_markup.hpp"
#include "support/reference_model.hpp"

namespace tagcase::testing {
namespace {

using namespace std::chrono_literals;

// A file that holds `content` and is removed at the end of the test.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string_view content) {
        const char* directory = std::getenv("TMPDIR");
        path_ = std::string(directory != nullptr ? directory : "/tmp") + "/tagcase-test-XXXXXX";
        const int fd = ::mkstemp(path_.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    ~TemporaryFile() { ::unlink(path_.c_str()); }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    [[nodiscard]] int open_for_reading() const { return ::open(path_.c_str(), O_RDONLY | O_CLOEXEC); }

private:
    std::string path_;
};

void expect_success(const RunResult& result) {
    EXPECT_TRUE(result.exit.exited);
    EXPECT_EQ(result.exit.code, 0);
    EXPECT_EQ(result.error, "");
}

TEST(Program, ConvertsEachEdgeCaseFromAPipe) {
    for (const auto& [input, expected] : edge_cases) {
        const RunResult result = run(input);
        EXPECT_EQ(result.output, expected) << "input: " << std::string(input);
        expect_success(result);
    }
}

TEST(Program, ConvertsALargeDocumentFromAFileAndFromAPipe) {
    std::mt19937_64 random(5);
    const std::string input =
        random_markup(random, 3 * 1024 * 1024 + 17) + random_markup(random, 1024 * 1024, Density::sparse);
    const std::string expected = model_convert(input);

    const RunResult piped = run(input);
    EXPECT_TRUE(piped.output == expected) << "output from piped input differs";
    expect_success(piped);

    const TemporaryFile file(input);
    ChildSetup setup;
    setup.input_fd = file.open_for_reading();
    const RunResult from_file = run("", setup);
    ::close(setup.input_fd);
    EXPECT_TRUE(from_file.output == expected) << "output from file input differs";
    expect_success(from_file);
}

TEST(Program, MatchesTheBuildMachinesProgramOnAMultiMebibyteDocument) {
    const char* reference = std::getenv("TAGCASE_REFERENCE_PROGRAM");
    if (reference == nullptr || *reference == '\0') {
        GTEST_SKIP() << "no other build to compare with: this is the build machine's own";
    }
    std::mt19937_64 random(11);
    const std::string input =
        random_markup(random, 5 * 1024 * 1024, Density::sparse) + random_markup(random, 1024 * 1024);
    ChildSetup reference_setup;
    reference_setup.command = {reference};
    const RunResult expected = run(input, reference_setup);
    expect_success(expected);
    ASSERT_EQ(expected.output.size(), input.size());
    const RunResult result = run(input);
    expect_success(result);
    EXPECT_TRUE(result.output == expected.output) << "the outputs differ";
}

TEST(Program, PassesBinaryBytesAndLineEndsThrough) {
    // 0x1A, CR LF and lone LF, NUL and 0xFF, in and out of tags, then more data.
    const std::string input("\x1A"
                            "after\r\n<a\x1A"
                            "b\r\nc\nd\0e\xFF"
                            "f>\0\xFF\x1Atail\n",
                            27);
    const RunResult result = run(input);
    EXPECT_EQ(result.output, model_convert(input));
    EXPECT_EQ(result.output.size(), input.size());
    expect_success(result);
}

TEST(Program, IgnoresArguments) {
    const std::string input = R"(<p class="x">text</p>)";
    ChildSetup setup;
    setup.arguments = {"--help", "-v", "/nonexistent/file.html", "<a>"};
    const RunResult result = run(input, setup);
    EXPECT_EQ(result.output, R"(<P CLASS="x">text</P>)");
    expect_success(result);
}

TEST(Program, WritesWhatHasArrivedBeforeWaitingForMore) {
    Child child({});
    ASSERT_EQ(::write(child.input(), "<a>", 3), 3);
    EXPECT_EQ(read_some(child.output(), 3, 60s), "<A>");
    ASSERT_EQ(::write(child.input(), "b<i", 3), 3);
    EXPECT_EQ(read_some(child.output(), 3, 60s), "b<I");
    child.close_input();
    EXPECT_EQ(read_some(child.output(), 1, 60s), "") << "expected the end of output";
    const auto exit = child.wait(60s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->code, 0);
}

TEST(Program, ReportsAFailedWrite) {
    ChildSetup setup;
    setup.output_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(setup.output_fd, 0);
    const RunResult result = run("<a>", setup);
    ::close(setup.output_fd);
    EXPECT_TRUE(result.exit.exited);
    EXPECT_EQ(result.exit.code, 1);
    if (has_runner()) {
        // The emulated system words its reason its own way.
        EXPECT_EQ(result.error.rfind("tagcase: write error: ", 0), 0U) << result.error;
    } else {
        EXPECT_EQ(result.error, "tagcase: write error: No space left on device\n");
    }
}

TEST(Program, ReportsAnUnreadableInput) {
    struct Input {
        const char* name;
        int fd;
        const char* reason;
    };
    const int directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    const Input inputs[] = {
        {"closed", ChildSetup::closed_stream, "Bad file descriptor"},
        {"a directory", directory, "Is a directory"},
    };
    for (const auto& [name, fd, reason] : inputs) {
        ChildSetup setup;
        setup.input_fd = fd;
        const RunResult result = run("", setup);
        EXPECT_TRUE(result.exit.exited) << name;
        EXPECT_EQ(result.exit.code, 1) << name;
        EXPECT_EQ(result.output, "") << name;
        if (has_runner()) {
            EXPECT_EQ(result.error.rfind("tagcase: read error: ", 0), 0U) << name << ": " << result.error;
        } else {
            EXPECT_EQ(result.error, std::string("tagcase: read error: ") + reason + "\n") << name;
        }
    }
    ::close(directory);
}

// Feeds endless input to a program whose reader reads a little and leaves.
ExitInfo run_until_reader_leaves(bool ignore_sigpipe, std::string& error) {
    ChildSetup setup;
    setup.ignore_sigpipe = ignore_sigpipe;
    Child child(setup);
    std::thread writer([fd = child.input()] {
        const std::string block(65536, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
    });
    EXPECT_EQ(read_some(child.output(), 100000, 60s).size(), 100000U);
    child.close_output();
    const auto exit = child.wait(60s);
    child.close_input(); // ends the writer
    writer.join();
    error = read_some(child.error(), 4096, 5s);
    EXPECT_TRUE(exit.has_value()) << "the program went on after its reader left";
    return exit.value_or(ExitInfo{});
}

TEST(Program, EndsWhenItsReaderLeaves) {
    std::string error;
    const ExitInfo exit = run_until_reader_leaves(false, error);
    if (has_runner() && exit.exited) {
        // A runner may turn the signal into an exit status of its own.
        EXPECT_NE(exit.code, 0);
    } else {
        EXPECT_FALSE(exit.exited);
        EXPECT_EQ(exit.signal, SIGPIPE);
    }
    EXPECT_EQ(error, "");
}

TEST(Program, EndsQuietlyWithStatusOneWhenSigpipeIsIgnored) {
    std::string error;
    const ExitInfo exit = run_until_reader_leaves(true, error);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(error, "");
}

TEST(Program, MemoryStaysFlatForAMultiGibibyteStream) {
    const auto peak_memory_for = [](std::uint64_t size) {
        ChildSetup setup;
        setup.output_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        Child child(setup);
        ::close(setup.output_fd);
        std::mt19937_64 random(3);
        const std::string block = random_markup(random, 1 << 20);
        for (std::uint64_t sent = 0; sent < size;) {
            const std::size_t chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - sent));
            const ssize_t put = ::write(child.input(), block.data(), chunk);
            if (put <= 0) {
                ADD_FAILURE() << "the program stopped reading after " << sent << " bytes";
                break;
            }
            sent += static_cast<std::uint64_t>(put);
        }
        child.close_input();
        const auto exit = child.wait(120s);
        EXPECT_TRUE(exit.has_value() && exit->exited && exit->code == 0);
        return exit ? exit->peak_memory_kib : 0L;
    };
    const long tiny = peak_memory_for(5);
    const long huge = peak_memory_for(std::uint64_t{3} << 30);
    ASSERT_GT(tiny, 0);
    // Flat means within a few pages' noise; a growing buffer would show MiBs.
    EXPECT_LE(huge, tiny + 2048) << "peak KiB: " << tiny << " for 5 bytes, " << huge << " for 3 GiB";
}

} // namespace
} // namespace tagcase::testing
