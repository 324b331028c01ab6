#include <gtest/gtest.h>

#include "core/time.hpp"

using namespace uploader::core;

// Instants are nanoseconds in 64 bits: texts outside the years they span are refused, not wrapped.
TEST(TimeRange, TextsOutsideTheRepresentableYearsAreRefused) {
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"1013-03-04T10:20:30.5+04:00", false},
        {"0001-01-01 00:00:00", false},
        {"9999-12-31T23:59:59Z", false},
        {"2300-01-01T00:00:00Z", false},
        {"1678-01-01T00:00:00Z", true},
        {"2262-01-01T00:00:00.123456789Z", true},
        {"2026-03-04 10:20:30.123456+01:00", true},
    };
    for (const auto& c : cases) {
        const auto t = ParseTime(c.text);
        ASSERT_EQ(t.has_value(), c.ok) << c.text;
        if (!t) continue;
        const auto back = ParseTime(FormatRFC3339(*t));
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(back->at, t->at) << c.text;
    }
}
