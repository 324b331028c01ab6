#pragma once

#include <memory>

#include "core/error.hpp"
#include "core/secret_box.hpp"
#include "domain/settings.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// Reads and writes the one settings row (id 1). The two passwords for outside services are sealed
// with the secret box on every write and opened on every read, so callers only ever see them in the
// clear in memory. Without a box the repository can read and write everything except a non-empty
// password (seeding needs no key).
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

private:
    Result<std::optional<domain::Settings>> find();
    Result<std::string> seal(const std::string& plain) const;
    Result<std::string> open(const std::string& stored, std::string_view what) const;
    void sealLegacy(const std::string& crowdsecStored, const std::string& smtpStored);

    Database& db_;
    std::shared_ptr<const core::SecretBox> secrets_;
};

}  // namespace uploader::storage
