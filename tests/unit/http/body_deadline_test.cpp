#include <gtest/gtest.h>

#include <chrono>

#include "http/body_deadline.hpp"

namespace {

using namespace std::chrono_literals;
using uploader::http::BodyDeadline;
using uploader::http::BodyPace;

// Replays a client's bytes at the given instants and says whether the body outran its deadline.
struct Arrival {
    std::chrono::milliseconds at;
    std::int64_t bytes;
};

bool outran(BodyPace pace, std::initializer_list<Arrival> arrivals, std::chrono::milliseconds end) {
    const auto t0 = BodyDeadline::Clock::time_point{};
    BodyDeadline deadline(t0, pace);
    for (const auto& a : arrivals) {
        if (t0 + a.at > deadline.Deadline()) return false;
        deadline.Received(a.bytes, t0 + a.at);
    }
    return t0 + end <= deadline.Deadline();
}

TEST(BodyDeadline, ATrickleIsCutWhileASlowLinkIsNot) {
    const BodyPace pace{10s, 10s, 100};  // 1,000 bytes per 10 s after a 10 s grace
    struct Case {
        const char* name;
        std::initializer_list<Arrival> arrivals;
        std::chrono::milliseconds end;  // still allowed to wait at this instant?
        bool alive;
    };
    const Case cases[] = {
        {"nothing within the grace", {}, 10s, true},
        {"nothing after the grace", {}, 10001ms, false},
        {"one byte every second", {{1s, 1}, {2s, 1}, {3s, 1}, {4s, 1}, {5s, 1}}, 12s, false},
        {"a steady slow link", {{1s, 1000}, {9s, 1000}, {17s, 1000}, {25s, 1000}}, 34s, true},
        {"a burst earns no credit for a long stall", {{1s, 1'000'000}}, 12s, false},
        {"too little in a window", {{1s, 1000}, {10s, 999}}, 11500ms, false},
    };
    for (const auto& c : cases) EXPECT_EQ(outran(pace, c.arrivals, c.end), c.alive) << c.name;
}

TEST(BodyDeadline, TheServersOwnWaitsDoNotCount) {
    const auto t0 = BodyDeadline::Clock::time_point{};
    BodyDeadline deadline(t0, BodyPace{1s, 1s, 100});
    deadline.Received(100, t0 + 500ms);
    EXPECT_EQ(deadline.Deadline(), t0 + 1500ms);
    deadline.Paused(3s);  // a buffer took this long to be written
    EXPECT_EQ(deadline.Deadline(), t0 + 4500ms);
}

}  // namespace
