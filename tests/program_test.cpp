// The built program as a user runs it: a child process with real pipes,
// files and devices on its standard streams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/edge_cases.hpp"
#include "support/random_markup.hpp"
#include "support/reference_model.hpp"
#include "support/temporary_file.hpp"

namespace tagcase::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mebibyte = std::size_t{1} << 20;

TEST(Program, ConvertsEachEdgeCaseFromAPipe) {
    for (const auto& [input, expected] : edge_cases()) {
        const RunResult result = run(input);
        EXPECT_EQ(result.output, expected) << "input: " << std::string(input);
        expect_success(result);
    }
}

TEST(Program, ConvertsALargeDocumentFromAFileAndFromAPipe) {
    // The engine starts from a constant, so its number sequence is the same on each run and a
    // failure here can be repeated.
    std::mt19937_64 random(5);
    // Asks for 3,145,745 bytes of the default density and then 1,048,576 sparse ones. The extra 17
    // bytes put the seam between the two parts off any power-of-two boundary where buffers tend to
    // meet.
    const std::string input =
        random_markup(random, 3 * mebibyte + 17) + random_markup(random, mebibyte, Density::sparse);
    const std::string expected = model_convert(input);

    const RunResult piped = run(input);
    // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte
    // strings when they differ.
    EXPECT_TRUE(piped.output == expected) << "output from piped input differs";
    expect_success(piped);

    const TemporaryFile file(input);
    ChildSetup setup;
    // This descriptor takes the place of the input pipe, which is why the run below passes an
    // empty string. It stays open in the test until the run has returned.
    setup.input_fd = file.open_for_reading();
    const RunResult from_file = run("", setup);
    ::close(setup.input_fd);
    EXPECT_TRUE(from_file.output == expected) << "output from file input differs";
    expect_success(from_file);
}

TEST(Program, MatchesTheBuildMachinesProgramOnAMultiMebibyteDocument) {
    const char* reference = std::getenv("TAGCASE_REFERENCE_PROGRAM");
    // An unset variable and an empty one both mean there is nothing to compare with, so either
    // skips the test.
    if (reference == nullptr || *reference == '\0') {
        GTEST_SKIP() << "no other build to compare with: this is the build machine's own";
    }
    std::mt19937_64 random(11);
    const std::string input =
        random_markup(random, 5 * mebibyte, Density::sparse) + random_markup(random, mebibyte);
    ChildSetup reference_setup;
    reference_setup.command = {reference};
    const RunResult expected = run(input, reference_setup);
    expect_success(expected);
    // Conversion keeps the length, so this stops the test when the reference output is cut short.
    // Without it, two programs that fail in the same way, for instance with no output at all,
    // would compare as equal.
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
    // A check that does not lean on the model's idea of the content: a CR added or dropped at a
    // line end, or a stop at 0x1A, changes the length.
    EXPECT_EQ(result.output.size(), input.size());
    expect_success(result);
}

