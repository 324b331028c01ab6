/*
 * Checks what the service reports about itself: an uptime counted from a start time, and a
 * compiler name rewritten from a compiler id.
 */
#include <gtest/gtest.h>

#include "services/system_service.hpp"

using namespace std::chrono_literals;
using uploader::services::SystemService;
using uploader::services::toolchainVersion;

TEST(SystemService, UptimeIsWholeSecondsRoundedDown) {
    EXPECT_EQ(SystemService().Info()["uptime_seconds"], 0);
    // 5900 ms since the start gives 5, because the fraction is dropped; rounding would give 6.
    const SystemService started(std::chrono::steady_clock::now() - 5900ms);
    EXPECT_EQ(started.Info()["uptime_seconds"], 5);
}

TEST(SystemService, ToolchainNames) {
    EXPECT_EQ(toolchainVersion("GNU 12.2.0"), "g++ 12.2.0");
    EXPECT_EQ(toolchainVersion("Clang 16.0.6"), "clang++ 16.0.6");
    EXPECT_EQ(toolchainVersion("MSVC 19.3"), "MSVC 19.3");
    EXPECT_TRUE(SystemService().Info()["toolchain_version"].get<std::string>().starts_with("g++ "));
}
