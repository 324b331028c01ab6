#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/secret_box.hpp"
#include "domain/settings.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// Reads and writes the one settings row (id 1), one column per entry of domain::SettingsColumns. The
// secrets (passwords for outside services) are sealed with the secret box on every write and opened
// on every read, so callers only ever see them in the clear in memory. Without a box the repository
// can read and write everything except a non-empty password (seeding needs no key).
class SettingsRepository {
public:
    explicit SettingsRepository(Database& db, std::shared_ptr<const core::SecretBox> secrets = nullptr)
        : db_(db), secrets_(std::move(secrets)) {}

    // Inserts the default row with id 1 unless it exists.
    Status EnsureDefault();
    // The row with id 1, created with the defaults first if it is missing.
    Result<domain::Settings> Get();
    // Full-row write of id 1 (every column, zero values included); inserts when absent.
    // Sets the record's id, keeps created_at (or sets it when empty) and renews updated_at.
    Status Save(domain::Settings& s);
    // Sets report_last_sent_on to day only while it still holds expected (a compare-and-set, so that
    // of two writers expecting the same value one wins); whether it did.
    Result<bool> SwapReportLastSentOn(const std::string& expected, const std::string& day);
    // Runs fn as one write transaction: the database is locked for writing from its start, so no
    // other writer can read the row fn reads until fn's changes are committed.
    Status Atomically(const std::function<Status()>& fn) { return db_.Transaction(fn); }

private:
    Result<std::optional<domain::Settings>> find();
    Result<std::string> seal(const std::string& plain) const;
    Result<std::string> open(const std::string& stored, std::string_view what) const;
    void sealLegacy(const std::vector<std::string>& storedSecrets);

    Database& db_;
    std::shared_ptr<const core::SecretBox> secrets_;
};

}  // namespace uploader::storage
