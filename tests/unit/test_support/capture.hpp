#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace uploader::testing {

// A temporary file whose descriptor stands in for standard output in tests.
class CapturedFd {
public:
    CapturedFd() : file_(std::tmpfile()) {}
    ~CapturedFd() { std::fclose(file_); }
    CapturedFd(const CapturedFd&) = delete;
    CapturedFd& operator=(const CapturedFd&) = delete;

    int fd() const { return ::fileno(file_); }

    std::string Read() const {
        std::string out;
        char buf[4096];
        off_t pos = 0;
        for (ssize_t n; (n = ::pread(fd(), buf, sizeof buf, pos)) > 0; pos += n) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    std::FILE* file_;
};

}  // namespace uploader::testing
