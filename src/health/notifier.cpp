/*
 * Sends one message to the service manager's Unix datagram socket: it builds the address,
 * connects, sends and closes again within a single call. Without an address it does nothing and
 * reports success, so callers need not check Enabled first.
 */
#include "health/notifier.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace uploader::health {

uploader::Status Notifier::notify(const std::string& message) const {
    if (addr_.empty()) return {};
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A name as long as sun_path is refused too, which leaves room for the closing zero byte.
    if (addr_.size() >= sizeof sa.sun_path) {
        return fail(wrap("health: verbindung zu systemd",
                         Error("dial unixgram " + addr_ + ": " + core::SysErrorText(ENAMETOOLONG))));
    }
    std::memcpy(sa.sun_path, addr_.data(), addr_.size());
    if (addr_[0] == '@') sa.sun_path[0] = '\0';  // abstract namespace
    // A path counts its closing zero, an abstract name must not, since there every byte belongs to
    // the name: "/run/a.sock" adds 12 to the offset, "@a.sock" adds 7.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr_.size() + (addr_[0] == '@' ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return fail(wrap("health: verbindung zu systemd", Error("dial unixgram " + addr_ + ": socket: " + core::SysErrorText(errno))));
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail(wrap("health: verbindung zu systemd", Error("dial unixgram " + addr_ + ": connect: " + core::SysErrorText(err))));
    }
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that could end
        // the process; a send interrupted by a signal is repeated.
        sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (sent < 0) {
        return fail(wrap("health: meldung an systemd", Error("write unixgram " + addr_ + ": " + core::SysErrorText(err))));
    }
    return {};
}

}  // namespace uploader::health
