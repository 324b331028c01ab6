// The database handle over an engine (SQLite or PostgreSQL): a pool of at most 16 connections, or one
// shared connection behind a mutex for ":memory:". A thread reuses the connection it already holds, a
// connection goes back to the pool only from the thread that took it, and never with a transaction
// still open.
#include "storage/database.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "core/file_io.hpp"
#include "core/text.hpp"
#include "metrics/registry.hpp"
#include "storage/database_engine.hpp"

namespace uploader::storage {

namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

// Counts connections being opened, idle or handed out through the pool. Dedicated connections are
// not included, and a shared handle does not use this limit.
constexpr std::size_t kMaxOpen = 16;  // connections open at once

// Connections this thread holds, per handle: nested use on one thread reuses its connection.
struct Held {
    // Address of the Impl, used only for comparison, so one thread can hold connections of several
    // handles at once.
    const void* owner;
    // While a pooled connection is out, this raw pointer stands in for its owner: release() either
    // wraps it again or deletes it.
    Connection* conn;
    // Acquires not yet matched by a release; the connection is handed back when this reaches 0.
    int depth;
    bool own;  // a dedicated connection (Database::Dedicated), not the pool's
};
thread_local std::vector<Held> tHeld;

}  // namespace

// State behind the handle. Every statement runs between acquire() and release(), which pair up
// through tHeld. Which of the two groups of members below is in use depends on `shared`, set once
// when the handle is opened.
struct Database::Impl {
    std::unique_ptr<Engine> engine;
    bool shared = false;
    std::atomic<int> logFd{1};
    std::atomic<std::int64_t> slowNanos{std::chrono::nanoseconds(std::chrono::milliseconds(200)).count()};
    // Transactions that changed rows and have ended (see WriteCount).
    mutable std::atomic<std::uint64_t> writes{0};

    // ":memory:": the one connection and the mutex that serialises its users.
    std::unique_ptr<Connection> sharedConn;
    // Timed, so that a caller with a deadline can give up. It is not recursive: the lookup in
    // tHeld keeps a nested call from locking it twice.
    std::timed_mutex sharedMutex;

    // Otherwise: a pool of idle connections.
    std::mutex poolMutex;
    // Signalled when a connection comes back or when a slot in openCount becomes free; a waiter
    // can use either.
    std::condition_variable poolCv;
    // Used as a stack: the connection returned last is handed out first.
    std::vector<std::unique_ptr<Connection>> idle;
    std::size_t openCount = 0;

    // Connections are destroyed while the engine that opened them still exists.
    ~Impl() {
        idle.clear();
        sharedConn.reset();
    }

