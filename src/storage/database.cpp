// The SQLite wrapper: a pool of at most 16 connections for a file database (WAL, busy timeout 5 s,
// foreign keys on), one connection behind a mutex for ":memory:". A thread reuses the connection it
// already holds, a connection goes back to the pool only from the thread that took it, and never with
// a transaction still open.
#include "storage/database.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "metrics/registry.hpp"

namespace uploader::storage {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kMaxOpen = 16;           // file database: connections open at once
constexpr std::size_t kMaxCachedStatements = 256;  // per connection; dynamic SQL must not grow it forever

// A prepared statement of a connection and its column names, kept for the next run of the same SQL.
struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;  // filled by the first row read
};

// Looks SQL text up without copying it into a key first.
struct SQLHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
};

struct Conn {
    sqlite3* db = nullptr;
    std::unordered_map<std::string, Prepared, SQLHash, std::equal_to<>> stmts;
    int txDepth = 0;
    // Rows were changed by a transaction that has not ended yet.
    bool changedUncommitted = false;

    explicit Conn(sqlite3* handle) : db(handle) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        for (auto& [sql, prepared] : stmts) sqlite3_finalize(prepared.stmt);
        sqlite3_close_v2(db);
    }
};

enum class Mode { Exec, Insert, Query, One };

struct Outcome {
    std::vector<Row> rows;
    std::int64_t changes = 0;
    std::int64_t lastID = 0;
};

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

Result<std::unique_ptr<Conn>> openConn(const std::string& path, bool memory) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(std::move(text));
    }
    auto conn = std::make_unique<Conn>(db);
    sqlite3_extended_result_codes(db, 1);
    if (!memory) {
        // The busy timeout first: switching to WAL may wait for another connection.
        if (auto r = execPlain(db, "PRAGMA busy_timeout = 5000"); !r) return fail(r.error());
        if (auto r = execPlain(db, "PRAGMA journal_mode = WAL"); !r) return fail(r.error());
    }
    if (auto r = execPlain(db, "PRAGMA foreign_keys = ON"); !r) return fail(r.error());
    return conn;
}

Result<Prepared*> prepare(Conn& conn, std::string_view sql) {
    if (auto it = conn.stmts.find(sql); it != conn.stmts.end()) return &it->second;
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(conn.db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &stmt, &tail);
    if (rc != SQLITE_OK) return fail(sqliteError(conn.db, rc));
    if (stmt == nullptr) return fail("leere SQL-Anweisung");
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
        sqlite3_finalize(stmt);
        return fail("nur eine SQL-Anweisung pro Aufruf erlaubt");
    }
    if (conn.stmts.size() >= kMaxCachedStatements) {
        for (auto& [text, old] : conn.stmts) sqlite3_finalize(old.stmt);
        conn.stmts.clear();
    }
    return &conn.stmts.emplace(std::string(sql), Prepared{stmt, nullptr}).first->second;
}

Status bind(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size())) {
        return fail(fmt::format("falsche Anzahl an Parametern: erwartet {}, erhalten {}", expected, params.size()));
    }
    for (int i = 0; i < expected; ++i) {
        const auto& v = params[static_cast<std::size_t>(i)].get();
        int rc = SQLITE_OK;
        if (std::holds_alternative<std::monostate>(v)) {
            rc = sqlite3_bind_null(stmt, i + 1);
        } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
            rc = sqlite3_bind_int64(stmt, i + 1, *n);
        } else if (const auto* d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(stmt, i + 1, *d);
        } else {
            const auto& s = std::get<std::string>(v);
            rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        if (rc != SQLITE_OK) return fail(sqliteError(db, rc));
    }
    return {};
}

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
                const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
                cells.emplace_back(std::string(p != nullptr ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
            }
        }
    }
    return Row(names, std::move(cells));
}

