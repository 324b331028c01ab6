#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "core/password_check.hpp"
#include "core/password_hash.hpp"

using namespace uploader::core;
using namespace std::chrono_literals;

namespace {

// A cheap hash of "password" (t=2, m=16, p=1) so the test measures the limiter, not argon2.
const std::string kCheap = "$argon2id$v=19$m=16,t=2,p=1$c29tZXNhbHQ$97FcQ2XrXRGBu161IDNkhQ";

bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!flag && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return flag;
}

}  // namespace

TEST(PasswordCheckLimiter, FifthVerificationWaitsForAFreeSlot) {
    std::vector<std::optional<SemaphoreSlot>> held(PasswordCheckSlots);
    for (auto& slot : held) slot.emplace(PasswordCheckLimiter());
    EXPECT_FALSE(PasswordCheckLimiter().try_acquire());

    std::atomic<bool> done{false};
    std::thread fifth([&] {
        auto r = compareArgon2(kCheap, "password");
        EXPECT_TRUE(r && *r);
        done = true;
    });
    EXPECT_FALSE(waitFor(done, 300ms)) << "a verification ran although all four slots were taken";
    held.back().reset();
    EXPECT_TRUE(waitFor(done, 5s)) << "the verification did not start after a slot became free";
    fifth.join();
    held.clear();
}

TEST(PasswordCheckLimiter, SlotIsReleasedAlsoWhenTheHashIsMalformed) {
    for (int i = 0; i < PasswordCheckSlots + 2; ++i) EXPECT_FALSE(compareArgon2("$argon2i$garbage", "x"));
    for (int i = 0; i < PasswordCheckSlots; ++i) EXPECT_TRUE(PasswordCheckLimiter().try_acquire());
    for (int i = 0; i < PasswordCheckSlots; ++i) PasswordCheckLimiter().release();
}
