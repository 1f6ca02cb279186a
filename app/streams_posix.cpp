#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "streams.hpp"

namespace tagcase::app {
namespace {

// A stream inherited in non-blocking mode reports EAGAIN instead of waiting:
// wait here until it is ready, then go on.
bool wait_until_ready(int fd, short events) noexcept {
    pollfd request{fd, events, 0};
    while (poll(&request, 1, -1) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool is_pipe(int fd) noexcept {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode);
}

bool is_same_regular_file(int first, int second) noexcept {
    struct stat one {};
    struct stat other {};
    return fstat(first, &one) == 0 && fstat(second, &other) == 0 && S_ISREG(one.st_mode) &&
           S_ISREG(other.st_mode) && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Descriptors duplicated from one another (`<>file >&0`) share one position:
// moving one moves the other. Probe that, then put the position back. A probe
// that cannot be made proves nothing, and counts as shared.
bool may_share_position(int first, int second, off_t position) noexcept {
    if (lseek(second, position + 1, SEEK_SET) < 0) {
        return true;
    }
    const bool shared = lseek(first, 0, SEEK_CUR) == position + 1;
    (void)lseek(second, position, SEEK_SET);
    return shared;
}

// Writes one line to standard error with as few system calls as it takes,
// retrying only when a signal interrupted it. A message is best-effort: a
// stream that accepts nothing must not keep the program from ending.
void write_message(const char* text, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t put = write(STDERR_FILENO, text, size);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        text += put;
        size -= static_cast<std::size_t>(put);
    }
}

} // namespace

bool output_overtakes_input() noexcept {
    if (!is_same_regular_file(STDIN_FILENO, STDOUT_FILENO)) {
        return false;
    }
    // From here on the file is known to be its own output: where a question
    // gets no answer, refuse rather than risk growing the file without end.
    const int output_flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (output_flags == -1 || (output_flags & O_APPEND) != 0) {
        return true;
    }
    const off_t read_at = lseek(STDIN_FILENO, 0, SEEK_CUR);
    const off_t write_at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (read_at < 0 || write_at < 0) {
        return true;
    }
    // With a shared position each write lands on the bytes the next read wants.
    return write_at > read_at ||
           (write_at == read_at && may_share_position(STDIN_FILENO, STDOUT_FILENO, read_at));
}

std::size_t prepare_standard_streams(std::size_t buffer_size) noexcept {
    std::size_t chunk = buffer_size;
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
    // A write larger than the pipe it goes to waits for the reader halfway,
    // costing a second wake-up for each chunk. Grow the pipes where the system
    // allows, and read no more at a time than the output pipe holds.
    const int wanted = static_cast<int>(buffer_size);
    if (is_pipe(STDIN_FILENO) && fcntl(STDIN_FILENO, F_GETPIPE_SZ) < wanted) {
        (void)fcntl(STDIN_FILENO, F_SETPIPE_SZ, wanted);
    }
    if (is_pipe(STDOUT_FILENO)) {
        if (fcntl(STDOUT_FILENO, F_GETPIPE_SZ) < wanted) {
            (void)fcntl(STDOUT_FILENO, F_SETPIPE_SZ, wanted);
        }
        const int capacity = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
        if (capacity > 0 && static_cast<std::size_t>(capacity) < chunk) {
            chunk = static_cast<std::size_t>(capacity);
        }
    }
#endif
    return chunk;
}

Transfer read_input(std::span<char> buffer) noexcept {
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got >= 0) {
            return {static_cast<std::size_t>(got), 0};
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if ((error == EAGAIN || error == EWOULDBLOCK) && wait_until_ready(STDIN_FILENO, POLLIN)) {
            continue;
        }
        return {0, error};
    }
}

Transfer write_output(std::span<const char> data) noexcept {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = write(STDOUT_FILENO, data.data() + done, data.size() - done);
        if (put == 0) {
            // Nothing accepted and no reason given: retrying could go on
            // forever. Take it for a full device, as other tools do.
            return {done, ENOSPC};
        }
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if ((error == EAGAIN || error == EWOULDBLOCK) && wait_until_ready(STDOUT_FILENO, POLLOUT)) {
            continue;
        }
        return {done, error};
    }
    return {done, 0};
}

int close_output() noexcept {
    // EBADF: standard output was never open, and with nothing written there
    // is nothing lost (a write would have failed first).
    if (close(STDOUT_FILENO) == 0 || errno == EBADF) {
        return 0;
    }
    return errno;
}

bool is_broken_pipe(int error) noexcept {
    return error == EPIPE;
}

void report(std::string_view what, int error) noexcept {
    char line[512];
    const int length =
        error == 0
            ? std::snprintf(line, sizeof line, "tagcase: %.*s\n", static_cast<int>(what.size()), what.data())
            : std::snprintf(line, sizeof line, "tagcase: %.*s: %s\n", static_cast<int>(what.size()),
                            what.data(), std::strerror(error));
    if (length < 0) {
        return;
    }
    std::size_t size = static_cast<std::size_t>(length);
    if (size >= sizeof line) { // cut short, but still one whole line
        size = sizeof line - 1;
        line[size - 1] = '\n';
    }
    write_message(line, size);
}

} // namespace tagcase::app
