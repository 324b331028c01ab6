#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "logging/logger.hpp"
#include "storage/database.hpp"
#include "storage/migrations/registry.hpp"

namespace uploader::storage::migrations {

// Creates update_migrations, reads version.json, runs the pending update migrations (each in its own
// transaction) and writes version.json for the running build.
Status RunUpdateMigrations(Database& db, const std::string& versionFilePath, bool fresh,
                           const logging::Logger& logger);

// The running build and the migration list, given explicitly.
struct RunningBuild {
    std::string version;
    std::string build;
};
Status RunUpdateMigrations(Database& db, const std::string& versionFilePath, bool fresh,
                           const logging::Logger& logger, const RunningBuild& running,
                           const std::vector<Migration>& registered);

}  // namespace uploader::storage::migrations
