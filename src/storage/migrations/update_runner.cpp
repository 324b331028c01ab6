// Update migrations: each registered migration runs once, in version order, in its own transaction
// that also records it. A fresh install records them all as baseline without running them; migrations
// newer than the running release wait; the version file is written last.
#include "storage/migrations/update_runner.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "logging/language.hpp"
#include "storage/schema.hpp"
#include "version/build_info.hpp"
#include "version/semver.hpp"
#include "version/version_file.hpp"

namespace uploader::storage::migrations {

namespace {

// With 1.0.0 running, a 1.1.0 migration is future and a 1.0.0 one is not. When the running version
// is not a release, nothing counts as future, so such a build gets the whole list.
bool isFuture(const Migration& m, const std::string& running) {
    return version::IsRelease(running) && version::Compare(m.Version, running) > 0;
}

// The stored name is what the next start compares with the registered list; version and baseline
// are written but not read back here.
Status record(Database& db, const Migration& m, bool baseline) {
    auto r = db.Exec("INSERT INTO update_migrations (name, version, baseline, applied_at) VALUES (?, ?, ?, ?)",
                     {m.Name, m.Version, baseline, core::Now()});
    if (!r) return fail(r.error());
    return {};
}

}  // namespace

Status RunUpdateMigrations(Database& db, const std::string& versionFilePath, bool fresh,
                           const logging::Logger& logger) {
    return RunUpdateMigrations(db, versionFilePath, fresh, logger, RunningBuild{version::Version, version::Build},
                               Registered().List());
}

Status RunUpdateMigrations(Database& db, const std::string& versionFilePath, bool fresh,
                           const logging::Logger& logger, const RunningBuild& running,
                           const std::vector<Migration>& registered) {
    if (auto r = EnsureTable(db, UpdateMigrationsTable()); !r) {
        return fail(wrap("migrations-tabelle anlegen", r.error()));
    }
    auto installed = version::ReadInstalled(versionFilePath);
    if (!installed) return fail(installed.error());
    // Called on the success paths only. After an error the file keeps its old content, so the next
    // start sees the update again.
    auto writeFile = [&] { return version::WriteInstalled(versionFilePath, running.version, running.build); };

    // Without a version file only the caller's fresh flag tells a new database from an old
    // installation. A new one has no old data to convert, so its migrations are recorded, not run;
    // an old one falls through to the normal path below.
    if (!*installed) {
        if (fresh) {
            logger.Info(logging::T("first install - creating version file", "Erstinstallation - lege Versionsdatei an"),
                        {{"version", running.version}, {"file", versionFilePath}});
            for (const Migration& m : registered) {
                // Left unrecorded on purpose: a baseline row would make the later release skip
                // this migration.
                if (isFuture(m, running.version)) continue;
                if (auto r = record(db, m, true); !r) return fail(wrap(fmt::format("baseline {}", m.Name), r.error()));
            }
            return writeFile();
        }
        logger.Info(logging::T("update detected (install without version file)",
                               "Update erkannt (Installation ohne Versionsdatei)"),
                    {{"to", running.version}});
    } else if ((*installed)->Version != running.version) {
        const std::string& from = (*installed)->Version;
        // The comparison only selects the log message. A downgrade goes on like an update, with
        // migrations above the running version held back by isFuture.
        if (version::Compare(running.version, from) < 0) {
            logger.Info(logging::T("DOWNGRADE detected (not supported!) - checking migrations",
                                   "DOWNGRADE erkannt (nicht unterstuetzt!) - pruefe Migrationen"),
                        {{"from", from}, {"to", running.version}});
        } else {
            logger.Info(logging::T("update detected - checking migrations", "Update erkannt - pruefe Migrationen"),
                        {{"from", from}, {"to", running.version}});
        }
    }

    // This table, not the version file, decides what is pending, so a missing migration is also
    // found when both versions are equal.
    auto rows = db.Query("SELECT name FROM update_migrations");
    if (!rows) return fail(rows.error());
    std::set<std::string> applied;
    for (const auto& row : *rows) applied.insert(row.Text(0));

    // The pointers refer to elements of the caller's list, which must stay unchanged until the
    // loop below is done.
    std::vector<const Migration*> pending;
    for (const Migration& m : registered) {
        if (applied.contains(m.Name)) continue;
        if (isFuture(m, running.version)) {
            logger.Debug("migration übersprungen (zukünftige version)", {{"name", m.Name}, {"version", m.Version}});
            continue;
        }
        pending.push_back(&m);
    }
    // Stable, so migrations of the same version keep their registration order.
    std::stable_sort(pending.begin(), pending.end(),
                     [](const Migration* a, const Migration* b) { return version::Compare(a->Version, b->Version) < 0; });

    for (const Migration* m : pending) {
        logger.Info(logging::T("running update migration", "Fuehre Update-Migration aus"),
                    {{"version", m->Version}, {"name", m->Name}});
        // The data change and its row share one transaction; otherwise a stop between the two
        // could leave a migration applied but unrecorded, and it would run a second time.
        auto r = db.Transaction([&]() -> Status {
            if (auto run = m->Run(db); !run) return run;
            return record(db, *m, false);
        });
        // The first failure ends the run. Migrations finished before it stay recorded and are
        // skipped next time, while the later ones remain pending.
        if (!r) return fail(wrap(fmt::format("migration {} ({})", m->Name, m->Version), r.error()));
    }
    if (!pending.empty()) {
        logger.Info(logging::T("update migrations finished", "Update-Migrationen abgeschlossen"),
                    {{"count", pending.size()}});
    }
    return writeFile();
}

}  // namespace uploader::storage::migrations
