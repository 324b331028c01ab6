/*
 * Runs periodic tasks against the real clock, with an atomic counter raised by the task and read
 * by the test. Each test holds a stop source whose token the task watches, and covers one way a
 * task behaves: repeating until stopped, ending after an exception, or waiting before its first
 * run.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/background.hpp"
#include "test_support/capture.hpp"

using namespace std::chrono_literals;

TEST(PeriodicTask, RunsAtStartAndRepeatsUntilStopped) {
    std::stop_source stop;
    std::atomic<int> runs{0};
    auto logger = std::make_shared<uploader::logging::Logger>(uploader::logging::Level::Info);
    {
        auto task = uploader::app::StartPeriodicTask(stop.get_token(), 0ns, 20ms, [&] { ++runs; }, "panic", logger);
        while (runs < 3) std::this_thread::sleep_for(1ms);
        stop.request_stop();
    }
    const int seen = runs;
    // 50 ms spans two periods of 20 ms, so a task that was still alive would have raised the count
    // by now.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs, seen) << "no run after stop";
}

TEST(PeriodicTask, FaultIsLoggedWithReasonAndStackAndEndsTheTask) {
    uploader::testing::Capture out;
    auto logger = std::make_shared<uploader::logging::Logger>(uploader::logging::Level::Info, out.Fd());
    std::stop_source stop;
    std::atomic<int> runs{0};
    auto task = uploader::app::StartPeriodicTask(
        stop.get_token(), 0ns, 5ms,
        [&] {
            ++runs;
            throw std::runtime_error("kaputt");
        },
        "recovered from panic in report task", logger);
    task.join();  // the task ends by itself after the fault
    EXPECT_EQ(runs, 1);
    const std::string text = out.Text();
    EXPECT_NE(text.find("level=ERROR msg=\"recovered from panic in report task\" reason=kaputt stack="), std::string::npos) << text;
}

TEST(PeriodicTask, InitialDelayDefersFirstRun) {
    std::stop_source stop;
    std::atomic<int> runs{0};
    auto logger = std::make_shared<uploader::logging::Logger>(uploader::logging::Level::Info);
    // The hour's delay has not passed when the stop comes after 30 ms, so the join below returns
    // only if a stop request also ends the waiting.
    auto task = uploader::app::StartPeriodicTask(stop.get_token(), 1h, 1h, [&] { ++runs; }, "panic", logger);
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
    task.join();
    EXPECT_EQ(runs, 0);
}
