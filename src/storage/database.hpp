#pragma once

// The database handle every repository uses: statements with bound parameters, transactions with
// savepoints, read snapshots, a count of committed writes, and the statement log. Nothing here is
// specific to a table.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"

namespace uploader::storage {

// Identities of constraint failures, so repositories can tell "already exists" from other errors.
inline constexpr Sentinel ErrUniqueViolation{"eindeutigkeit verletzt"};
inline constexpr Sentinel ErrForeignKeyViolation{"referenz verletzt"};

// The SQL dialect behind a handle, for the few statements that differ between engines.
enum class Dialect { SQLite, Postgres };

// One value bound to a statement parameter. Instants are bound in the database text form.
class Value {
public:
    using Variant = std::variant<std::monostate, std::int64_t, double, std::string>;

    Value() = default;
    Value(std::nullptr_t) {}  // NOLINT: implicit by design, like all constructors below
    Value(bool b) : v_(std::int64_t{b ? 1 : 0}) {}
    template <std::integral I>
        requires(!std::same_as<I, bool>)
    Value(I i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(const core::Time& t);
    template <class T>
    Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}

    const Variant& get() const { return v_; }

private:
    Variant v_;
};

using Params = std::vector<Value>;

// One result row; cells are read by position or by column name. NULL reads as the zero value.
class Row {
public:
    using Cell = std::variant<std::monostate, std::int64_t, double, std::string>;

    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
        : names_(std::move(names)), cells_(std::move(cells)) {}

    std::size_t Size() const { return cells_.size(); }
    const std::vector<std::string>& Columns() const { return *names_; }
    // The cell as the engine read it, for passing a value on unchanged.
    const Cell& At(std::size_t i) const { return cells_.at(i); }

    bool IsNull(std::size_t i) const;
    std::int64_t Int(std::size_t i) const;
    double Real(std::size_t i) const;
    std::string Text(std::size_t i) const;
    bool Bool(std::size_t i) const;
    core::Time Time(std::size_t i) const;  // NULL or unreadable text gives the zero instant
    std::optional<std::int64_t> OptInt(std::size_t i) const;
    std::optional<std::string> OptText(std::size_t i) const;
    std::optional<core::Time> OptTime(std::size_t i) const;

    // By column name; an unknown name reads as NULL.
    bool IsNull(std::string_view name) const { return IsNull(index(name)); }
    std::int64_t Int(std::string_view name) const { return Int(index(name)); }
    double Real(std::string_view name) const { return Real(index(name)); }
    std::string Text(std::string_view name) const { return Text(index(name)); }
    bool Bool(std::string_view name) const { return Bool(index(name)); }
    core::Time Time(std::string_view name) const { return Time(index(name)); }
    std::optional<std::int64_t> OptInt(std::string_view name) const { return OptInt(index(name)); }
    std::optional<std::string> OptText(std::string_view name) const { return OptText(index(name)); }
    std::optional<core::Time> OptTime(std::string_view name) const { return OptTime(index(name)); }

private:
    std::size_t index(std::string_view name) const;
    const Cell* cell(std::size_t i) const { return i < cells_.size() ? &cells_[i] : nullptr; }

    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<Cell> cells_;
};

// The shared database handle. Safe for concurrent use: a file database or a PostgreSQL server hands each
// thread a pooled connection (SQLite: WAL, busy timeout 5 s, foreign keys on; PostgreSQL: lock timeout
// 5 s); ":memory:" has exactly one connection behind a mutex so every thread sees the same data. A
// thread that already holds a connection of this handle (inside Transaction, or in a nested call)
// keeps using it.
class Database {
public:
    struct Impl;

    explicit Database(std::unique_ptr<Impl> impl);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    bool InMemory() const;
    // The file, or the server's address without its password.
    const std::string& Path() const;
    Dialect Kind() const;

    // Runs a statement; returns the number of rows it changed.
    Result<std::int64_t> Exec(std::string_view sql, const Params& params = {},
                              std::source_location loc = std::source_location::current());
    // Runs an INSERT; returns the id of the inserted row.
    Result<std::int64_t> Insert(std::string_view sql, const Params& params = {},
                                std::source_location loc = std::source_location::current());
    Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {},
                                   std::source_location loc = std::source_location::current());
    // The first row, or nothing; a missing row is not an error.
    Result<std::optional<Row>> QueryRow(std::string_view sql, const Params& params = {},
                                        std::source_location loc = std::source_location::current());
    // The first row; ErrNotFound when there is none (never written to the statement log).
    Result<Row> Get(std::string_view sql, const Params& params = {},
                    std::source_location loc = std::source_location::current());

    // Runs fn inside one transaction on this thread's connection: committed when fn succeeds, rolled
    // back when it fails (or throws). Nested calls become savepoints.
    Status Transaction(const std::function<Status()>& fn, std::source_location loc = std::source_location::current());

    // Runs fn, which only reads, as one read transaction on this thread's connection: its statements
    // see one state of the database and take the file locks once. Inside a transaction fn just runs.
    Status Snapshot(const std::function<Status()>& fn, std::source_location loc = std::source_location::current());

    // How many transactions that changed rows have ended through this object (committed or rolled back),
    // counted after they ended. A reader that takes the count before it reads knows its result is
    // current while the count stays the same (writes by other processes count only when announced,
    // see CountOutsideWrite).
    std::uint64_t WriteCount() const;
    // Counts a write that another instance on the same database announced.
    void CountOutsideWrite();

    // A connection of this handle's own, outside the pool, for a thread that serves many clients and so
    // must never wait for a pooled connection (an HTTP I/O thread). Between Enter and Leave, the calls
    // that the entering thread makes on this handle run on it. One thread at a time; it must not
    // outlive the handle. A ":memory:" handle has no second connection: its calls use the shared one.
    class Dedicated {
    public:
        struct State;
        explicit Dedicated(std::unique_ptr<State> state);
        ~Dedicated();
        Dedicated(const Dedicated&) = delete;
        Dedicated& operator=(const Dedicated&) = delete;

        void Enter();
        void Leave();

    private:
        std::unique_ptr<State> state_;
    };
    Result<std::unique_ptr<Dedicated>> Dedicate();

    // Obtains a connection and runs a trivial statement within the time limit.
    Status Ping(std::chrono::milliseconds timeout);

    // The statement log: failed statements and statements at or above the threshold.
    void SetLogOutput(int fd);
    void SetSlowThreshold(std::chrono::nanoseconds threshold);

private:
    std::unique_ptr<Impl> impl_;
};

// Opens the SQLite database (a file path or ":memory:"); error "datenbank öffnen: %w".
Result<std::shared_ptr<Database>> Open(const std::string& path);
// Connects to PostgreSQL (a postgres:// or postgresql:// URL); error "datenbank öffnen: %w".
Result<std::shared_ptr<Database>> OpenPostgres(const std::string& url);

// Two lines of the statement log (with the final line end) for one statement.
std::string FormatStatementLog(const core::Time& at, const std::source_location& loc, std::string_view message,
                               std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                               std::string_view sql);

}  // namespace uploader::storage
