/*
 * Copies the SQLite database of an installation into PostgreSQL and reports the row counts.
 * MigrateTo checks the URL and makes a form of it that can be shown, then migrate locates the
 * source, opens both databases, prepares the target and copies. Errors come back through
 * MigrateTo, which removes the password from the text before returning it.
 */
#include "app/migrate_to.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "app/paths.hpp"
#include "config/config.hpp"
#include "core/file_io.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"
#include "logging/language.hpp"
#include "storage/copy.hpp"
#include "storage/database.hpp"

namespace uploader::app {

namespace {

// An unset variable and an empty one look the same to callers; the null check is needed because a
// std::string must not be built from null.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The configuration as Run reads it, except that a missing config.json is not written.
Result<config::Config> loadConfig(const std::string& path) {
    auto data = core::ReadFileIfExists(path);
    if (!data) return fail(wrap("config.json lesen", data.error()));
    // A missing file is parsed as an empty JSON object, while a file that cannot be read is an
    // error.
    return config::Parse(*data ? **data : "{}");
}

Status migrate(const std::string& configFlag, const std::string& dataFlag, const std::string& url,
               const std::string& shownURL, std::FILE* out) {
    // ChooseDataDir rather than ResolveDataDir, so a mistyped path does not leave a new directory
    // behind.
    auto dataDir = ChooseDataDir(dataFlag, env("UPLOADER_DATA"));
    if (!dataDir) return fail(dataDir.error());
    const std::string configPath = !configFlag.empty() ? configFlag : JoinIfRelative(*dataDir, "config.json");
    auto cfg = loadConfig(configPath);
    if (!cfg) return fail(cfg.error());

    // The source is the database_path file even if the configuration already sets database_url.
    const std::string dbPath = DatabasePath(*dataDir, cfg->database_path);
    struct stat st {};
    // Checked before storage::Open, so a wrong path ends here. An in-memory database has no file
    // to copy from, and st is read only after stat has succeeded.
    if (dbPath == ":memory:" || ::stat(dbPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(fmt::format("SQLite-datenbank {} nicht gefunden", core::Quote(dbPath)));
    }
    auto from = storage::Open(dbPath);
    if (!from) return fail(from.error());
    auto to = storage::OpenPostgres(url);
    if (!to) return fail(to.error());
    // Standard output is the report; failed statements are logged beside the error.
    (*from)->SetLogOutput(STDERR_FILENO);
    (*to)->SetLogOutput(STDERR_FILENO);

    // Must succeed before the copy starts; its error is returned without the "kopieren
    // abgebrochen" prefix.
    if (auto r = storage::PrepareCopy(**from, **to); !r) return r;
    auto copied = storage::CopyDatabase(**from, **to);
    if (!copied) return fail(wrap("kopieren abgebrochen, die zieldatenbank bleibt leer", copied.error()));

    std::int64_t total = 0;
    for (const auto& table : *copied) {
        // The format text is chosen by a call, so fmt cannot check it at compile time. Both
        // languages need the same placeholders in the same order.
        std::fputs(fmt::format(fmt::runtime(logging::T("{}: {} rows\n", "{}: {} Zeilen\n")), table.name, table.rows).c_str(),
                   out);
        total += table.rows;
    }
    std::fputs(fmt::format(fmt::runtime(logging::T("copied {} tables with {} rows from {} to {}\n",
                                                   "{} Tabellen mit {} Zeilen von {} nach {} kopiert\n")),
                           copied->size(), total, dbPath, shownURL)
                   .c_str(),
               out);
    return {};
}

}  // namespace

Status MigrateTo(const std::string& configFlag, const std::string& dataFlag, const std::string& url, std::FILE* out) {
    // Anything else is not echoed: a libpq key=value string would show its password.
    if (!url.starts_with("postgres://") && !url.starts_with("postgresql://")) {
        return fail("-migrate-to braucht eine URL, die mit postgres:// oder postgresql:// beginnt");
    }
    // This form goes into the report and the error text; the full URL is needed to connect and to
    // find the password in messages.
    const std::string shown = core::RedactURLPassword(url);
    auto done = migrate(configFlag, dataFlag, url, shown, out);
    if (done) return done;
    // libpq quotes parts of a URL it cannot read, which may be the password.
    return fail(core::RedactPasswordIn(fmt::format("migration nach {}: {}", shown, done.error().text()), url));
}

}  // namespace uploader::app