// Runs one statement to completion (or to its first row in Mode::One) and leaves it reset.
Result<Outcome> execute(Conn& conn, std::string_view sql, const Params& params, Mode mode) {
    auto prepared = prepare(conn, sql);
    if (!prepared) return fail(prepared.error());
    sqlite3_stmt* stmt = (*prepared)->stmt;
    struct Reset {
        sqlite3_stmt* s;
        ~Reset() {
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
    } reset{stmt};
    if (auto r = bind(conn.db, stmt, params); !r) return fail(r.error());
    Outcome out;
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            if (mode == Mode::Query || mode == Mode::One) out.rows.push_back(readRow(stmt, (*prepared)->names));
            if (mode == Mode::One) break;
            continue;
        }
        if (rc == SQLITE_DONE) break;
        return fail(sqliteError(conn.db, rc));
    }
    out.changes = sqlite3_changes64(conn.db);
    out.lastID = sqlite3_last_insert_rowid(conn.db);
    return out;
}

// Connections this thread holds, per handle: nested use on one thread reuses its connection.
struct Held {
    const void* owner;
    Conn* conn;
    int depth;
    bool own;  // a dedicated connection (Database::Dedicated), not the pool's
};
thread_local std::vector<Held> tHeld;

}  // namespace

struct Database::Impl {
    std::string path;
    bool memory = false;
    std::atomic<int> logFd{1};
    std::atomic<std::int64_t> slowNanos{std::chrono::nanoseconds(std::chrono::milliseconds(200)).count()};
    // Transactions that changed rows and have ended (see WriteCount).
    mutable std::atomic<std::uint64_t> writes{0};

    // ":memory:": the one connection and the mutex that serialises its users.
    std::unique_ptr<Conn> memConn;
    std::timed_mutex memMutex;

    // File database: a pool of idle connections.
    std::mutex poolMutex;
    std::condition_variable poolCv;
    std::vector<std::unique_ptr<Conn>> idle;
    std::size_t openCount = 0;

    ~Impl() {
        idle.clear();
        memConn.reset();
    }

    Result<Conn*> acquire(Deadline deadline) {
        for (auto& h : tHeld) {
            if (h.owner == this) {
                ++h.depth;
                return h.conn;
            }
        }
        Conn* conn = nullptr;
        if (memory) {
            if (deadline) {
                if (!memMutex.try_lock_until(*deadline)) return fail(timeoutError());
            } else {
                memMutex.lock();
            }
            conn = memConn.get();
        } else {
            std::unique_lock lock(poolMutex);
            bool waited = false;
            for (;;) {
                if (!idle.empty()) {
                    conn = idle.back().release();
                    idle.pop_back();
                    break;
                }
                if (openCount < kMaxOpen) {
                    ++openCount;
                    lock.unlock();
                    auto opened = openConn(path, false);
                    if (!opened) {
                        lock.lock();
                        --openCount;
                        poolCv.notify_one();
                        return fail(opened.error());
                    }
                    conn = opened->release();
                    break;
                }
                if (!waited) {
                    waited = true;  // once per acquire, however often the wait wakes up
                    metrics::Global().databasePoolWaits.Inc();
                }
                if (deadline) {
                    if (poolCv.wait_until(lock, *deadline) == std::cv_status::timeout && idle.empty() &&
                        openCount >= kMaxOpen) {
                        return fail(timeoutError());
                    }
                } else {
                    poolCv.wait(lock);
                }
            }
        }
        tHeld.push_back(Held{this, conn, 1, false});
        return conn;
    }

