#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace uploader::core {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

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

// "2026-03-04T10:20:30.123456+01:00": decimals as needed, "Z" for UTC.
std::string FormatRFC3339(const Time& t);
// "2026-03-04T10:20:30.456+01:00": exactly three decimals, "Z" for UTC (log records).
std::string FormatLogTime(const Time& t);
// "2026-03-04 10:20:30.123456+01:00": decimals as needed, offset always "+hh:mm".
std::string FormatDBTime(const Time& t);
// Reads both forms above (and a bare "YYYY-MM-DD HH:MM:SS" as UTC).
std::optional<Time> ParseTime(std::string_view s);

}  // namespace uploader::core
