#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "storage/database.hpp"

namespace uploader::storage {

struct ColumnDef {
    std::string name;
    std::string type;  // integer, text, numeric or datetime
    bool notNull = false;
    std::string defaultSql;  // the SQL default clause's expression, empty for none
    bool primaryKey = false;  // the table's id: integer primary key, never reused
    std::string references;   // "table(column)" or empty
    bool cascade = false;     // ON DELETE CASCADE on the reference
};

struct IndexDef {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};

struct TableDef {
    std::string name;
    std::vector<ColumnDef> columns;
    std::vector<std::string> compositeKey;  // link tables: the pair that is the primary key
    std::vector<IndexDef> indexes;
};

// The tables of all entities, in creation order (referenced tables first).
const std::vector<TableDef>& EntityTables();
// The applied-migration record of the update migrations.
const TableDef& UpdateMigrationsTable();

// The table's column names in order; empty when the table does not exist.
Result<std::vector<std::string>> TableColumns(Database& db, const std::string& table);

// Creates the table if it is missing, else adds missing columns; then creates missing indexes.
// Nothing is ever dropped or changed.
Status EnsureTable(Database& db, const TableDef& table);

// Brings the schema of all entity tables up to date in one transaction.
Status Migrate(Database& db);

}  // namespace uploader::storage
