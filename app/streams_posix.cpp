#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

} // namespace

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
        if (put >= 0) {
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

bool is_broken_pipe(int error) noexcept {
    return error == EPIPE;
}

std::string describe_error(int error) {
    return std::strerror(error);
}

} // namespace tagcase::app
