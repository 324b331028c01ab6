// SQLite connections: WAL, busy timeout 5 s, foreign keys on, prepared statements kept per connection.
// ":memory:" is one connection that every thread shares.
#include <sqlite3.h>

#include <unordered_map>

#include <fmt/format.h>

#include "storage/database_engine.hpp"

namespace uploader::storage {

namespace {

// Implements the storage engine interface on SQLite's C API. SQLiteEngine opens and configures
// handles; each SQLiteConnection owns one handle and a cache of compiled statements. Execute
// fetches or compiles a statement, binds the parameters, steps through the rows and resets it for
// the next run. SQLite's error codes become Error values, with unique and foreign key violations
// marked so that callers can tell them apart. Handles are opened without SQLite's own mutex, so
// callers must not use one connection from two threads at once.
constexpr std::size_t kMaxCachedStatements = 256;  // per connection; dynamic SQL must not grow it forever

// A prepared statement of a connection and its column names, kept for the next run of the same SQL.
struct Prepared {
    // Not released by a destructor: whoever removes an entry from the cache must finalize the
    // statement first.
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;  // filled by the first row read
};

// Looks SQL text up without copying it into a key first.
struct SQLHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
};

// The message belongs to the handle and changes with the next call on it, so it is copied at once.
// A duplicate primary key counts as a unique violation too. Without a handle, only the general
// text for rc is available.
Error sqliteError(sqlite3* db, int rc) {
    const int ext = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return Error::WithIdentity(ErrUniqueViolation, std::move(text));
    }
    if (ext == SQLITE_CONSTRAINT_FOREIGNKEY) return Error::WithIdentity(ErrForeignKeyViolation, std::move(text));
    return Error(std::move(text));
}

Status execPlain(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    return fail(std::move(text));
}

Status bind(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    // SQLite treats an unbound parameter as NULL, so without this check a missing value would go
    // unnoticed.
    if (expected != static_cast<int>(params.size())) {
        return fail(fmt::format("falsche Anzahl an Parametern: erwartet {}, erhalten {}", expected, params.size()));
    }
    for (int i = 0; i < expected; ++i) {
        const auto& v = params[static_cast<std::size_t>(i)].get();
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(v)) {
            // SQLite counts parameters from 1, hence i + 1 here and below.
            rc = sqlite3_bind_null(stmt, i + 1);
        } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt, i + 1, *n);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, i + 1, *d);
        } else {
            const auto& s = std::get<std::string>(v);
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string need not
            // outlive the call. The explicit length keeps embedded zero bytes.
            rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return fail(sqliteError(db, rc));
    }
    return {};
}

// Rows of a statement share one list of names instead of each holding a copy. When the list is
// replaced, rows read earlier keep the old one through their shared pointer.
Row readRow(sqlite3_stmt* stmt, std::shared_ptr<const std::vector<std::string>>& names) {
    const int n = sqlite3_column_count(stmt);
    // A change of the schema can prepare the statement anew with other columns.
    if (!names || names->size() != static_cast<std::size_t>(n)) {
        auto list = std::make_shared<std::vector<std::string>>();
        for (int i = 0; i < n; ++i) list->emplace_back(sqlite3_column_name(stmt, i));
        names = std::move(list);
    }
    std::vector<Row::Cell> cells;
    cells.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER: cells.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i))); break;
            case SQLITE_FLOAT: cells.emplace_back(sqlite3_column_double(stmt, i)); break;
            case SQLITE_NULL: cells.emplace_back(std::monostate{}); break;
            default: {
                // Text and blobs both end up as strings. The pointer is null for an empty blob, so
                // "" stands in with length 0.
                const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                cells.emplace_back(std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
            }
        }
    }
    return Row(names, std::move(cells));
}

class SQLiteConnection final : public Connection {
public:
    explicit SQLiteConnection(sqlite3* handle) : db_(handle) {}
    SQLiteConnection(const SQLiteConnection&) = delete;
    SQLiteConnection& operator=(const SQLiteConnection&) = delete;
    ~SQLiteConnection() override {
        // Statements go first: sqlite3_close_v2 keeps a handle alive for as long as it has
        // unfinalized statements.
        for (auto& [sql, prepared] : stmts_) sqlite3_finalize(prepared.stmt);
        sqlite3_close_v2(db_);
    }

    sqlite3* Handle() const { return db_; }

