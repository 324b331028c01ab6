/*
 * Turns the command line into a usage text, a version line, a database copy or the running
 * application. Flags are parsed first, and help, bad arguments and the version are answered before
 * anything else is set up. The log language is then chosen from the environment, ahead of both the
 * copy and the application. Exit codes are 0 for success and help, 2 for bad arguments and 1 for a
 * failed copy or run.
 */
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/flags.hpp"
#include "app/migrate_to.hpp"
#include "app/run.hpp"
#include "logging/language.hpp"
#include "logging/logger.hpp"
#include "version/build_info.hpp"

namespace {

using uploader::app::FlagOutcome;
using uploader::app::FlagSpec;

const std::vector<FlagSpec> kFlags = {
    {"config", false, "Pfad zur config.json (Default: im Datenverzeichnis)"},
    {"data", false,
     "Datenverzeichnis für config.json, Datenbank und version.json (Default: Verzeichnis des Binaries; für "
     "Container z.B. /data)"},
    {"debug", true, "Debug-Modus: hebt das Log-Level auf debug an"},
    {"migrate-to", false,
     "Daten der SQLite-Datenbank in die leere PostgreSQL-Datenbank dieser URL kopieren (postgres://…) und "
     "beenden; danach database_url auf sie setzen"},
    {"version", true, "Version ausgeben und beenden"},
};

// Before logging is set up, a failure is one line on standard error with a local date and time.
void printEarly(const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The format gives 19 characters for a four-digit year, plus the terminating NUL.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "uploader";
    // With argc 0 there is no program name to skip, and the range is empty.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

    const auto parsed = uploader::app::ParseFlags(kFlags, args);
    if (parsed.outcome == FlagOutcome::Help) {
        std::fputs(uploader::app::Usage(program, kFlags).c_str(), stderr);
        return 0;
    }
    if (parsed.outcome == FlagOutcome::Error) {
        std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), uploader::app::Usage(program, kFlags).c_str());
        return 2;
    }

    std::string configPath, dataDir, migrateTo;
    bool debug = false, showVersion = false, migrate = false;
    for (const auto& [name, value] : parsed.values) {
        if (name == "config") configPath = value;
        if (name == "data") dataDir = value;
        if (name == "debug") debug = value == "true";
        if (name == "version") showVersion = value == "true";
        // The separate flag lets an empty value still select the copy; testing migrateTo for
        // emptiness would start the application instead.
        if (name == "migrate-to") migrate = true, migrateTo = value;
    }
    if (showVersion) {
        std::printf("Uploader %s\n", uploader::version::Combined().c_str());
        return 0;
    }

    uploader::logging::SetCurrent(uploader::logging::Detect([](std::string_view name) {
        // getenv needs a NUL-terminated string, which a string_view does not promise, hence the
        // copy. An unset variable reads as empty.
        const char* v = std::getenv(std::string(name).c_str());
        return std::string(v ? v : "");
    }));

    if (migrate) {
        const auto copied = uploader::app::MigrateTo(configPath, dataDir, migrateTo, stdout);
        if (!copied) {
            printEarly(copied.error().text());
            return 1;
        }
        return 0;
    }

    const auto result = uploader::app::Run(configPath, dataDir, debug);
    if (!result) {
        if (uploader::logging::Configured()) {
            uploader::logging::Default().Info(result.error().text());
        } else {
            printEarly(result.error().text());
        }
        return 1;
    }
    return 0;
}
