/*
 * Checks parsing, formatting and comparing of times at both ends of the supported years and just
 * past the ends of a signed 64-bit nanosecond count from 1970. Texts go through ParseTime; the
 * resulting Time holds an instant (at) and an offset in seconds that decides how the formatters
 * show it. The tests share nothing but the process environment, where the last one switches TZ and
 * puts it back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/time.hpp"

using namespace std::chrono;
using namespace uploader::core;

// Every instant from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z reads and writes back
// exactly, in both text forms; texts outside are refused, not wrapped.
TEST(TimeRange, TheYears0001To9999RoundTripAndNothingOutside) {
    // The 1677 row lies one nanosecond before the earliest instant that a signed 64-bit nanosecond
    // count from 1970 can hold, the 2262 row one nanosecond after the latest. The limit applies to
    // the instant, not to the written date: 0001-01-01T01:00:00+01:00 is exactly the first
    // instant, while 00:59:59+01:00 is one second too early.
    const struct {
        const char* text;
        const char* rfc;  // what FormatRFC3339 shows; nullptr: refused
        const char* db;
    } cases[] = {
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
        {"0001-01-01 00:00:00", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
        {"0001-01-01T01:00:00+01:00", "0001-01-01T01:00:00+01:00", "0001-01-01 01:00:00+01:00"},
        {"1013-03-04T10:20:30.5+04:00", "1013-03-04T10:20:30.5+04:00", "1013-03-04 10:20:30.5+04:00"},
        {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z", "1677-09-21 00:12:43.145224191+00:00"},
        {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808Z", "2262-04-11 23:47:16.854775808+00:00"},
        {"2999-01-01T00:00:00Z", "2999-01-01T00:00:00Z", "2999-01-01 00:00:00+00:00"},
        {"2999-01-01 00:00:00.000001-03:30", "2999-01-01T00:00:00.000001-03:30", "2999-01-01 00:00:00.000001-03:30"},
        {"9999-12-31T22:59:59.999999999-01:00", "9999-12-31T22:59:59.999999999-01:00",
         "9999-12-31 22:59:59.999999999-01:00"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59.999999999+00:00"},
        {"0000-12-31T23:59:59Z", nullptr, nullptr},
        {"0000-01-01 00:00:00+00:00", nullptr, nullptr},
        {"0001-01-01T00:59:59+01:00", nullptr, nullptr},  // 0000-12-31 in UTC
        {"9999-12-31T23:00:00-01:00", nullptr, nullptr},  // 10000-01-01 in UTC
        {"10000-01-01T00:00:00Z", nullptr, nullptr},
        {"-0001-01-01T00:00:00Z", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto t = ParseTime(c.text);
        ASSERT_EQ(t.has_value(), c.rfc != nullptr) << c.text;
        if (!t) continue;
        EXPECT_EQ(FormatRFC3339(*t), c.rfc) << c.text;
        EXPECT_EQ(FormatDBTime(*t), c.db) << c.text;
        for (const std::string& back : {FormatRFC3339(*t), FormatDBTime(*t)}) {
            const auto again = ParseTime(back);
            ASSERT_TRUE(again) << back;
            // Instant and offset are compared apart, so a text that kept the instant but lost its
            // offset would fail here.
            EXPECT_EQ(again->at, t->at) << back;
            EXPECT_EQ(again->offset, t->offset) << back;
        }
    }
}

TEST(TimeRange, InstantsCompareAcrossTheWholeRange) {
    const char* ordered[] = {"0001-01-01T00:00:00Z",           "1677-09-21T00:12:43.145224191Z",
                             "1970-01-01T00:00:00Z",           "2262-04-11T23:47:16.854775808Z",
                             "2999-01-01T00:00:00.000000001Z", "9999-12-31T23:59:59.999999999Z"};
    // Stops one short of the end because each step also reads ordered[i + 1]; six texts give five
    // pairs.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(*ParseTime(ordered[i]), *ParseTime(ordered[i + 1])) << ordered[i];
    }
    EXPECT_EQ(ParseTime(ordered[0])->at, MinTime);
    EXPECT_EQ(ParseTime(ordered[5])->at, MaxTime);
}

// An instant near either end shown in an offset that would need the year 0 or 10000 is shown in UTC.
TEST(TimeRange, AnOffsetThatWouldLeaveTheYearsIsShownAsUTC) {
    // MaxTime at +01:00 would read 10000-01-01T00:59:59.999999999 and MinTime at -00:01 would read
    // 0000-12-31T23:59:00, so those rows expect UTC. The other two offsets move the shown time
    // inward and are kept.
    const struct {
        Time t;
        std::string rfc, db;
    } cases[] = {
        {Time{MaxTime, 3600}, "9999-12-31T23:59:59.999999999Z", "9999-12-31 23:59:59.999999999+00:00"},
        {Time{MaxTime, -3600}, "9999-12-31T22:59:59.999999999-01:00", "9999-12-31 22:59:59.999999999-01:00"},
        {Time{MinTime, -60}, "0001-01-01T00:00:00Z", "0001-01-01 00:00:00+00:00"},
        {Time{MinTime, 14 * 3600}, "0001-01-01T14:00:00+14:00", "0001-01-01 14:00:00+14:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatRFC3339(c.t), c.rfc);
        EXPECT_EQ(FormatDBTime(c.t), c.db);
        // Compares the instant alone, since the rows shown in UTC lose their offset.
        EXPECT_EQ(ParseTime(c.db)->at, c.t.at) << c.db;
    }
}

// The zone's offset far beyond 2262 comes from the zone's rules, not from an overflowed clock value.
TEST(TimeRange, LocalOffsetBeyond2262) {
    const char* saved = std::getenv("TZ");
    // Copied into a string because setenv may invalidate the pointer from getenv. An empty
    // optional means TZ was unset, which differs from TZ being set to an empty text.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    const auto summer = ParseTime("2999-07-01T12:00:00Z");
    const auto winter = ParseTime("2999-01-01T12:00:00Z");
    ASSERT_TRUE(summer && winter);
    EXPECT_EQ(LocalOffset(summer->at), 2 * 3600);
    EXPECT_EQ(LocalOffset(winter->at), 3600);
    EXPECT_EQ(FormatRFC3339(InLocal(winter->at)), "2999-01-01T13:00:00+01:00");
    // A variable that was unset has to be removed again, and tzset must run after either branch so
    // that the C library picks up the restored zone.
    if (previous) {
        ::setenv("TZ", previous->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}