    Result<Outcome> Execute(std::string_view sql, const Params& params, Mode mode) override {
        auto prepared = prepare(sql);
        if (!prepared) return fail(prepared.error());
        sqlite3_stmt* stmt = (*prepared)->stmt;
        // Runs on every way out, errors included. A cached statement left in mid-step would keep
        // its read transaction open, and it could not be bound again before a reset.
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{stmt};
        if (auto r = bind(db_, stmt, params); !r) return fail(r.error());
        Outcome out;
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_ROW) {
                // Mode::One stops after the first row. In modes other than Query and One, rows are
                // stepped over unread so that the statement still runs to its end.
                if (mode == Mode::Query || mode == Mode::One) out.rows.push_back(readRow(stmt, (*prepared)->names));
                if (mode == Mode::One) break;
                continue;
            }
            if (rc == SQLITE_DONE) break;
            return fail(sqliteError(db_, rc));
        }
        // Both values belong to the connection and are left unchanged by a SELECT, so they are
        // meaningful only after a write.
        out.changes = sqlite3_changes64(db_);
        out.lastID = sqlite3_last_insert_rowid(db_);
        return out;
    }

    // Asks SQLite itself rather than keeping a flag, so a rollback that SQLite performs on its own
    // after an error is seen as well.
    bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }
    std::int64_t TotalChanges() const override { return sqlite3_total_changes64(db_); }

private:
    // The returned pointer survives growth of the map, whose elements do not move, but not the
    // emptying of the cache by a later call.
    Result<Prepared*> prepare(std::string_view sql) {
        if (auto it = stmts_.find(sql); it != stmts_.end()) return &it->second;
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                          &stmt, &tail);
        if (rc != SQLITE_OK) return fail(sqliteError(db_, rc));
        if (stmt == nullptr) return fail("leere SQL-Anweisung");
        const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
        // tail points behind the first statement. "SELECT 1; " passes, since only blanks follow;
        // "SELECT 1; SELECT 2" is refused, and so is a comment after the semicolon. The new
        // statement is not cached yet, so it is finalized here.
        if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
            sqlite3_finalize(stmt);
            return fail("nur eine SQL-Anweisung pro Aufruf erlaubt");
        }
        // A full cache is emptied as a whole: the 257th distinct text drops the 256 others and
        // starts over with one entry.
        if (stmts_.size() >= kMaxCachedStatements) {
            for (auto& [text, old] : stmts_) sqlite3_finalize(old.stmt);
            stmts_.clear();
        }
        return &stmts_.emplace(std::string(sql), Prepared{stmt, nullptr}).first->second;
    }

    sqlite3* db_;
    std::unordered_map<std::string, Prepared, SQLHash, std::equal_to<>> stmts_;
};

class SQLiteEngine final : public Engine {
public:
    explicit SQLiteEngine(std::string path) : path_(std::move(path)) {}

    Result<std::unique_ptr<Connection>> Connect() override {
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
        if (rc != SQLITE_OK) {
            std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
            // SQLite usually hands back a handle even when opening fails, and it must still be
            // closed. The message is copied before that.
            sqlite3_close_v2(db);
            return fail(std::move(text));
        }
        auto conn = std::make_unique<SQLiteConnection>(db);
        sqlite3_extended_result_codes(db, 1);
        if (!Shared()) {
            // The busy timeout first: switching to WAL may wait for another connection.
            if (auto r = execPlain(db, "PRAGMA busy_timeout = 5000"); !r) return fail(r.error());
            if (auto r = execPlain(db, "PRAGMA journal_mode = WAL"); !r) return fail(r.error());
        }
        // SQLite keeps this setting per connection. Without it, references would not be checked
        // and ON DELETE CASCADE would do nothing.
        if (auto r = execPlain(db, "PRAGMA foreign_keys = ON"); !r) return fail(r.error());
        return std::unique_ptr<Connection>(std::move(conn));
    }

    Dialect Kind() const override { return Dialect::SQLite; }
    // IMMEDIATE takes the write lock at once, so two writers never deadlock on an upgrade.
    std::string_view BeginWrite() const override { return "BEGIN IMMEDIATE"; }
    // A plain BEGIN takes no lock until the first statement needs one, so a reading transaction
    // does not hold the write lock.
    std::string_view BeginRead() const override { return "BEGIN"; }
    const std::string& Name() const override { return path_; }
    // Every opening of ":memory:" creates a separate, empty database, so the one connection has to
    // be shared for all users to see the same data.
    bool Shared() const override { return path_ == ":memory:"; }

private:
    std::string path_;
};

}  // namespace

std::unique_ptr<Engine> NewSQLiteEngine(const std::string& path) {
    // Memory statistics take one process-wide mutex on every allocation of every connection; nothing
    // here reads them. Only possible before the library is first used.
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
    return std::make_unique<SQLiteEngine>(path);
}

}  // namespace uploader::storage
