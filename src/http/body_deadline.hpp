#pragma once

#include <chrono>
#include <cstdint>

namespace uploader::http {

// How fast a request body must keep arriving: the first window is a grace period, and every window
// after it must bring at least minBytesPerSecond times its length. A trickle of single bytes therefore
// cannot hold a connection, while a slow mobile link (kilobytes a second) never comes near the floor.
struct BodyPace {
    std::chrono::milliseconds grace{20'000};
    std::chrono::milliseconds window{20'000};
    std::int64_t minBytesPerSecond = 512;
};

// The instant by which the body being read must have brought more bytes. Time the server itself spends
// (writing a buffer before it reads on) is not the client's and moves the deadline back.
class BodyDeadline {
public:
    using Clock = std::chrono::steady_clock;

    BodyDeadline(Clock::time_point start, BodyPace pace);

    // n more bytes arrived at now.
    void Received(std::int64_t n, Clock::time_point now);
    // The server kept the client waiting for this long.
    void Paused(Clock::duration d) { windowEnd_ += d; }
    Clock::time_point Deadline() const { return windowEnd_; }

private:
    BodyPace pace_;
    Clock::time_point windowEnd_;
    std::int64_t owed_ = 0;  // bytes still due in the current window; none during the grace period
};

}  // namespace uploader::http