    // Only the thread that acquired a connection gives it back, once per acquire.
    void release() {
        auto it = std::find_if(tHeld.begin(), tHeld.end(), [this](const Held& h) { return h.owner == this; });
        assert(it != tHeld.end() && it->depth > 0);
        if (it == tHeld.end() || --it->depth > 0) return;
        Conn* conn = it->conn;
        const bool own = it->own;
        tHeld.erase(it);
        if (sqlite3_get_autocommit(conn->db) == 0) {
            // A transaction must never leak to the next user of the connection.
            sqlite3_exec(conn->db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        conn->changedUncommitted = false;
        conn->txDepth = 0;
        if (own) return;
        if (memory) {
            memMutex.unlock();
            return;
        }
        {
            std::lock_guard lock(poolMutex);
            // Every pooled connection is counted in openCount, and this one was not idle.
            assert(idle.size() < openCount);
            idle.emplace_back(conn);
        }
        poolCv.notify_one();
    }

    // Hands the connection this thread acquired back when the scope ends.
    struct ReleaseOnExit {
        Impl* impl;
        ~ReleaseOnExit() { impl->release(); }
    };

    static Error timeoutError() { return Error("zeitüberschreitung beim warten auf eine datenbankverbindung"); }

    void logStatement(const std::source_location& loc, std::string_view message, std::chrono::nanoseconds elapsed,
                      std::optional<std::int64_t> rows, std::string_view sql) const {
        core::WriteAll(logFd.load(), FormatStatementLog(core::Now(), loc, message, elapsed, rows, sql));
    }

    // Counts a write only after the statement that ended its transaction returned, so whoever sees the
    // new count also sees the committed rows.
    void noteWrites(Conn& conn, std::int64_t changesBefore) const {
        if (sqlite3_total_changes64(conn.db) != changesBefore) conn.changedUncommitted = true;
        if (conn.changedUncommitted && sqlite3_get_autocommit(conn.db) != 0) {
            conn.changedUncommitted = false;
            writes.fetch_add(1, std::memory_order_release);
        }
    }

    // Runs a statement on a connection this thread holds and writes the statement log.
    Result<Outcome> runOn(Conn& conn, std::string_view sql, const Params& params, Mode mode,
                          const std::source_location& loc) const {
        const auto start = SteadyClock::now();
        const auto changesBefore = sqlite3_total_changes64(conn.db);
        auto out = execute(conn, sql, params, mode);
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
        noteWrites(conn, changesBefore);
        if (!out) {
            logStatement(loc, out.error().text(), elapsed, std::nullopt, sql);
            return out;
        }
        const std::chrono::nanoseconds slow(slowNanos.load());
        if (elapsed >= slow) {
            const std::int64_t rows =
                mode == Mode::Query || mode == Mode::One ? static_cast<std::int64_t>(out->rows.size()) : out->changes;
            logStatement(loc, "SLOW SQL >= " + core::FormatDuration(slow), elapsed, rows, sql);
        }
        return out;
    }

    Result<Outcome> run(std::string_view sql, const Params& params, Mode mode, const std::source_location& loc) {
        auto conn = acquire(std::nullopt);
        if (!conn) {
            logStatement(loc, conn.error().text(), std::chrono::nanoseconds(0), std::nullopt, sql);
            return fail(conn.error());
        }
        const ReleaseOnExit releaseOnExit{this};
        return runOn(**conn, sql, params, mode, loc);
    }
};

Value::Value(const core::Time& t) : v_(core::FormatDBTime(t)) {}

namespace {

std::optional<core::Time> parseCellTime(const Row::Cell* c) {
    if (c == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(c)) return core::ParseTime(*s);
    return std::nullopt;
}

}  // namespace

std::size_t Row::index(std::string_view name) const {
    const auto& n = *names_;
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (n[i] == name) return i;
    }
    return cells_.size();
}

bool Row::IsNull(std::size_t i) const {
    const Cell* c = cell(i);
    return c == nullptr || std::holds_alternative<std::monostate>(*c);
}

std::int64_t Row::Int(std::size_t i) const {
    const Cell* c = cell(i);
    if (c == nullptr) return 0;
    if (const auto* n = std::get_if<std::int64_t>(c)) return *n;
    if (const auto* d = std::get_if<double>(c)) return static_cast<std::int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(c)) {
        std::int64_t v = 0;
        std::from_chars(s->data(), s->data() + s->size(), v);
        return v;
    }
    return 0;
}

double Row::Real(std::size_t i) const {
    const Cell* c = cell(i);
    if (c == nullptr) return 0;
    if (const auto* d = std::get_if<double>(c)) return *d;
    if (const auto* n = std::get_if<std::int64_t>(c)) return static_cast<double>(*n);
    return 0;
}

std::string Row::Text(std::size_t i) const {
    const Cell* c = cell(i);
    if (c == nullptr) return {};
    if (const auto* s = std::get_if<std::string>(c)) return *s;
    if (const auto* n = std::get_if<std::int64_t>(c)) return std::to_string(*n);
    if (const auto* d = std::get_if<double>(c)) return fmt::format("{}", *d);
    return {};
}

