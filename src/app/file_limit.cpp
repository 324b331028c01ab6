/*
 * Turns the process's open-file limit into a connection cap. The value RaiseOpenFileLimit returns
 * is meant as the input of ConnectionCap.
 */
#include "app/file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace uploader::app {

namespace {
constexpr std::uint64_t kReservedFiles = 256;
constexpr std::uint64_t kMinConnections = 16;
constexpr std::uint64_t kMaxConnections = 10'000;
}  // namespace

std::uint64_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // Unlimited becomes 10,256, which ConnectionCap reduces to exactly 10,000.
    return limit.rlim_cur == RLIM_INFINITY ? kMaxConnections + kReservedFiles : static_cast<std::uint64_t>(limit.rlim_cur);
}

int ConnectionCap(std::uint64_t openFiles) {
    // The comparison keeps the unsigned subtraction from wrapping: 1024 files give 768, while 100
    // give 0, then 16.
    const std::uint64_t usable = openFiles > kReservedFiles ? openFiles - kReservedFiles : 0;
    return static_cast<int>(std::clamp(usable, kMinConnections, kMaxConnections));
}

}  // namespace uploader::app
