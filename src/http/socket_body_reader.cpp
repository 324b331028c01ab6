#include "http/socket_body_reader.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace uploader::http {

namespace {

constexpr std::string_view continueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// Waits until fd is ready for events; false when the time ran out.
bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (r >= 0) return r > 0;
        if (errno != EINTR) return true;  // the next call on fd reports the error
    }
}

}  // namespace

SocketBodyReader::SocketBodyReader(int fd, std::string head, std::uint64_t length, bool sendContinue,
                                   std::chrono::milliseconds timeout)
    : fd_(fd), head_(std::move(head)), remaining_(length), sendContinue_(sendContinue), timeout_(timeout) {}

SocketBodyReader::~SocketBodyReader() {
    if (fd_ >= 0) ::close(fd_);
}

void SocketBodyReader::Cancel() {
    cancelled_.store(true);
    // Ends a read that waits for the client; the answer can still be written.
    ::shutdown(fd_, SHUT_RD);
}

void SocketBodyReader::Abort() { ::shutdown(fd_, SHUT_RDWR); }

int SocketBodyReader::Release() {
    wakeAt(1);  // the event loop waits for the next request's first byte
    return std::exchange(fd_, -1);
}

Error SocketBodyReader::failWith(std::string reason) {
    failed_ = Error("request-body lesen: " + std::move(reason));
    return *failed_;
}

Result<std::size_t> SocketBodyReader::Read(std::span<char> out) {
    if (Done() || out.empty()) return 0;
    if (failed_) return fail(*failed_);
    if (sendContinue_) {
        sendContinue_ = false;
        std::size_t sent = 0;
        while (sent < continueLine.size()) {
            const ssize_t n = ::send(fd_, continueLine.data() + sent, continueLine.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += static_cast<std::size_t>(n);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitFor(fd_, POLLOUT, timeout_)) return fail(failWith("timed out"));
            } else if (errno != EINTR) {
                return fail(failWith(std::strerror(errno)));
            }
        }
    }
    // Fill the whole buffer unless the body ends: every return costs the caller a write and a hash call.
    std::size_t produced = 0;
    while (remaining_ > 0 && produced < out.size()) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size() - produced));
        auto n = receive(out.data() + produced, want);
        if (!n) {
            if (produced > 0) return produced;  // the error stays in failed_ for the next call
            return fail(n.error());
        }
        produced += *n;
        remaining_ -= *n;
    }
    return produced;
}

Result<std::size_t> SocketBodyReader::receive(char* out, std::size_t want) {
    if (headUsed_ < head_.size()) {
        const std::size_t n = std::min(want, head_.size() - headUsed_);
        std::memcpy(out, head_.data() + headUsed_, n);
        headUsed_ += n;
        return n;
    }
    for (;;) {
        if (cancelled_.load()) return fail(failWith("operation aborted"));
        const ssize_t n = ::recv(fd_, out, want, MSG_DONTWAIT);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return fail(failWith(cancelled_.load() ? "operation aborted" : "partial message"));
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(failWith(std::strerror(errno)));
        if (!waitForBody(want)) return fail(failWith("timed out"));
    }
}

bool SocketBodyReader::waitForBody(std::size_t want) {
    // A client that writes in small pieces would wake this thread for each of them; the wait ends
    // once the caller's buffer can be filled or, a little later, with whatever came.
    wakeAt(static_cast<int>(std::min<std::size_t>(want, kMostWakeBytes)));
    const auto gather = std::min(kGatherTime, timeout_);
    if (waitFor(fd_, POLLIN, gather)) return true;
    int queued = 0;
    if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0) return true;
    // Nothing at all came: the next byte ends the wait, and the time-out counts as it always did.
    wakeAt(1);
    return waitFor(fd_, POLLIN, timeout_ - gather);
}

void SocketBodyReader::wakeAt(int bytes) {
    if (bytes == wakeBytes_) return;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) wakeBytes_ = bytes;
}

}  // namespace uploader::http
