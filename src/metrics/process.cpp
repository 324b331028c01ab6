// Process metrics from /proc/self, with the names Prometheus client libraries use for them.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "metrics/registry.hpp"

namespace uploader::metrics {

namespace {

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Entries of a directory, without "." and "..".
long countEntries(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return -1;
    long n = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::string_view name = e->d_name; name != "." && name != "..") ++n;
    }
    ::closedir(dir);
    return n - 1;  // the directory's own descriptor, open while it is read
}

// The seconds since the epoch of the system's boot, from /proc/stat.
double bootTime() {
    std::istringstream in(readFile("/proc/stat"));
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            double value = 0;
            in >> value;
            return value;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

}  // namespace

void WriteProcess(Writer& w) {
    const long page = ::sysconf(_SC_PAGESIZE);
    const long ticks = ::sysconf(_SC_CLK_TCK);
    // Fields after the command name, which is in parentheses and may hold spaces.
    const std::string stat = readFile("/proc/self/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && page > 0 && ticks > 0) {
        std::istringstream in(stat.substr(close + 2));
        std::string f[22];
        for (auto& field : f) in >> field;
        // f[0] is field 3 (state): utime 14, stime 15, num_threads 20, starttime 22, rss 24.
        try {
            const double cpu = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(ticks);
            const double threads = std::stod(f[17]);
            const double start = std::stod(f[19]) / static_cast<double>(ticks);
            const double rss = std::stod(f[21]) * static_cast<double>(page);
            w.Counter("process_cpu_seconds_total", "User and system CPU time spent in seconds.", cpu);
            w.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.", rss);
            w.Gauge("process_threads", "Number of OS threads in the process.", threads);
            if (const double boot = bootTime(); boot > 0) {
                w.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", boot + start);
            }
        } catch (const std::exception&) {
            // An unreadable stat line leaves these out rather than failing the scrape.
        }
    }
    if (const long fds = countEntries("/proc/self/fd"); fds >= 0) {
        w.Gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(fds));
    }
    if (const long max = ::sysconf(_SC_OPEN_MAX); max > 0) {
        w.Gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(max));
    }
}

}  // namespace uploader::metrics
