/*
 * Lets six threads hit one limiter together and counts the admitted hits. Both cases run the same
 * body, with either a common key or a key per thread. Each thread adds to its own counter, and the
 * counters are read once all threads have joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/middlewares/rate_limit.hpp"

using uploader::api::FixedWindowLimiter;

namespace {

// Hits from many threads at once: a window admits exactly its limit, however the hits interleave.
struct Case {
    const char* name;
    bool sharedKey;
};

class ConcurrentRateLimit : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(ConcurrentRateLimit, AdmitsExactlyTheLimitPerKey) {
    constexpr int threads = 6, hitsPerThread = 200, limit = 150;
    FixedWindowLimiter limiter(limit);
    // Given its full size at once, since atomics cannot be moved when a vector grows.
    std::vector<std::atomic<int>> allowed(threads);
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const std::string key = GetParam().sharedKey ? "shared" : "key-" + std::to_string(t);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < hitsPerThread; ++i) {
                const auto d = limiter.Hit(key);
                if (d.allowed) {
                    ++allowed[t];
                } else {
                    EXPECT_GE(d.retryAfterSeconds, 1);
                    EXPECT_LE(d.retryAfterSeconds, 61);
                }
            }
        });
    }
    // Releases the waiting threads together, so that their hits overlap.
    go = true;
    for (auto& th : pool) th.join();
    // With one key, 150 of 1200 hits are admitted; with six keys, 150 of each thread's 200.
    if (GetParam().sharedKey) {
        int total = 0;
        for (auto& a : allowed) total += a;
        EXPECT_EQ(total, limit);
        EXPECT_EQ(limiter.Size(), 1u);
    } else {
        for (auto& a : allowed) EXPECT_EQ(a, limit);
        EXPECT_EQ(limiter.Size(), static_cast<std::size_t>(threads));
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, ConcurrentRateLimit,
                         ::testing::Values(Case{"OneKeySharedByAllThreads", true}, Case{"OneKeyPerThread", false}),
                         [](const auto& info) { return std::string(info.param.name); });
