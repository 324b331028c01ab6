#include "upload/expiry.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <ctime>

namespace uploader::upload {

namespace {

constexpr std::array<std::string_view, 5> kSuffixes{"", ".info", ".sha256", ".info.tmp", ".sha256.tmp"};

std::optional<SysTime> modified(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::string HTTPDate(SysTime t) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char text[40];
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::optional<SysTime> LastActivity(const FileStore& store, std::string_view id) {
    std::optional<SysTime> last;
    const std::string base = store.DataPath(id);
    for (const std::string_view suffix : kSuffixes) {
        const auto t = modified(base + std::string(suffix));
        if (t && (!last || *t > *last)) last = t;
    }
    return last;
}

std::optional<std::string> StagingOwner(std::string_view fileName) {
    if (fileName.size() < 32) return std::nullopt;
    const std::string_view id = fileName.substr(0, 32);
    if (!IsUploadID(id)) return std::nullopt;
    for (const std::string_view suffix : kSuffixes) {
        if (fileName.substr(32) == suffix) return std::string(id);
    }
    return std::nullopt;
}

}  // namespace uploader::upload
