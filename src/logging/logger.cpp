// The process logger: one logfmt line per record. Outside the event loop each record is one write, so
// lines never interleave; on an event thread the lines of one batch of work are collected (at most 4 KiB,
// which a pipe writes whole) and written at the batch's end.
#include "logging/logger.hpp"

#include <unistd.h>

#include <cassert>
#include <cerrno>

#include "core/end_of_batch.hpp"
#include "core/file_io.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace uploader::logging {

namespace {

bool configured = false;

std::shared_ptr<const Logger>& defaultLogger() {
    static std::shared_ptr<const Logger> logger = std::make_shared<Logger>(Level::Info);
    return logger;
}

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

// The lines an event thread wrote in its current batch of work, written with one call at its end: a
// busy server would otherwise spend a tenth of its time in one system call per request.
struct Batch {
    int fd = -1;
    std::string lines;
};
thread_local Batch tBatch;
constexpr std::size_t kBatchBytes = 4096;  // a pipe takes a write of up to this size whole

void flushBatch() {
    if (!tBatch.lines.empty()) core::WriteAll(tBatch.fd, tBatch.lines);
    tBatch.lines.clear();
}

// The time of a record. The zone lookup (which takes a process-wide lock) and the text up to the second
// are made once per second and thread; only the milliseconds are filled in each time.
std::string logTimeNow() {
    using namespace std::chrono;
    const core::TimePoint now = time_point_cast<nanoseconds>(core::Clock::now());
    const core::TimePoint second = floor<seconds>(now);
    thread_local core::TimePoint cachedSecond{};
    thread_local std::string cached;
    if (cached.empty() || second != cachedSecond) {
        cached = core::FormatLogTime(core::InLocal(second));
        cachedSecond = second;
    }
    std::string out = cached;
    if (out.size() < 23 || out[19] != '.') return core::FormatLogTime(core::InLocal(now));
    const auto millis = static_cast<int>(duration_cast<milliseconds>(now - second).count());
    out[20] = static_cast<char>('0' + millis / 100);
    out[21] = static_cast<char>('0' + millis / 10 % 10);
    out[22] = static_cast<char>('0' + millis % 10);
    return out;
}

void appendValue(std::string& out, std::string_view v) {
    if (core::NeedsLogQuoting(v)) {
        out += core::Quote(v);
    } else {
        out += v;
    }
}

}  // namespace

Attr::Attr(std::string k, std::chrono::nanoseconds d) : key(std::move(k)), value(core::FormatDuration(d)) {}

std::string Logger::Format(std::string_view time, Level level, std::string_view msg, const std::vector<Attr>& attrs) {
    std::string line;
    line.reserve(96 + msg.size());
    line += "time=";
    line += time;
    line += " level=";
    line += levelName(level);
    line += " msg=";
    appendValue(line, msg);
    for (const Attr& a : attrs) {
        line += ' ';
        appendValue(line, a.key);
        line += '=';
        appendValue(line, a.value);
    }
    return line;
}

void Logger::Log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
    if (!Enabled(level)) return;
    std::string line = Format(logTimeNow(), level, msg, attrs);
    line += '\n';
    if (!core::BatchesEvents()) {
        core::WriteAll(fd_, line);  // one write per record keeps lines whole across threads
        return;
    }
    if (!tBatch.lines.empty() && (tBatch.fd != fd_ || tBatch.lines.size() + line.size() > kBatchBytes)) flushBatch();
    if (line.size() > kBatchBytes) {
        core::WriteAll(fd_, line);
        return;
    }
    const bool first = tBatch.lines.empty();
    tBatch.fd = fd_;
    tBatch.lines += line;
    assert(tBatch.lines.size() <= kBatchBytes);
    if (first) core::AtEndOfBatch(flushBatch);
}

const Logger& Default() { return *defaultLogger(); }

std::shared_ptr<const Logger> DefaultShared() { return defaultLogger(); }

bool Configured() { return configured; }

Level ParseLevel(std::string_view level) {
    if (level == "debug") return Level::Debug;
    if (level == "warn") return Level::Warn;
    if (level == "error") return Level::Error;
    return Level::Info;
}

std::shared_ptr<const Logger> Setup(std::string_view level, bool debug) {
    auto logger = std::make_shared<const Logger>(ParseLevel(debug ? "debug" : level));
    defaultLogger() = logger;
    configured = true;
    if (debug) logger->Debug("debug-modus aktiv (-debug Flag)");
    return logger;
}

}  // namespace uploader::logging
