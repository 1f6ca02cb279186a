// A file for one test, holding given content, removed at the end of the test.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tagcase::testing {

class TemporaryFile {
public:
    explicit TemporaryFile(std::string_view content) {
        const char* directory = std::getenv("TMPDIR");
        path_ = std::string(directory != nullptr ? directory : "/tmp") + "/tagcase-test-XXXXXX";
        // mkstemp replaces the XXXXXX in place, so path_ holds the real name from here on.
        const int fd = ::mkstemp(path_.data());
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    // Removes only the name; descriptors from open() keep working until closed.
    ~TemporaryFile() { ::unlink(path_.c_str()); }
    // A copy would unlink the same path a second time.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    [[nodiscard]] const std::string& path() const { return path_; }
    // The caller owns the descriptor and must close it.
    [[nodiscard]] int open(int flags) const { return ::open(path_.c_str(), flags | O_CLOEXEC); }
    [[nodiscard]] int open_for_reading() const { return open(O_RDONLY); }

    // Reads the file anew on each call, so it shows what a program has written since; binary mode
    // leaves the bytes unchanged.
    [[nodiscard]] std::string content() const {
        std::ifstream file(path_, std::ios::binary);
        std::ostringstream whole;
        whole << file.rdbuf();
        return whole.str();
    }

private:
    std::string path_;
};

} // namespace tagcase::testing
