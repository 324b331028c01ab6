// Instants as text: RFC 3339 with as many decimals as needed, the log form with milliseconds and the
// database form with a space and an offset, and one parser for all of them. The parser refuses instants
// outside the years 0001 to 9999; formatting falls back to UTC where an offset would show such a year.
#include "core/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace uploader::core {

namespace {

using namespace std::chrono;

std::string formatWith(Time t, char sep, int fixedDecimals, bool zForUTC) {
    // Near either end an offset could ask for the year 0 or 10000, which four digits cannot show.
    if (const auto shown = t.at + seconds(t.offset); shown < MinTime || shown > MaxTime) t.offset = 0;
    const auto local = t.at + seconds(t.offset);
    const auto day = floor<days>(local);
    const year_month_day ymd{sys_days(day)};
    const hh_mm_ss<nanoseconds> tod{local - day};
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
    const auto nanos = tod.subseconds().count();
    if (fixedDecimals > 0) {
        out += fmt::format(".{:03d}", nanos / 1000000);
    } else if (nanos != 0) {
        std::string frac = fmt::format("{:09d}", nanos);
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    if (t.offset == 0 && zForUTC) {
        out += 'Z';
    } else {
        const int off = t.offset < 0 ? -t.offset : t.offset;
        out += fmt::format("{}{:02d}:{:02d}", t.offset < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
    }
    return out;
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

int LocalOffset(TimePoint at) {
    const auto secs = static_cast<std::time_t>(floor<seconds>(at).time_since_epoch().count());
    std::tm tm{};
    localtime_r(&secs, &tm);
    return static_cast<int>(tm.tm_gmtoff);
}

Time InLocal(TimePoint at) { return Time{at, LocalOffset(at)}; }

Time Now() { return InLocal(time_point_cast<nanoseconds>(Clock::now())); }

std::string FormatRFC3339(const Time& t) { return formatWith(t, 'T', 0, true); }
std::string FormatLogTime(const Time& t) { return formatWith(t, 'T', 3, true); }
std::string FormatDBTime(const Time& t) { return formatWith(t, ' ', 0, false); }

std::optional<Time> ParseTime(std::string_view s) {
    int y, mo, d, h, mi, sec;
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    std::int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int n = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (n < 9) {
                nanos = nanos * 10 + (s[pos] - '0');
                ++n;
            }
            ++pos;
        }
        if (n == 0) return std::nullopt;
        for (; n < 9; ++n) nanos *= 10;
    }
    int offset = 0;
    if (pos < s.size()) {
        if (s[pos] == 'Z' && pos + 1 == s.size()) {
            offset = 0;
        } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
            int oh, om;
            if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om)) return std::nullopt;
            offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    }
    const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
    if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    const TimePoint at =
        TimePoint(sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset)) + Nanoseconds(nanos);
    // Year 0001 a little after midnight with an offset east of UTC, or 9999 late in the day west of it,
    // lies in a year no text could show in UTC.
    if (at < MinTime || at > MaxTime) return std::nullopt;
    return Time{at, offset};
}

}  // namespace uploader::core
