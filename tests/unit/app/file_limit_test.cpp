/*
 * Checks how a connection cap follows from a number of open files, and that raising the limit
 * changes the soft limit of this very process.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "app/file_limit.hpp"

namespace uploader::app {
namespace {

TEST(ConnectionCap, LeavesAReserveWithinBounds) {
    // 1024 files give 768, leaving 256 in reserve; 0 and 100 give the floor of 16, 20000 and
    // 524288 the ceiling of 10000.
    const struct {
        std::uint64_t files;
        int cap;
    } cases[] = {{0, 16}, {100, 16}, {1024, 768}, {20000, 10000}, {524288, 10000}};
    for (const auto& c : cases) EXPECT_EQ(ConnectionCap(c.files), c.cap) << c.files;
}

TEST(RaiseOpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    // The minimum keeps the soft limit at or below the hard one, as setrlimit demands.
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::uint64_t now = RaiseOpenFileLimit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    if (before.rlim_max != RLIM_INFINITY) {
        EXPECT_EQ(now, before.rlim_max);
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace uploader::app
