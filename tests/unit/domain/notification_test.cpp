#include <gtest/gtest.h>

#include "domain/notification.hpp"

using namespace uploader;
using namespace std::chrono_literals;

namespace {

core::Time at(std::chrono::seconds s) { return core::Time{core::TimePoint(s), 0}; }

TEST(BatchDueAt, WaitsForQuietButNotBeyondTheLongestWait) {
    const struct {
        std::chrono::seconds first, now, want;
    } cases[] = {
        {0s, 0s, 300s},        // the first file
        {0s, 200s, 500s},      // each file moves it
        {0s, 3500s, 3600s},    // but never past the longest wait
        {0s, 7200s, 3600s},    // already overdue: due at once
    };
    for (const auto& c : cases) {
        EXPECT_EQ(domain::BatchDueAt(at(c.first), at(c.now), 300s, 3600s).at, at(c.want).at) << c.now.count();
    }
}

TEST(NextAttemptAt, GrowsThenStaysHourlyUntilTheDayIsOver) {
    const struct {
        std::int64_t attempts;
        std::chrono::seconds now;
        std::optional<std::chrono::seconds> want;
    } cases[] = {
        {1, 0s, 60s},
        {2, 100s, 400s},
        {3, 1000s, 1900s},
        {4, 2000s, 5600s},
        {9, 10000s, 13600s},
        {20, 84000s, std::nullopt},  // past a day after the first file
        {20, 82800s, 86400s},        // exactly at the end still goes
    };
    for (const auto& c : cases) {
        auto next = domain::NextAttemptAt(at(0s), at(c.now), c.attempts, 60s, 86400s);
        ASSERT_EQ(next.has_value(), c.want.has_value()) << c.attempts;
        if (next) EXPECT_EQ(next->at, at(*c.want).at) << c.attempts;
    }
}

}  // namespace
