#include "logging/logger.hpp"

#include <unistd.h>

#include <cerrno>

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
    std::string line = Format(core::FormatLogTime(core::Now()), level, msg, attrs);
    line += '\n';
    core::WriteAll(fd_, line);  // one write per record keeps lines whole across threads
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
