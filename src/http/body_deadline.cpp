#include "http/body_deadline.hpp"

namespace uploader::http {

BodyDeadline::BodyDeadline(Clock::time_point start, BodyPace pace) : pace_(pace), windowEnd_(start + pace.grace) {}

void BodyDeadline::Received(std::int64_t n, Clock::time_point now) {
    owed_ -= n;
    if (owed_ > 0) return;
    // The window's due is paid: the next window starts now (not at the old end, so a burst earns no
    // credit for a later stall).
    windowEnd_ = now + pace_.window;
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(pace_.window).count();
    owed_ = pace_.minBytesPerSecond * seconds / 1000;
}

}  // namespace uploader::http
