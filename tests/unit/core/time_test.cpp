/*
 * Checks the three text forms of a time (RFC 3339, database, log), the parser for the first two,
 * and comparison by instant. The expected texts are written out by hand, so a change in fraction
 * digits, separator or offset style shows up here.
 */
#include <gtest/gtest.h>

#include "core/time.hpp"

using namespace std::chrono;
using uploader::core::FormatDBTime;
using uploader::core::FormatLogTime;
using uploader::core::FormatRFC3339;
using uploader::core::ParseTime;
using uploader::core::Time;

namespace {
// Takes a local time of day and subtracts the offset to get the UTC instant: 10:20:30 with offset
// 3600 is stored as 09:20:30.
Time at(sys_days day, nanoseconds tod, int offset) { return Time{day + tod - seconds(offset), offset}; }
}  // namespace

TEST(TimeFormat, RFC3339DatabaseAndLogForms) {
    const auto day = sys_days(2026y / March / 4);
    // The first two forms drop trailing zeros of the fraction (500ms gives .5), while the log form
    // cuts to exactly three digits (1ns gives .000). For offset 0 the database form writes +00:00
    // where the others write Z.
    const struct {
        Time t;
        std::string rfc, db, log;
    } cases[] = {
        {at(day, 10h + 20min + 30s + 123456us, 3600), "2026-03-04T10:20:30.123456+01:00",
         "2026-03-04 10:20:30.123456+01:00", "2026-03-04T10:20:30.123+01:00"},
        {at(day, 10h + 20min + 30s, 0), "2026-03-04T10:20:30Z", "2026-03-04 10:20:30+00:00",
         "2026-03-04T10:20:30.000Z"},
        {at(day, 5h + 1ns, -(5 * 3600 + 30 * 60)), "2026-03-04T05:00:00.000000001-05:30",
         "2026-03-04 05:00:00.000000001-05:30", "2026-03-04T05:00:00.000-05:30"},
        {at(day, 23h + 59min + 59s + 500ms, 0), "2026-03-04T23:59:59.5Z", "2026-03-04 23:59:59.5+00:00",
         "2026-03-04T23:59:59.500Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRFC3339(c.t), c.rfc);
        EXPECT_EQ(FormatDBTime(c.t), c.db);
        EXPECT_EQ(FormatLogTime(c.t), c.log);
    }
}

TEST(TimeParse, ReadsBothFormsAndKeepsTheOffset) {
    for (const std::string text : {"2026-03-04 10:20:30.123456+01:00", "2026-03-04T10:20:30.123456+01:00",
                                   "2026-03-04T09:20:30.123456Z"}) {
        const auto t = ParseTime(text);
        ASSERT_TRUE(t) << text;
        // Characters 11 to 25 are the time of day with six fraction digits, the part both forms
        // write alike.
        EXPECT_EQ(FormatRFC3339(*t).substr(11, 15), text.substr(11, 15));
        EXPECT_EQ(t->at, ParseTime("2026-03-04T09:20:30.123456Z")->at) << "same instant whatever the offset";
    }
    // Each text breaks one thing, such as a missing time, month 13, a point without digits, an
    // offset without colon or 30 February.
    for (const std::string bad : {"", "2026-03-04", "2026-13-01 00:00:00", "2026-03-04 10:20:30.+01:00",
                                  "2026-03-04 10:20:30+0100", "2026-02-30 00:00:00Z", "garbage"}) {
        EXPECT_FALSE(ParseTime(bad)) << bad;
    }
}

TEST(TimeCompare, ComparesInstantsNotTexts) {
    // As plain text a sorts after b, so a comparison of the strings would give the opposite
    // result.
    const auto a = ParseTime("2026-03-04 10:00:00+02:00");  // 08:00 UTC
    const auto b = ParseTime("2026-03-04 09:00:00+00:00");  // 09:00 UTC
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b);
}
