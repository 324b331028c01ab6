#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "upload/upload_locks.hpp"

using uploader::upload::UploadLocks;
using namespace std::chrono_literals;

// Many requests on few uploads at once: each upload has at most one holder at any moment, a holder
// that lets go in time is always followed, and a holder asked to stop learns of it.
TEST(UploadLocksConcurrency, NeverTwoHoldersOfOneUpload) {
    constexpr int threads = 6, rounds = 150, uploads = 2;
    UploadLocks locks(10s);
    std::vector<std::atomic<int>> holders(uploads);
    std::atomic<int> overlaps{0}, refused{0}, acquired{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const int u = (t + i) % uploads;
                auto guard = locks.Acquire("upload-" + std::to_string(u));
                if (!guard) {
                    ++refused;
                    continue;
                }
                ++acquired;
                if (holders[u].fetch_add(1) != 0) ++overlaps;
                std::this_thread::yield();
                holders[u].fetch_sub(1);
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(acquired, threads * rounds);
}

TEST(UploadLocksConcurrency, AHolderIsToldToStopAndTheWaiterFollows) {
    UploadLocks locks(10s);
    std::atomic<bool> held{false}, stopCalled{false};
    std::thread holder([&] {
        auto guard = locks.Acquire("u");
        ASSERT_TRUE(guard);
        guard.OnStop([&] { stopCalled = true; });
        held = true;
        // A writer loop: it looks for the stop request between buffers.
        while (!guard.StopRequested()) std::this_thread::sleep_for(1ms);
    });
    while (!held) std::this_thread::sleep_for(1ms);
    auto next = locks.Acquire("u");
    holder.join();
    EXPECT_TRUE(next);
    EXPECT_TRUE(stopCalled);
    EXPECT_FALSE(next.StopRequested());
}
