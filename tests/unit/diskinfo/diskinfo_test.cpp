/*
 * Reads the disk figures of the root directory and checks that a missing path fails with an error
 * naming that path.
 */
#include <gtest/gtest.h>

#include "diskinfo/diskinfo.hpp"

TEST(DiskInfo, ReadsFiguresOrNamesThePath) {
    const auto usage = uploader::diskinfo::Read("/");
    ASSERT_TRUE(usage);
    EXPECT_GT(usage->total, 0u);
    EXPECT_LE(usage->free, usage->total);
    const auto missing = uploader::diskinfo::Read("/no/such/dir");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "diskinfo: /no/such/dir: no such file or directory");
}
