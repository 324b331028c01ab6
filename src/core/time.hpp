#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace uploader::core {

using Clock = std::chrono::system_clock;
// Nanoseconds since 1970 in 128 bits: 64 bits end in the year 2262, and RFC 3339 texts, which carry up
// to nine decimals, reach the year 9999.
__extension__ typedef __int128 Int128;
using Nanoseconds = std::chrono::duration<Int128, std::nano>;
using TimePoint = std::chrono::time_point<Clock, Nanoseconds>;

// The instants a text can show: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
inline constexpr TimePoint MinTime{std::chrono::sys_days(std::chrono::year(1) / 1 / 1)};
inline constexpr TimePoint MaxTime{std::chrono::sys_days(std::chrono::year(10000) / 1 / 1) - Nanoseconds(1)};

// An instant together with the zone offset it is shown in (seconds east of UTC).
struct Time {
    TimePoint at{};
    int offset = 0;

    friend bool operator==(const Time& a, const Time& b) { return a.at == b.at; }
    friend auto operator<=>(const Time& a, const Time& b) { return a.at <=> b.at; }
};

// The current time in the local zone (honouring TZ).
Time Now();
// The local zone's offset at this instant.
int LocalOffset(TimePoint at);
Time InLocal(TimePoint at);

// The three forms below show an instant in its offset, or in UTC when the offset would carry it past
// MinTime or MaxTime (which no four-digit year could show).
// "2026-03-04T10:20:30.123456+01:00": decimals as needed, "Z" for UTC.
std::string FormatRFC3339(const Time& t);
// "2026-03-04T10:20:30.456+01:00": exactly three decimals, "Z" for UTC (log records).
std::string FormatLogTime(const Time& t);
// "2026-03-04 10:20:30.123456+01:00": decimals as needed, offset always "+hh:mm".
std::string FormatDBTime(const Time& t);
// Reads both forms above (and a bare "YYYY-MM-DD HH:MM:SS" as UTC); an instant outside MinTime..MaxTime
// is refused.
std::optional<Time> ParseTime(std::string_view s);

}  // namespace uploader::core
