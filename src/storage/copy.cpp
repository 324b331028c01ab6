// Keyset pages keep memory bounded on both sides: each table is read in key order, page after page,
// and each page goes into the target as a few multi-row INSERTs. Double-quoted names and `?`
// placeholders read the same on SQLite and PostgreSQL.
#include "storage/copy.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "storage/schema.hpp"

namespace uploader::storage {

namespace {

// PostgreSQL takes at most 65535 parameters per statement.
constexpr std::size_t kMaxParams = 30000;

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

std::vector<const TableDef*> copiedTables() {
    std::vector<const TableDef*> tables;
    for (const auto& t : EntityTables()) tables.push_back(&t);
    tables.push_back(&UpdateMigrationsTable());
    return tables;
}

// A used target is never merged into; tables it does not have yet are empty.
Status requireEmpty(Database& to) {
    for (const TableDef* t : copiedTables()) {
        auto columns = TableColumns(to, t->name);
        if (!columns) return fail(wrap("zieldatenbank lesen", columns.error()));
        if (columns->empty()) continue;
        auto row = to.QueryRow(fmt::format("SELECT 1 FROM {} LIMIT 1", quoted(t->name)));
        if (!row) return fail(wrap("zieldatenbank lesen", row.error()));
        if (*row) {
            return fail(fmt::format("zieldatenbank ist nicht leer: tabelle {} enthält bereits daten", t->name));
        }
    }
    return {};
}

Status upgrade(Database& db, std::string_view which) {
    if (auto r = Migrate(db); !r) return fail(wrap(fmt::format("schema der {} aktualisieren", which), r.error()));
    if (auto r = EnsureTable(db, UpdateMigrationsTable()); !r) {
        return fail(wrap(fmt::format("schema der {} aktualisieren", which), r.error()));
    }
    return {};
}

std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
    return out;
}

Result<Value> cellValue(const Row::Cell& cell, const TableDef& t, const std::string& column) {
    if (const auto* text = std::get_if<std::string>(&cell); text && text->find('\0') != std::string::npos) {
        // libpq would cut the text at the NUL byte without a word.
        return fail(fmt::format("tabelle {}, spalte {}: text mit NUL-zeichen kann PostgreSQL nicht speichern",
                                t.name, column));
    }
    return std::visit(
        [](const auto& v) -> Value {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v)>, std::monostate>) return Value();
            else return Value(v);
        },
        cell);
}

Status insertRows(Database& to, const TableDef& t, const std::vector<std::string>& columns, const std::string& head,
                  std::vector<Row>::const_iterator first, std::vector<Row>::const_iterator last) {
    const std::string row = "(" + placeholders(columns.size()) + ")";
    std::string sql = head;
    Params params;
    params.reserve(static_cast<std::size_t>(last - first) * columns.size());
    for (auto it = first; it != last; ++it) {
        sql += it == first ? row : "," + row;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            auto value = cellValue(it->At(c), t, columns[c]);
            if (!value) return fail(value.error());
            params.push_back(std::move(*value));
        }
    }
    if (auto r = to.Exec(sql, params); !r) return fail(wrap(fmt::format("tabelle {} schreiben", t.name), r.error()));
    return {};
}

Result<std::int64_t> count(Database& db, const std::string& table) {
    auto row = db.Get(fmt::format("SELECT count(*) FROM {}", quoted(table)));
    if (!row) return fail(row.error());
    return row->Int(0);
}

// New ids continue after the highest one the source ever gave, as SQLite's AUTOINCREMENT does: past the
// copied rows and past rows deleted since. A table that never had a row keeps its sequence at the start.
Status continueSequence(Database& from, Database& to, const TableDef& t) {
    auto copiedMax = to.Get(fmt::format("SELECT coalesce(max(\"id\"), 0) FROM {}", quoted(t.name)));
    if (!copiedMax) return fail(copiedMax.error());
    std::int64_t highest = copiedMax->Int(0);
    if (from.Kind() == Dialect::SQLite) {
        auto given = from.QueryRow("SELECT seq FROM sqlite_sequence WHERE name = ?", {t.name});
        if (!given) return fail(given.error());
        if (*given) highest = std::max(highest, (*given)->Int(0));
    }
    if (highest == 0) return {};
    auto set = to.Query(fmt::format("SELECT setval(pg_get_serial_sequence('{}', 'id'), ?)", quoted(t.name)), {highest});
    if (!set) return fail(set.error());
    return {};
}

