/*
 * Reads and writes through plain descriptors, carrying on after interruptions and partial
 * transfers, and builds the error text for failed calls.
 */
#include "core/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"

namespace uploader::core {

Error PathError(std::string_view op, const std::string& path, int err) {
    return Error(std::string(op) + " " + path + ": " + SysErrorText(err));
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file gives an empty optional; a denied permission, for example, is an
        // error, so LoadFrom does not take an unreadable file for an absent one.
        if (errno == ENOENT) return std::optional<std::string>();
        return fail(PathError("open", path, errno));
    }
    std::string data;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(PathError("read", path, err));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(data));
}

void WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // The function has no result, so the rest is dropped without notice; a caller that
            // must know needs its own loop, as in config's save.
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace uploader::core
