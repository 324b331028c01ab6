/*
 * Gives tests a log target: the code under test writes to Fd(), and Text() returns everything
 * written so far, as often as asked.
 */
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace uploader::testing {

// An in-memory file descriptor that collects what is written to it.
class Capture {
public:
    Capture() : fd_(::memfd_create("capture", MFD_CLOEXEC)) {}
    ~Capture() { ::close(fd_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    int Fd() const { return fd_; }
    std::string Text() const {
        struct stat st {};
        ::fstat(fd_, &st);
        std::string out(static_cast<std::size_t>(st.st_size), '\0');
        // pread leaves the descriptor's offset alone, so later writes still append after the text
        // already read.
        const ssize_t n = ::pread(fd_, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return out;
    }

private:
    int fd_;
};

}  // namespace uploader::testing