    // Gives the calling thread a connection and records it in tHeld. Without a deadline it waits
    // as long as needed; on failure nothing is recorded, so release() must not be called.
    Result<Connection*> acquire(Deadline deadline) {
        // A nested call must get the same connection: another one would not see the uncommitted
        // rows of the surrounding transaction, and on a shared handle the thread would wait for
        // itself. The deadline plays no part here.
        for (auto& h : tHeld) {
            if (h.owner == this) {
                ++h.depth;
                return h.conn;
            }
        }
        Connection* conn = nullptr;
        if (shared) {
            if (deadline) {
                if (!sharedMutex.try_lock_until(*deadline)) return fail(timeoutError());
            } else {
                sharedMutex.lock();
            }
            conn = sharedConn.get();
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
                    // The slot is reserved before the lock is dropped, so connecting does not hold
                    // up other threads and the limit still holds. With 15 open, the first thread
                    // raises the count to 16 and connects; a second one arriving meanwhile sees 16
                    // and waits.
                    ++openCount;
                    lock.unlock();
                    auto opened = engine->Connect();
                    if (!opened) {
                        // The reserved slot is given up, and one waiter is woken because it may
                        // now try to open a connection itself.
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
                    // A timeout alone is not enough to fail: a connection or slot may have become
                    // free just as the time ran out, and then the loop takes it on its next round.
                    if (poolCv.wait_until(lock, *deadline) == std::cv_status::timeout && idle.empty() &&
                        openCount >= kMaxOpen) {
                        return fail(timeoutError());
                    }
                } else {
                    // Needs no predicate, since the loop checks both conditions again after each
                    // wake-up, spurious ones included.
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
        // Only the outermost release goes on. A Query inside a Transaction raises the depth from 1
        // to 2 and its release lowers it to 1; the end of Transaction brings it to 0.
        if (it == tHeld.end() || --it->depth > 0) return;
        // Copied out first, because erasing the entry invalidates the iterator.
        Connection* conn = it->conn;
        const bool own = it->own;
        tHeld.erase(it);
        if (conn->InTransaction()) {
            // A transaction must never leak to the next user of the connection.
            (void)conn->Execute("ROLLBACK", {}, Mode::Exec);
        }
        // The next user must start clean: a leftover depth would make its first transaction a
        // savepoint, and a leftover flag would count a write it never made.
        conn->changedUncommitted = false;
        conn->txDepth = 0;
        // A dedicated connection stays with its Dedicated::State and never enters the pool or its
        // count.
        if (own) return;
        if (shared) {
            sharedMutex.unlock();
            return;
        }
        {
            std::lock_guard lock(poolMutex);
            // Every pooled connection is counted in openCount, and this one was not idle.
            assert(idle.size() < openCount);
            // A broken connection is dropped instead of pooled. Lowering the count lets the waiter
            // woken below open a new one.
            if (conn->Broken()) {
                delete conn;
                --openCount;
            } else {
                idle.emplace_back(conn);
            }
        }
        poolCv.notify_one();
    }

    // Hands the connection this thread acquired back when the scope ends.
    struct ReleaseOnExit {
        // Create this only after acquire() succeeded, as release() expects an entry for this
        // thread.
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
    void noteWrites(Connection& conn, std::int64_t changesBefore) const {
        // TotalChanges is compared before and after the statement. An INSERT inside a transaction
        // sets the flag but counts nothing yet; the later COMMIT changes no rows, finds the flag
        // set and the transaction over, and adds 1. Outside a transaction both steps happen on the
        // same statement.
        if (conn.TotalChanges() != changesBefore) conn.changedUncommitted = true;
        if (conn.changedUncommitted && !conn.InTransaction()) {
            conn.changedUncommitted = false;
            // Pairs with the acquire load in WriteCount.
            writes.fetch_add(1, std::memory_order_release);
        }
    }

    // Runs a statement on a connection this thread holds and writes the statement log.
    Result<Outcome> runOn(Connection& conn, std::string_view sql, const Params& params, Mode mode,
                          const std::source_location& loc) const {
        const auto start = SteadyClock::now();
        const auto changesBefore = conn.TotalChanges();
        auto out = conn.Execute(sql, params, mode);
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
        // Comes before the error check because a failed statement can also have ended the
        // transaction.
        noteWrites(conn, changesBefore);
        // Failures are logged however short they were, with no row count.
        if (!out) {
            logStatement(loc, out.error().text(), elapsed, std::nullopt, sql);
            return out;
        }
        const std::chrono::nanoseconds slow(slowNanos.load());
        // The threshold is inclusive, so a threshold of 0 logs every statement.
        if (elapsed >= slow) {
            // For reading modes this is the number of rows returned, for the others the number of
            // rows changed.
            const std::int64_t rows =
                mode == Mode::Query || mode == Mode::One ? static_cast<std::int64_t>(out->rows.size()) : out->changes;
            logStatement(loc, "SLOW SQL >= " + core::FormatDuration(slow), elapsed, rows, sql);
        }
        return out;
    }

    Result<Outcome> run(std::string_view sql, const Params& params, Mode mode, const std::source_location& loc) {
        auto conn = acquire(std::nullopt);
        if (!conn) {
            // No statement ran, so the time is logged as 0; the entry still shows which statement
            // could not start.
            logStatement(loc, conn.error().text(), std::chrono::nanoseconds(0), std::nullopt, sql);
            return fail(conn.error());
        }
        const ReleaseOnExit releaseOnExit{this};
        return runOn(**conn, sql, params, mode, loc);
    }
};

Value::Value(const core::Time& t) : v_(core::FormatDBTime(t)) {}

namespace {

// Only text cells can hold an instant; numbers, NULL and a missing column give nothing.
std::optional<core::Time> parseCellTime(const Row::Cell* c) {
    if (c == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(c)) return core::ParseTime(*s);
    return std::nullopt;
}

}  // namespace

// The first column of that name wins. An unknown name gives the cell count, one past the last
// index, which cell() turns into a null pointer; that is how it comes to read as NULL.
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

// Converts where it can: a real is cut towards zero (2.9 gives 2), and text is parsed as a decimal
// number.
std::int64_t Row::Int(std::size_t i) const {
    const Cell* c = cell(i);
    if (c == nullptr) return 0;
    if (const auto* n = std::get_if<std::int64_t>(c)) return *n;
    if (const auto* d = std::get_if<double>(c)) return static_cast<std::int64_t>(*d);
    if (const auto* s = std::get_if<std::string>(c)) {
        std::int64_t v = 0;
        // Parsing stops at the first character that does not fit, so "12abc" gives 12. Text
        // without leading digits, or a number too large for 64 bits, leaves v at 0.
        std::from_chars(s->data(), s->data() + s->size(), v);
        return v;
    }
    return 0;
}

// Unlike Int, this does not parse text: a text cell gives 0.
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

// Unreadable text gives nothing, just like NULL; a caller that must tell them apart has to ask
// IsNull.
std::optional<core::Time> Row::OptTime(std::size_t i) const {
    if (IsNull(i)) return std::nullopt;
    return parseCellTime(cell(i));
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Database::~Database() = default;

struct Database::Dedicated::State {
    Impl* owner = nullptr;
    std::unique_ptr<Connection> conn;  // null for ":memory:"
    // Time of the last attempt to reconnect, whether or not it succeeded.
    SteadyClock::time_point lastReconnect{};
};

namespace {

// A lost dedicated connection (the server restarted) is opened anew at most this often, so a thread
// that serves many clients does not try on every request while the server is away.
constexpr auto kReconnectPause = std::chrono::seconds(5);

}  // namespace

Database::Dedicated::Dedicated(std::unique_ptr<State> state) : state_(std::move(state)) {}
Database::Dedicated::~Dedicated() = default;

void Database::Dedicated::Enter() {
    // A thread that held a pooled connection of this handle would give the dedicated one back in its place.
    assert(std::none_of(tHeld.begin(), tHeld.end(), [this](const Held& h) { return h.owner == state_->owner; }));
    if (state_->conn && state_->conn->Broken() && SteadyClock::now() - state_->lastReconnect >= kReconnectPause) {
        // Set before connecting, so a failed attempt also starts the pause.
        state_->lastReconnect = SteadyClock::now();
        // If connecting fails, the broken connection stays in place and is entered all the same;
        // the thread does not fall back to the pool.
        if (auto fresh = state_->owner->engine->Connect()) state_->conn = std::move(*fresh);
    }
    // Entering at depth 1 makes acquire() find this entry for each call, which moves the depth to
    // 2 and back. For ":memory:" nothing is recorded, and calls lock the shared connection one by
    // one.
    if (state_->conn) tHeld.push_back(Held{state_->owner, state_->conn.get(), 1, true});
}

// Must follow each Enter on the same thread. The release brings the depth to 0, rolls back a
// transaction left open and leaves the connection in state_. Enter never sets conn to null, so
// both take the same branch.
void Database::Dedicated::Leave() {
    if (state_->conn) state_->owner->release();
}

// Connects at once, so an unreachable database is reported here and not at the first Enter. The
// connection comes on top of the pool's limit.
Result<std::unique_ptr<Database::Dedicated>> Database::Dedicate() {
    auto state = std::make_unique<Dedicated::State>();
    state->owner = impl_.get();
    if (!impl_->shared) {
        auto opened = impl_->engine->Connect();
        if (!opened) return fail(opened.error());
        state->conn = std::move(*opened);
    }
    return std::make_unique<Dedicated>(std::move(state));
}

bool Database::InMemory() const { return impl_->shared; }
const std::string& Database::Path() const { return impl_->engine->Name(); }
Dialect Database::Kind() const { return impl_->engine->Kind(); }

void Database::SetLogOutput(int fd) { impl_->logFd.store(fd); }
std::uint64_t Database::WriteCount() const { return impl_->writes.load(std::memory_order_acquire); }
void Database::CountOutsideWrite() { impl_->writes.fetch_add(1, std::memory_order_release); }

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
    // loc is passed on explicitly; the default argument would put this line in the log in place of
    // the caller's.
    auto row = QueryRow(sql, params, loc);
    if (!row) return fail(row.error());
    if (!*row) return fail(ErrNotFound);
    return std::move(**row);
}

// The connection stays held while fn runs, so the statements fn makes on this thread join the
// transaction. Work that fn hands to another thread does not.
Status Database::Transaction(const std::function<Status()>& fn, std::source_location loc) {
    auto acquired = impl_->acquire(std::nullopt);
    if (!acquired) return fail(acquired.error());
    const Impl::ReleaseOnExit releaseOnExit{impl_.get()};
    Connection& conn = **acquired;

    const int depth = conn.txDepth;
    // The depth makes the name unique among open levels: the outermost call begins a transaction,
    // a call inside it uses sp_1, and one inside that sp_2.
    const std::string savepoint = fmt::format("sp_{}", depth);
    const std::string begin = depth == 0 ? std::string(impl_->engine->BeginWrite()) : "SAVEPOINT " + savepoint;
    if (auto r = impl_->runOn(conn, begin, {}, Mode::Exec, loc); !r) return fail(r.error());
    auto rollback = [&] {
        conn.txDepth = depth;
        if (!conn.InTransaction()) return;  // the engine already rolled back
        // ROLLBACK TO undoes the changes but keeps the savepoint, so an inner level also needs
        // RELEASE. The outer transaction stays open and can still commit.
        if (depth == 0) {
            (void)impl_->runOn(conn, "ROLLBACK", {}, Mode::Exec, loc);
        } else {
            (void)impl_->runOn(conn, "ROLLBACK TO " + savepoint, {}, Mode::Exec, loc);
            (void)impl_->runOn(conn, "RELEASE " + savepoint, {}, Mode::Exec, loc);
        }
    };
    // Raised before fn runs, so that a nested Transaction sees it and takes a savepoint.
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
    // RELEASE only merges the changes into the outer level; they become final with the outermost
    // COMMIT.
    const std::string commit = depth == 0 ? "COMMIT" : "RELEASE " + savepoint;
    // After a failed commit the transaction may still be open, so it is rolled back; if it has
    // already ended, rollback does nothing more.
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
    Connection& conn = **acquired;
    // A running transaction or snapshot already provides the view, and its end belongs to the
    // outer call.
    if (conn.txDepth > 0) return fn();
    if (auto r = impl_->runOn(conn, impl_->engine->BeginRead(), {}, Mode::Exec, loc); !r) return fail(r.error());
    // Ends the read on success, error and exception alike. It is declared after releaseOnExit and
    // so destroyed before it: COMMIT runs while the connection is still held. As fn only reads,
    // there is nothing to roll back.
    struct End {
        Impl* impl;
        Connection& conn;
        const std::source_location& loc;
        ~End() {
            conn.txDepth = 0;
            if (conn.InTransaction()) (void)impl->runOn(conn, "COMMIT", {}, Mode::Exec, loc);
        }
    } endOnExit{impl_.get(), conn, loc};
    // Makes a nested Snapshot simply run and a nested Transaction use a savepoint instead of a
    // second BEGIN.
    conn.txDepth = 1;
    return fn();
}

Status Database::Ping(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    auto acquired = impl_->acquire(deadline);
    if (!acquired) return fail(acquired.error());
    const Impl::ReleaseOnExit releaseOnExit{impl_.get()};
    // Runs directly on the connection, so a failed or slow ping does not appear in the statement
    // log.
    auto out = (*acquired)->Execute("SELECT 1", {}, Mode::One);
    if (!out) return fail(out.error());
    // The deadline limits only the wait for a connection, not connecting or the statement itself,
    // so a success that comes too late is turned into a timeout here.
    if (SteadyClock::now() > deadline) return fail(Impl::timeoutError());
    return {};
}

namespace {

// Opens the first connection right away, so a wrong path or address fails here rather than at the
// first statement.
Result<std::shared_ptr<Database>> openWith(std::unique_ptr<Engine> engine) {
    auto impl = std::make_unique<Database::Impl>();
    impl->shared = engine->Shared();
    auto first = engine->Connect();
    if (!first) return fail(wrap("datenbank öffnen", first.error()));
    impl->engine = std::move(engine);
    if (impl->shared) {
        impl->sharedConn = std::move(*first);
    } else {
        impl->idle.push_back(std::move(*first));
        // The connection just put into idle has to be counted, since release() relies on openCount
        // covering every pooled connection.
        impl->openCount = 1;
    }
    return std::make_shared<Database>(std::move(impl));
}

}  // namespace

Result<std::shared_ptr<Database>> Open(const std::string& path) { return openWith(NewSQLiteEngine(path)); }

Result<std::shared_ptr<Database>> OpenPostgres(const std::string& url) { return openWith(NewPostgresEngine(url)); }

std::string FormatStatementLog(const core::Time& at, const std::source_location& loc, std::string_view message,
                               std::chrono::nanoseconds elapsed, std::optional<std::int64_t> rows,
                               std::string_view sql) {
    using namespace std::chrono;
    // Shifts the instant by its offset in seconds before splitting it: with an offset of 3600,
    // 23:30 is printed as 00:30 of the following day.
    const auto local = at.at + seconds(at.offset);
    const auto day = floor<days>(local);
    const year_month_day ymd{sys_days(day)};
    const hh_mm_ss<nanoseconds> tod{local - day};
    // Nanoseconds to milliseconds: 1500000 is printed as 1.500ms.
    const double ms = static_cast<double>(elapsed.count()) / 1e6;
    return fmt::format("[db] {:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{} {}\n[{:.3f}ms] [rows:{}] {}\n",
                       static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                       tod.seconds().count(), loc.file_name(), loc.line(), message, ms,
                       rows ? std::to_string(*rows) : std::string("-"), sql);
}

}  // namespace uploader::storage