bool Row::Bool(std::size_t i) const {
    const Cell* c = cell(i);
    if (c == nullptr) return false;
    if (const auto* s = std::get_if<std::string>(c)) return *s == "1" || *s == "true" || *s == "TRUE";
    return Int(i) != 0;
}

core::Time Row::Time(std::size_t i) const { return parseCellTime(cell(i)).value_or(core::Time{}); }

std::optional<std::int64_t> Row::OptInt(std::size_t i) const {
    if (IsNull(i)) return std::nullopt;
    return Int(i);
}

std::optional<std::string> Row::OptText(std::size_t i) const {
    if (IsNull(i)) return std::nullopt;
    return Text(i);
}

std::optional<core::Time> Row::OptTime(std::size_t i) const {
    if (IsNull(i)) return std::nullopt;
    return parseCellTime(cell(i));
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Database::~Database() = default;

struct Database::Dedicated::State {
    Impl* owner = nullptr;
    std::unique_ptr<Conn> conn;  // null for ":memory:"
};

Database::Dedicated::Dedicated(std::unique_ptr<State> state) : state_(std::move(state)) {}
Database::Dedicated::~Dedicated() = default;

void Database::Dedicated::Enter() {
    // A thread that held a pooled connection of this handle would give the dedicated one back in its place.
    assert(std::none_of(tHeld.begin(), tHeld.end(), [this](const Held& h) { return h.owner == state_->owner; }));
    if (state_->conn) tHeld.push_back(Held{state_->owner, state_->conn.get(), 1, true});
}

void Database::Dedicated::Leave() {
    if (state_->conn) state_->owner->release();
}

Result<std::unique_ptr<Database::Dedicated>> Database::Dedicate() {
    auto state = std::make_unique<Dedicated::State>();
    state->owner = impl_.get();
    if (!impl_->memory) {
        auto opened = openConn(impl_->path, false);
        if (!opened) return fail(opened.error());
        state->conn = std::move(*opened);
    }
    return std::make_unique<Dedicated>(std::move(state));
}

bool Database::InMemory() const { return impl_->memory; }
const std::string& Database::Path() const { return impl_->path; }

void Database::SetLogOutput(int fd) { impl_->logFd.store(fd); }
std::uint64_t Database::WriteCount() const { return impl_->writes.load(std::memory_order_acquire); }

void Database::SetSlowThreshold(std::chrono::nanoseconds threshold) { impl_->slowNanos.store(threshold.count()); }

Result<std::int64_t> Database::Exec(std::string_view sql, const Params& params, std::source_location loc) {
    auto out = impl_->run(sql, params, Mode::Exec, loc);
    if (!out) return fail(out.error());
    return out->changes;
}

Result<std::int64_t> Database::Insert(std::string_view sql, const Params& params, std::source_location loc) {
    auto out = impl_->run(sql, params, Mode::Insert, loc);
    if (!out) return fail(out.error());
    return out->lastID;
}

Result<std::vector<Row>> Database::Query(std::string_view sql, const Params& params, std::source_location loc) {
    auto out = impl_->run(sql, params, Mode::Query, loc);
    if (!out) return fail(out.error());
    return std::move(out->rows);
}

Result<std::optional<Row>> Database::QueryRow(std::string_view sql, const Params& params, std::source_location loc) {
    auto out = impl_->run(sql, params, Mode::One, loc);
    if (!out) return fail(out.error());
    if (out->rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(out->rows.front()));
}

Result<Row> Database::Get(std::string_view sql, const Params& params, std::source_location loc) {
    auto row = QueryRow(sql, params, loc);
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNotFound);
    return std::move(**row);
}