Result<std::int64_t> copyTable(Database& from, Database& to, const TableDef& t, std::size_t batch) {
    std::vector<std::string> columns;
    for (const auto& c : t.columns) columns.push_back(c.name);
    const std::vector<std::string> key = t.compositeKey.empty() ? std::vector<std::string>{"id"} : t.compositeKey;
    std::vector<std::size_t> keyAt;
    for (const auto& k : key) {
        keyAt.push_back(static_cast<std::size_t>(std::find(columns.begin(), columns.end(), k) - columns.begin()));
    }

    std::vector<std::string> quotedColumns, quotedKey;
    for (const auto& c : columns) quotedColumns.push_back(quoted(c));
    for (const auto& k : key) quotedKey.push_back(quoted(k));
    const std::string list = fmt::format("{}", fmt::join(quotedColumns, ","));
    const std::string order = fmt::format("{}", fmt::join(quotedKey, ","));
    const std::string firstPage = fmt::format("SELECT {} FROM {} ORDER BY {} LIMIT ?", list, quoted(t.name), order);
    const std::string nextPage = fmt::format("SELECT {} FROM {} WHERE ({}) > ({}) ORDER BY {} LIMIT ?", list,
                                             quoted(t.name), order, placeholders(key.size()), order);
    const std::string head = fmt::format("INSERT INTO {} ({}) VALUES ", quoted(t.name), list);
    const std::size_t perInsert = std::clamp<std::size_t>(kMaxParams / columns.size(), 1, batch);

    std::int64_t copied = 0;
    Params after;
    for (;;) {
        Params params = after;
        params.emplace_back(batch);
        auto rows = from.Query(after.empty() ? firstPage : nextPage, params);
        if (!rows) return fail(wrap(fmt::format("tabelle {} lesen", t.name), rows.error()));
        for (std::size_t i = 0; i < rows->size(); i += perInsert) {
            const auto first = rows->cbegin() + static_cast<std::ptrdiff_t>(i);
            const auto last = rows->cbegin() + static_cast<std::ptrdiff_t>(std::min(i + perInsert, rows->size()));
            if (auto r = insertRows(to, t, columns, head, first, last); !r) return fail(r.error());
        }
        copied += static_cast<std::int64_t>(rows->size());
        if (rows->size() < batch) break;
        after.clear();
        for (const std::size_t k : keyAt) {
            auto value = cellValue(rows->back().At(k), t, columns[k]);
            if (!value) return fail(value.error());
            after.push_back(std::move(*value));
        }
    }

    // Rows the key order cannot reach (a NULL in a key) would be missing without a word otherwise.
    auto source = count(from, t.name);
    if (!source) return fail(wrap(fmt::format("tabelle {} zählen", t.name), source.error()));
    auto target = count(to, t.name);
    if (!target) return fail(wrap(fmt::format("tabelle {} zählen", t.name), target.error()));
    if (*source != copied || *target != *source) {
        return fail(fmt::format("tabelle {}: {} zeilen in der quelle, {} kopiert, {} im ziel", t.name, *source, copied,
                                *target));
    }

    return copied;
}

}  // namespace

Status PrepareCopy(Database& from, Database& to) {
    // Before the target's schema is touched, so that a used database stays exactly as it was.
    if (auto r = requireEmpty(to); !r) return r;
    if (auto r = upgrade(from, "quelldatenbank"); !r) return r;
    return upgrade(to, "zieldatenbank");
}

Result<std::vector<CopiedTable>> CopyDatabase(Database& from, Database& to, std::size_t batch) {
    if (to.Kind() != Dialect::Postgres) return fail("die zieldatenbank muss PostgreSQL sein");
    batch = std::max<std::size_t>(batch, 1);
    std::vector<CopiedTable> copied;
    auto done = to.Transaction([&]() -> Status {
        // Again under the write lock: an instance started on the target meanwhile may have seeded it.
        if (auto r = requireEmpty(to); !r) return r;
        return from.Snapshot([&]() -> Status {
            for (const TableDef* t : copiedTables()) {
                auto rows = copyTable(from, to, *t, batch);
                if (!rows) return fail(rows.error());
                copied.push_back({t->name, *rows});
            }
            // Only once every row is in: a sequence keeps its value when the transaction rolls back.
            for (const TableDef* t : copiedTables()) {
                if (!t->compositeKey.empty()) continue;
                if (auto r = continueSequence(from, to, *t); !r) {
                    return fail(wrap(fmt::format("sequenz von {} setzen", t->name), r.error()));
                }
            }
            return {};
        });
    });
    if (!done) return fail(done.error());
    return copied;
}

}  // namespace uploader::storage
