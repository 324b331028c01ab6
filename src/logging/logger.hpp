#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace uploader::logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute, its value already in text form.
struct Attr {
    std::string key;
    std::string value;

    Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
    Attr(std::string k, const char* v) : key(std::move(k)), value(v) {}
    Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
    Attr(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Attr(std::string k, I v) : key(std::move(k)), value(std::to_string(v)) {}
    Attr(std::string k, std::chrono::nanoseconds d);
    Attr(std::string k, const Error& e) : key(std::move(k)), value(e.text()) {}
};

// Writes one logfmt line per record to standard output, as Go's slog text handler does.
class Logger {
public:
    explicit Logger(Level minimum, int fd = 1) : minimum_(minimum), fd_(fd) {}

    bool Enabled(Level level) const { return level >= minimum_; }
    void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs = {}) const;

    void Debug(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::Debug, msg, attrs); }
    void Info(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::Info, msg, attrs); }
    void Warn(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::Warn, msg, attrs); }
    void Error(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::Error, msg, attrs); }

    // The complete line (without its line end) for a record at the given time; exposed for tests.
    static std::string Format(std::string_view time, Level level, std::string_view msg, const std::vector<Attr>& attrs);

private:
    Level minimum_;
    int fd_;
};

// The process's default logger: info level until Setup replaces it.
const Logger& Default();
std::shared_ptr<const Logger> DefaultShared();

// Sets up the process logger from the configured level and the -debug switch and installs it as default.
std::shared_ptr<const Logger> Setup(std::string_view level, bool debug);

// Whether Setup has run: before it, start-up errors go to standard error instead.
bool Configured();

// Maps a level text exactly: "debug", "warn", "error"; everything else is info.
Level ParseLevel(std::string_view level);

}  // namespace uploader::logging
