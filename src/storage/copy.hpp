#pragma once

// Moving an installation's data from its SQLite database into a PostgreSQL database of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

struct CopiedTable {
    std::string name;
    std::int64_t rows = 0;
};

// Brings the schema of both databases up to date. The target must not hold a row in any of the
// service's tables: then it is refused before anything in it changes.
Status PrepareCopy(Database& from, Database& to);

// Copies all rows of every table of the service (entity tables in dependency order, then the
// applied update migrations) with their ids, in batches of at most `batch` rows. `from` is read in one
// snapshot, `to` (PostgreSQL) is written in one transaction that compares the row counts and at last
// moves every id sequence past the highest id SQLite gave: on any failure nothing stays in `to`.
Result<std::vector<CopiedTable>> CopyDatabase(Database& from, Database& to, std::size_t batch = 500);

}  // namespace uploader::storage
