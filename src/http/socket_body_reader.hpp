#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/message.hpp"

namespace uploader::http {

// The body of a streaming request with a known length, read from the socket by the thread that runs
// the handler: no hand-over between threads per buffer, and reads as large as the caller's buffer.
class SocketBodyReader final : public BodyReader {
public:
    // fd: the connection's socket, taken from the event loop for the time of the request (so that its
    // arriving data wakes nobody else) and closed by the reader unless released; head: body bytes that
    // arrived together with the header; length: the whole body's length; timeout: how long one read
    // may wait for the client.
    SocketBodyReader(int fd, std::string head, std::uint64_t length, bool sendContinue,
                     std::chrono::milliseconds timeout);
    ~SocketBodyReader() override;
    SocketBodyReader(const SocketBodyReader&) = delete;
    SocketBodyReader& operator=(const SocketBodyReader&) = delete;

    bool Done() const { return remaining_ == 0; }
    Result<std::size_t> Read(std::span<char> out) override;
    void Cancel() override;
    // Ends a waiting read and the connection in both directions (server shutdown); not during Release.
    void Abort();
    // Hands the socket back; the reader must not be read afterwards.
    int Release();

private:
    Result<std::size_t> receive(char* out, std::size_t want);
    Error failWith(std::string reason);
    // Waits for more of the body, want bytes at best; false when nothing came within the time-out.
    bool waitForBody(std::size_t want);
    // Sets the bytes that must be there before a wait for the socket ends.
    void wakeAt(int bytes);

    static constexpr std::size_t kMostWakeBytes = 1 << 20;
    static constexpr std::chrono::milliseconds kGatherTime{20};

    int fd_;
    std::string head_;
    std::size_t headUsed_ = 0;
    std::uint64_t remaining_;
    bool sendContinue_;
    std::chrono::milliseconds timeout_;
    std::optional<Error> failed_;
    std::atomic<bool> cancelled_{false};
    int wakeBytes_ = 1;  // the socket's SO_RCVLOWAT
};

}  // namespace uploader::http
