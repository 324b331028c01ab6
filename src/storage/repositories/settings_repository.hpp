#pragma once

#include "core/error.hpp"
#include "domain/settings.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

// Reads and writes the one settings row (id 1).
class SettingsRepository {
public:
    explicit SettingsRepository(Database& db) : db_(db) {}

    // Inserts the default row with id 1 unless it exists.
    Status EnsureDefault();
    // The row with id 1, created with the defaults first if it is missing.
    Result<domain::Settings> Get();
    // Full-row write of id 1 (every column, zero values included); inserts when absent.
    // Sets the record's id, keeps created_at (or sets it when empty) and renews updated_at.
    Status Save(domain::Settings& s);

private:
    Result<std::optional<domain::Settings>> find();

    Database& db_;
};

}  // namespace uploader::storage
