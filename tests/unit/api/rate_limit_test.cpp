/*
 * Checks the fixed window limiter by itself and then through the two middlewares, one counting per
 * client address and one per API key. Tests that depend on time pass in a clock moved by hand, so
 * window edges are hit exactly and nothing sleeps. The HTTP tests send requests through a small
 * application whose error handler turns a refusal into a JSON body.
 */
#include <gtest/gtest.h>

#include "../http/call.hpp"
#include "api/errors.hpp"
#include "api/middlewares/rate_limit.hpp"
#include "core/json.hpp"

using namespace uploader;
using api::FixedWindowLimiter;
using uploader::testing::Call;

namespace {

using namespace std::chrono_literals;

// A steady clock the test moves by hand.
struct FakeClock {
    // Shared, because Fn() hands out a lambda with its own copy of the pointer: Advance() then
    // moves the time seen by a limiter that was built earlier.
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} + 1000h);
    FixedWindowLimiter::Clock Fn() const {
        return [n = now] { return *n; };
    }
    void Advance(std::chrono::nanoseconds d) const { *now += d; }
};

std::shared_ptr<http::Application> appWith(http::Handler limiter) {
    http::Settings settings;
    settings.errorHandler = api::jsonErrorHandler;
    auto app = std::make_shared<http::Application>(settings);
    app->Use(std::move(limiter));
    app->Get("/x", [](http::Context& ctx) { return ctx.JSON(core::Json{{"ok", true}}); });
    return app;
}

}  // namespace

TEST(FixedWindowLimiter, CountsPerKeyInAWindowThatOpensWithTheFirstRequest) {
    FakeClock clock;
    FixedWindowLimiter limiter(3, clock.Fn());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Hit("a").allowed);
    EXPECT_TRUE(limiter.Hit("b").allowed);  // keys are separate

    clock.Advance(20s + 300ms);
    auto refused = limiter.Hit("a");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retryAfterSeconds, 40);  // integer part of 39.7 s, plus one

    clock.Advance(39s);  // 59.3 s into the window: refused, the window does not move
    // 0.7 s remain; the integer part 0 plus one gives 1, so the client is not told to wait 0
    // seconds.
    refused = limiter.Hit("a");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retryAfterSeconds, 1);

    clock.Advance(700ms);  // exactly 60 s: a new window
    EXPECT_TRUE(limiter.Hit("a").allowed);
    EXPECT_TRUE(limiter.Hit("a").allowed);
    EXPECT_TRUE(limiter.Hit("a").allowed);
    // No time has passed since the new window opened, so the wait is 60 + 1 = 61.
    refused = limiter.Hit("a");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.retryAfterSeconds, 61);
}

TEST(FixedWindowLimiter, SweepsExpiredKeysOnlyAboveTenThousand) {
    FakeClock clock;
    FixedWindowLimiter limiter(1, clock.Fn());
    // The keys are distinct because the sweep depends on the number of stored entries, not on the
    // number of hits.
    for (int i = 0; i < 10001; ++i) limiter.Hit("old-" + std::to_string(i));
    clock.Advance(30s);
    limiter.Hit("young");
    EXPECT_EQ(limiter.Size(), 10002u);  // a sweep now would find nothing expired

    clock.Advance(30s);  // the first 10,001 are 60 s old, "young" is not
    // 10,002 entries are above the threshold, so this hit drops the 10,001 old ones; "young" and
    // "new" remain.
    limiter.Hit("new");
    EXPECT_EQ(limiter.Size(), 2u);

    FixedWindowLimiter small(1, clock.Fn());
    for (int i = 0; i < 10000; ++i) small.Hit("k" + std::to_string(i));
    clock.Advance(2min);
    small.Hit("another");
    EXPECT_EQ(small.Size(), 10001u);  // not above 10,000 before the insert: no sweep
}

TEST(IPRateLimit, RefusesWith429RetryAfterAndTheMessage) {
    FakeClock clock;
    auto app = appWith(api::IPRateLimit(2, clock.Fn()));
    EXPECT_EQ(Call(*app, "GET", "/x").status, 200);
    EXPECT_EQ(Call(*app, "GET", "/x").status, 200);
    // 10 s into the window 50 s remain, hence the 51 below.
    clock.Advance(10s);
    auto res = Call(*app, "GET", "/x");
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.headers.Get("Retry-After"), "51");
    EXPECT_EQ(res.Body(), R"({"error":"Zu viele Anfragen — bitte kurz warten."})");
    res = Call(*app, "GET", "/x", {{"Accept-Language", "en"}});
    EXPECT_EQ(res.Body(), R"({"error":"Too many requests — please wait a moment."})");
    EXPECT_EQ(Call(*app, "GET", "/x", {}, "", "10.0.0.2").status, 200);  // another address
}

TEST(IPRateLimit, RequestsWithoutAClientAddressAreNotCounted) {
    auto app = appWith(api::IPRateLimit(1));
    // The last argument is the client address. With a limit of 1 the second request would be
    // refused if an empty address were counted as a key.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(*app, "GET", "/x", {}, "", "").status, 200);
}

TEST(APIKeyRateLimit, CountsPerKeyHashAndIgnoresRequestsWithoutAKey) {
    FakeClock clock;
    auto app = appWith(api::APIKeyRateLimit(1, clock.Fn()));
    EXPECT_EQ(Call(*app, "GET", "/x", {{"X-API-Key", "key-one"}}).status, 200);
    // The same key from another client address is refused, so the address plays no part in this
    // count.
    auto res = Call(*app, "GET", "/x", {{"X-API-Key", "key-one"}}, "", "10.0.0.9");
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.headers.Get("Retry-After"), "61");
    EXPECT_EQ(res.Body(), R"({"error":"Rate-Limit überschritten — bitte später erneut versuchen"})");
    EXPECT_EQ(Call(*app, "GET", "/x", {{"X-API-Key", "key-two"}}).status, 200);
    // With a limit of 1, a missing or empty header treated as a key would be refused from its
    // second request on.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Call(*app, "GET", "/x").status, 200);
        EXPECT_EQ(Call(*app, "GET", "/x", {{"X-API-Key", ""}}).status, 200);
    }
}

TEST(APIKeyRateLimit, KeyIsTheFirstEightBytesOfSHA256InHex) {
    // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
    EXPECT_EQ(api::APIKeyLimitKey("abc"), "baf8c0fe30fb3ea1");
}

TEST(RateLimits, ZeroOrNegativeLimitsPassEverything) {
    // A limit of 0 switches limiting off instead of refusing everything, and -1 behaves the same.
    for (const std::int64_t limit : {0, -1}) {
        auto ip = appWith(api::IPRateLimit(limit));
        auto key = appWith(api::APIKeyRateLimit(limit));
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(Call(*ip, "GET", "/x").status, 200);
            EXPECT_EQ(Call(*key, "GET", "/x", {{"X-API-Key", "k"}}).status, 200);
        }
    }
}
