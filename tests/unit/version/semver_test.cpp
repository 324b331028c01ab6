/*
 * Pins a lenient version parser and the two functions that judge versions, Compare and IsRelease.
 * Text that cannot be parsed counts as 0.0.0 throughout, so it raises no error, equals "0.0.0" and
 * is no release.
 */
#include <gtest/gtest.h>

#include "version/semver.hpp"

using uploader::version::Compare;
using uploader::version::IsRelease;
using uploader::version::parse;

TEST(SemVer, Parse) {
    // Absent parts become 0 and a fourth part is dropped. One bad number voids everything, the
    // suffix included: "1.x.3-rc1" gives 0.0.0 with an empty pre. The suffix starts at the first
    // hyphen, so "beta-2" stays whole.
    const struct {
        std::string in;
        std::int64_t major, minor, patch;
        std::string pre;
    } cases[] = {
        {"1.2.3", 1, 2, 3, ""},
        {" v1.2.3-rc1 ", 1, 2, 3, "rc1"},
        {"1.2", 1, 2, 0, ""},
        {"7", 7, 0, 0, ""},
        {"1.2.3.4", 1, 2, 3, ""},
        {"1.2.3-beta-2", 1, 2, 3, "beta-2"},
        {"+1.2.3", 1, 2, 3, ""},
        {"1.+2.3", 1, 2, 3, ""},
        {"vv1.0.0", 0, 0, 0, ""},
        {"dev", 0, 0, 0, ""},
        {"", 0, 0, 0, ""},
        {"1..3", 0, 0, 0, ""},
        {"1.x.3-rc1", 0, 0, 0, ""},
        {"1.+-2.3", 0, 0, 0, ""},
        {"99999999999999999999.0.0", 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const auto p = parse(c.in);
        EXPECT_EQ(p.major, c.major) << c.in;
        EXPECT_EQ(p.minor, c.minor) << c.in;
        EXPECT_EQ(p.patch, c.patch) << c.in;
        EXPECT_EQ(p.pre, c.pre) << c.in;
    }
}

TEST(SemVer, Compare) {
    // Parts compare as numbers, so 1.10.0 is above 1.9.0, and a suffix ranks below the same
    // version without one.
    const struct {
        std::string a, b;
        int want;
    } cases[] = {
        {"1.0.0-rc1", "1.0.0", -1}, {"1.0.0", "1.0.0-rc1", 1}, {"1.2", "1.2.0", 0},
        {"v1.2.3", "1.2.3", 0},     {"1.10.0", "1.9.0", 1},    {"0.11.0", "1.0.0", -1},
        {"1.0.0-rc1", "1.0.0-rc2", -1}, {"1.0.0-b", "1.0.0-a", 1}, {"dev", "0.0.0", 0},
        {"2.0.0", "10.0.0", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(SemVer, IsRelease) {
    const struct {
        std::string in;
        bool want;
    } cases[] = {
        {"0.11.0", true}, {"1.0.0", true}, {"0.0.1", true}, {"1.0.0-rc1", false},
        {"0.0.0", false}, {"dev", false},  {"", false},     {"v2", true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsRelease(c.in), c.want) << c.in;
}