Status Database::Transaction(const std::function<Status()>& fn, std::source_location loc) {
    auto acquired = impl_->acquire(std::nullopt);
    if (!acquired) return fail(acquired.error());
    const Impl::ReleaseOnExit releaseOnExit{impl_.get()};
    Conn& conn = **acquired;

    const int depth = conn.txDepth;
    const std::string savepoint = fmt::format("sp_{}", depth);
    const std::string begin = depth == 0 ? "BEGIN IMMEDIATE" : "SAVEPOINT " + savepoint;
    if (auto r = impl_->runOn(conn, begin, {}, Mode::Exec, loc); !r) return fail(r.error());
    auto rollback = [&] {
        conn.txDepth = depth;
        if (sqlite3_get_autocommit(conn.db) != 0) return;  // the engine already rolled back
        if (depth == 0) {
            (void)impl_->runOn(conn, "ROLLBACK", {}, Mode::Exec, loc);
        } else {
            (void)impl_->runOn(conn, "ROLLBACK TO " + savepoint, {}, Mode::Exec, loc);
            (void)impl_->runOn(conn, "RELEASE " + savepoint, {}, Mode::Exec, loc);
        }
    };
    conn.txDepth = depth + 1;
    Status result;
    try {
        result = fn();
    } catch (...) {
        rollback();
        throw;
    }
    if (!result) {
        rollback();
        return result;
    }
    conn.txDepth = depth;
    const std::string commit = depth == 0 ? "COMMIT" : "RELEASE " + savepoint;
    if (auto r = impl_->runOn(conn, commit, {}, Mode::Exec, loc); !r) {
        rollback();
        return fail(r.error());
    }
    return {};
}

Status Database::Snapshot(const std::function<Status()>& fn, std::source_location loc) {
    auto acquired = impl_->acquire(std::nullopt);
    if (!acquired) return fail(acquired.error());
    const Impl::ReleaseOnExit releaseOnExit{impl_.get()};
    Conn& conn = **acquired;
    if (conn.txDepth > 0) return fn();
    if (auto r = impl_->runOn(conn, "BEGIN", {}, Mode::Exec, loc); !r) return fail(r.error());
    struct End {
        Impl* impl;
        Conn& conn;
        const std::source_location& loc;
        ~End() {
            conn.txDepth = 0;
            if (sqlite3_get_autocommit(conn.db) == 0) (void)impl->runOn(conn, "COMMIT", {}, Mode::Exec, loc);
        }
    } endOnExit{impl_.get(), conn, loc};
    conn.txDepth = 1;
    return fn();
}

Status Database::Ping(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    auto acquired = impl_->acquire(deadline);
    if (!acquired) return fail(acquired.error());
    const Impl::ReleaseOnExit releaseOnExit{impl_.get()};
    auto out = execute(**acquired, "SELECT 1", {}, Mode::One);
    if (!out) return fail(out.error());
    if (SteadyClock::now() > deadline) return fail(Impl::timeoutError());
    return {};
}

Result<std::shared_ptr<Database>> Open(const std::string& path) {
    // Memory statistics take one process-wide mutex on every allocation of every connection; nothing
    // here reads them. Only possible before the library is first used.
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
    auto impl = std::make_unique<Database::Impl>();
    impl->path = path;
    impl->memory = path == ":memory:";
    auto first = openConn(path, impl->memory);
    if (!first) return fail(wrap("datenbank öffnen", first.error()));
    if (impl->memory) {
        impl->memConn = std::move(*first);
    } else {
        impl->idle.push_back(std::move(*first));
        impl->openCount = 1;
    }
    return std::make_shared<Database>(std::move(impl));
}

std::string FormatStatementLog(const core::Time& at, const std::source_location& loc, std::string_view message,
                               std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                               std::string_view sql) {
    using namespace std::chrono;
    const auto local = at.at + seconds(at.offset);
    const auto day = floor<days>(local);
    const year_month_day ymd{sys_days(day)};
    const hh_mm_ss<nanoseconds> tod{local - day};
    const double ms = static_cast<double>(elapsed.count()) / 1e6;
    return fmt::format("[db] {:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{} {}\n[{:.3f}ms] [rows:{}] {}\n",
                       static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                       tod.seconds().count(), loc.file_name(), loc.line(), message, ms,
                       rows ? std::to_string(*rows) : std::string("-"), sql);
}

}  // namespace uploader::storage