// Input of every kind a parent may hand over, each with what must come out.
TEST(Program, ReadsFilesPipesSocketsAndCharacterDevices) {
    const std::string input = R"(<p class="x">text</p><br>)";
    const std::string expected = R"(<P CLASS="x">text</P><BR>)";
    // Shared ending for the finite inputs. It asks for one byte more than expected, so surplus
    // output shows up as a mismatch instead of staying unread. The input must already have reached
    // its end when this is called, or the program would rightly go on waiting for more.
    const auto expect_converted = [&](Child& child, std::string_view kind) {
        EXPECT_EQ(read_some(child.output(), expected.size() + 1, 60s), expected) << kind;
        const auto exit = child.wait(60s);
        EXPECT_TRUE(exit && exit->exited && exit->code == 0) << kind;
    };

    const TemporaryFile file(input);
    ChildSetup from_file;
    from_file.input_fd = file.open_for_reading();
    Child file_child(from_file);
    ::close(from_file.input_fd);
    expect_converted(file_child, "file");

    Child pipe_child({});
    // These 25 bytes fit into an empty pipe, so one write takes them whole and cannot block
    // although nobody is reading the output yet.
    ASSERT_EQ(::write(pipe_child.input(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    pipe_child.close_input();
    expect_converted(pipe_child, "pipe");

    int sockets[2];
    // SOCK_CLOEXEC keeps the test's own end, sockets[1], from leaking into the program when it is
    // executed.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    ChildSetup from_socket;
    from_socket.input_fd = sockets[0];
    Child socket_child(from_socket);
    ::close(sockets[0]);
    ASSERT_EQ(::write(sockets[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::shutdown(sockets[1], SHUT_WR);
    // Shutting down the sending side has already given the program its end of input, so sockets[1]
    // can stay open until the output has been checked.
    expect_converted(socket_child, "socket");
    ::close(sockets[1]);

    // Character devices: /dev/null ends at once; /dev/zero never ends, so
    // read some of its NULs and leave.
    ChildSetup from_null;
    from_null.input_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const RunResult empty = run("", from_null);
    ::close(from_null.input_fd);
    EXPECT_EQ(empty.output, "");
    expect_success(empty);

    ChildSetup from_zero;
    from_zero.input_fd = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
    // A Child and not run(), because the exchange has to stop after a set amount of output: this
    // input gives the program no reason to end by itself.
    Child zero_child(from_zero);
    ::close(from_zero.input_fd);
    EXPECT_EQ(read_some(zero_child.output(), mebibyte, 60s), std::string(mebibyte, '\0'));
}

// Feeds `input` in small uneven pieces with pauses and reads the output the
// same way, so both pipes run empty and full again and again.
RunResult run_slowly(const std::string& input, const ChildSetup& setup) {
    Child child(setup);
    // Writing needs its own thread: with both jobs in one, the test could block on a full input
    // pipe while the program blocks on a full output pipe. The thread borrows `input` by
    // reference, which holds because it is joined before this function returns.
    std::thread writer([&input, fd = child.input()] {
        std::mt19937 random(1);
        std::uniform_int_distribution<std::size_t> piece(1, 9000);
        for (std::size_t sent = 0; sent < input.size();) {
            const ssize_t put =
                ::write(fd, input.data() + sent, std::min(piece(random), input.size() - sent));
            if (put <= 0) {
                return;
            }
            sent += static_cast<std::size_t>(put);
            // True for about one piece in eight, so bursts and pauses alternate at uneven points.
            if (piece(random) % 8 == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    RunResult result;
    std::mt19937 random(2);
    std::uniform_int_distribution<std::size_t> piece(1, 9000);
    std::vector<char> chunk(9000);
    // The input size serves as the target because conversion keeps the length.
    while (result.output.size() < input.size()) {
        pollfd readable{child.output(), POLLIN, 0};
        // Limits each wait to 60 seconds, so a program that stalls ends this loop and fails on its
        // short output instead of blocking in read.
        if (::poll(&readable, 1, 60000) <= 0) {
            break;
        }
        // The random size is at most 9000, the size of the chunk, so the read stays within the
        // buffer.
        const ssize_t got = ::read(child.output(), chunk.data(), piece(random));
        if (got <= 0) {
            break;
        }
        result.output.append(chunk.data(), static_cast<std::size_t>(got));
        if (piece(random) % 8 == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // Joined before the input is closed: the thread still uses that descriptor, and closing it
    // earlier would cut the input short.
    writer.join();
    child.close_input();
    result.output += read_some(child.output(), 1, 60s); // anything beyond the input would show here
    result.error = read_some(child.error(), 4096, 60s);
    // If the wait runs out of time there is no exit to report, and a default ExitInfo takes its
    // place.
    result.exit = child.wait(60s).value_or(ExitInfo{});
    return result;
}

TEST(Program, KeepsEveryByteWithSlowPeersAndNonBlockingStreams) {
    std::mt19937_64 random(9);
    const std::string input = random_markup(random, 2 * mebibyte, Density::sparse);
    const std::string expected = model_convert(input);
    for (const bool nonblocking : {false, true}) {
        ChildSetup setup;
        setup.nonblocking_pipes = nonblocking;
        const RunResult result = run_slowly(input, setup);
        EXPECT_EQ(result.output.size(), expected.size()) << "non-blocking: " << nonblocking;
        EXPECT_TRUE(result.output == expected) << "non-blocking: " << nonblocking;
        expect_success(result);
    }
}

TEST(Program, ConvertsAStreamBeyondFourGibibytes) {
    // A block that ends outside tags and quotes converts the same wherever it
    // stands, so the expected stream is the converted block, repeated.
    std::mt19937_64 random(4);
    std::string block = random_markup(random, mebibyte);
    State state = State::text;
    // Called for the state it leaves behind; the converted text is dropped, since the block is
    // about to get a suffix and is converted again below.
    model_convert(block, state);
    // Brings the block back to plain text. A block that ends in an open tag gets the closing
    // bracket, and one that ends in a quoted value inside a tag gets the quote first and then the
    // bracket. Without this, the second copy would start in another state than the first and
    // convert differently.
    block += state == State::text            ? ""
             : state == State::tag           ? ">"
             : state == State::quoted_in_tag ? "\">"
                                             : "<\">";
    const std::string expected = model_convert(block);
    // Division rounds down, so one more repeat takes the total past the mark. With a block of
    // exactly 1,048,576 bytes, 4,831,838,208 / 1,048,576 is 4608, and 4609 repeats give
    // 4,832,886,784 bytes, more than a 32-bit counter can hold.
    const std::uint64_t repeats = (std::uint64_t{9} << 29) / block.size() + 1; // past 4.5 GiB
    const std::uint64_t total = repeats * block.size();

    Child child({});
    std::thread writer([&, fd = child.input()] {
        for (std::uint64_t i = 0; i < repeats; ++i) {
            for (std::size_t sent = 0; sent < block.size();) {
                const ssize_t put = ::write(fd, block.data() + sent, block.size() - sent);
                if (put <= 0) {
                    return;
                }
                sent += static_cast<std::size_t>(put);
            }
        }
        // The program's output ends after its input does, so this close is what lets the read loop
        // below finish.
        child.close_input();
    });
    // Compare as the output arrives: position `received` in the stream is
    // position `received % block.size()` in the expected block.
    std::uint64_t received = 0;
    // `total` stands for no difference found, as the expected bytes have positions 0 to total - 1.
    std::uint64_t first_difference = total;
    std::vector<char> chunk(mebibyte);
    for (;;) {
        const ssize_t got = ::read(child.output(), chunk.data(), chunk.size());
        if (got <= 0) {
            break;
        }
        // Comparing stops at the first difference, but reading goes on, so that the program is not
        // left blocked on a full pipe and `received` still counts the whole stream.
        for (std::size_t i = 0; i < static_cast<std::size_t>(got) && first_difference == total;) {
            const std::size_t at = static_cast<std::size_t>((received + i) % block.size());
            // The longest stretch that stays inside both the chunk and the current copy of the
            // block. With a block of 1,048,576 bytes, 1,000,000 received and 65,536 just read, the
            // first stretch is 48,576 bytes, up to the end of the block, and the second is the
            // other 16,960, compared from the start of the block.
            const std::size_t run = std::min(static_cast<std::size_t>(got) - i, block.size() - at);
            if (std::memcmp(chunk.data() + i, expected.data() + at, run) != 0) {
                // Records where the differing stretch begins, which may lie before the first wrong
                // byte.
                first_difference = received + i;
            }
            i += run;
        }
        received += static_cast<std::uint64_t>(got);
    }
    writer.join();
    const auto exit = child.wait(60s);
    EXPECT_EQ(received, total);
    EXPECT_EQ(first_difference, total) << "the output differs in the run of bytes from " << first_difference;
    EXPECT_TRUE(exit && exit->exited && exit->code == 0);
}

TEST(Program, IgnoresArguments) {
    const std::string input = R"(<p class="x">text</p>)";
    ChildSetup setup;
    // Each would show if it were acted on: as a help text, an option, a file that cannot be opened
    // or markup. The document still comes through the pipe.
    setup.arguments = {"--help", "-v", "/nonexistent/file.html", "<a>"};
    const RunResult result = run(input, setup);
    EXPECT_EQ(result.output, R"(<P CLASS="x">text</P>)");
    expect_success(result);
}

TEST(Program, WritesWhatHasArrivedBeforeWaitingForMore) {
    Child child({});
    ASSERT_EQ(::write(child.input(), "<a>", 3), 3);
    // The input is still open here, so a program that held its output back for a full buffer or
    // the end of input would deliver nothing.
    EXPECT_EQ(read_some(child.output(), 3, 60s), "<A>");
    // The piece ends inside a tag. Its last letter must come out at once and in upper case,
    // without waiting to see how the tag goes on.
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
    // A Linux device that can be opened for writing but fails each write with ENOSPC, as a full
    // disk would.
    setup.output_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(setup.output_fd, 0);
    const RunResult result = run("<a>", setup);
    ::close(setup.output_fd);
    EXPECT_TRUE(result.exit.exited);
    EXPECT_EQ(result.exit.code, 1);
    // With position 0, rfind can match only at the very start, which makes the comparison a prefix
    // test.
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
    // Linux lets a directory be opened for reading and fails the read itself with EISDIR, so the
    // program meets the error at its first read.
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

// Feeds endless input to a program whose reader reads a little and leaves:
// the test's end of the output pipe, or, when given, a socket whose end
// resets the connection as it leaves.
ExitInfo run_until_reader_leaves(const ChildSetup& setup, std::string& error, int socket_reader = -1) {
    Child child(setup);
    if (socket_reader >= 0) {
        ::close(setup.output_fd); // the child holds its own copy
    }
    // Has no end of its own: it stops when a write fails, once the program or the input pipe is
    // gone.
    std::thread writer([fd = child.input()] {
        const std::string block(65536, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
    });
    const int reader = socket_reader >= 0 ? socket_reader : child.output();
    // More than one 65,536-byte block, so the program is in the middle of a stream, with more
    // input coming, when its reader leaves.
    EXPECT_EQ(read_some(reader, 100000, 60s).size(), 100000U);
    if (socket_reader >= 0) {
        const linger reset{1, 0}; // close with RST, as a peer that crashes or aborts
        EXPECT_EQ(::setsockopt(socket_reader, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        ::close(socket_reader);
    } else {
        child.close_output();
    }
    // Waits while the input is still open and being fed. If it were closed first, the program
    // could end because its input did, and the test would pass without the lost reader having been
    // noticed.
    const auto exit = child.wait(60s);
    child.close_input(); // ends the writer
    writer.join();
    error = read_some(child.error(), 4096, 5s);
    // Not an ASSERT, which works only in functions returning void. After a timeout the failure is
    // recorded and the caller gets a default ExitInfo.
    EXPECT_TRUE(exit.has_value()) << "the program went on after its reader left";
    return exit.value_or(ExitInfo{});
}

TEST(Program, EndsWhenItsReaderLeaves) {
    std::string error;
    const ExitInfo exit = run_until_reader_leaves({}, error);
    if (has_runner() && exit.exited) {
        // A runner may turn the signal into an exit status of its own.
        EXPECT_NE(exit.code, 0);
    } else {
        // Ended by the signal rather than by an exit of its own: SIGPIPE kills a process that
        // leaves it at its default action.
        EXPECT_FALSE(exit.exited);
        EXPECT_EQ(exit.signal, SIGPIPE);
    }
    EXPECT_EQ(error, "");
}

TEST(Program, EndsQuietlyWithStatusOneWhenSigpipeIsIgnored) {
    std::string error;
    ChildSetup setup;
    // An ignored signal stays ignored across exec, so the program's write fails with EPIPE and it
    // has to choose its exit status itself.
    setup.ignore_sigpipe = true;
    const ExitInfo exit = run_until_reader_leaves(setup, error);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1);
    EXPECT_EQ(error, "");
}

// A network peer that resets the connection is a failure worth a message,
// unlike a pipe's reader that has read enough.
TEST(Program, ReportsAConnectionResetByThePeer) {
    if (runs_windows_program()) {
        GTEST_SKIP() << "Wine reports a reset connection as a pipe without reader "
                        "(ERROR_PIPE_NOT_CONNECTED): a Windows program under it cannot tell the two apart";
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    // The port stays zero, so bind picks a free one; getsockname then writes it back into
    // `address` for the connect below.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    ASSERT_EQ(::bind(listener, generic, sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, generic, &length), 0);
    ChildSetup setup;
    setup.output_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // One thread can do both sides, because the kernel completes the connection into the listen
    // queue before accept is called.
    ASSERT_EQ(::connect(setup.output_fd, generic, sizeof address), 0);
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    ASSERT_GE(peer, 0);

    std::string error;
    // Hands over both ends: the helper closes setup.output_fd once the child has its copy, and
    // closes `peer` to cause the reset.
    const ExitInfo exit = run_until_reader_leaves(setup, error, peer);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 1);
    if (has_runner()) {
        EXPECT_EQ(error.rfind("tagcase: write error: ", 0), 0U) << error;
    } else {
        EXPECT_EQ(error, "tagcase: write error: Connection reset by peer\n");
    }
}

TEST(Program, MemoryStaysFlatForAMultiGibibyteStream) {
    const auto peak_memory_for = [](std::uint64_t size) {
        ChildSetup setup;
        // Output that needs no reader lets this single thread feed the program without either side
        // blocking on a full output pipe.
        setup.output_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        Child child(setup);
        ::close(setup.output_fd);
        std::mt19937_64 random(3);
        const std::string block = random_markup(random, mebibyte);
        for (std::uint64_t sent = 0; sent < size;) {
            // The minimum is taken in 64 bits, since the remaining size can exceed a 32-bit
            // size_t. For a size of 5 the chunk is 5 bytes of the block.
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
        // Without an exit the result is 0, a case the expectation above has already reported as a
        // failure.
        return exit ? exit->peak_memory_kib : 0L;
    };
    // Five bytes give the baseline, what the program needs just to run, against which the long
    // stream is measured.
    const long tiny = peak_memory_for(5);
    const long huge = peak_memory_for(std::uint64_t{3} << 30);
    // A baseline of zero would mean that nothing was measured, and the comparison below would say
    // nothing.
    ASSERT_GT(tiny, 0);
    // Flat means within a few pages' noise; a growing buffer would show MiBs.
    EXPECT_LE(huge, tiny + 2048) << "peak KiB: " << tiny << " for 5 bytes, " << huge << " for 3 GiB";
}

} // namespace
} // namespace tagcase::testing
